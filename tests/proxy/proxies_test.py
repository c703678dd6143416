#!/usr/bin/python3
"""proxies.py ends as it says: a SIGTERM that comes while the end of its
standard input already stops it changes nothing (it stops once, exits 0,
says nothing, leaves nothing), and a daemon that does not end on SIGTERM
is killed after its bound and named.

Needs squid; without it the test is skipped (exit 77), under CI=true it
fails.
"""
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import redirect_stderr

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import proxies  # noqa: E402
from child_end import LOAD_MARGIN, await_process, kill_process, read_line  # noqa: E402

# How long proxies.py may take to print READY: squid gets up to three
# tries of 20 s each.
START_SECONDS = 60 + LOAD_MARGIN
# How long it may take to stop: its daemon's bound, then 5 s for the
# directory.
STOP_SECONDS = proxies.DAEMON_STOP_SECONDS + LOAD_MARGIN + 5 + LOAD_MARGIN


class ProxiesPeer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="proxies_test.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o711)  # squid drops to another user when we are root

    def test_sigterm_while_it_stops_on_the_end_of_its_input(self):
        # Three times: where the signals land differs from run to run.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                self._stop_under_sigterms()

    def _stop_under_sigterms(self):
        env = dict(os.environ, TMPDIR=self.tmp)
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "proxies.py"), "squid"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        self.addCleanup(self._end, proc)
        try:
            while True:
                line = read_line(proc.stdout, START_SECONDS, "proxies.py's READY")
                if not line:
                    self.fail("proxies.py ended before READY")
                if line.strip() == b"READY":
                    break
        except AssertionError as e:
            # The pipes stay open for what it said; the cleanup closes them.
            if proc.poll() is None:
                kill_process(proc, "proxies.py squid")
            try:
                said = proc.communicate(timeout=LOAD_MARGIN)[1].decode()
            except subprocess.TimeoutExpired:
                said = "(its standard error stayed open)"
            self.fail("%s; it said: %s" % (e, said))
        proc.stdin.close()
        # SIGTERM after SIGTERM while it stops: each lands somewhere in
        # that stop.
        deadline = time.monotonic() + STOP_SECONDS
        while proc.poll() is None and time.monotonic() < deadline:
            proc.send_signal(signal.SIGTERM)
            time.sleep(0.005)
        status = await_process(proc, "proxies.py squid", 0)
        errors = proc.stderr.read().decode()
        self.assertEqual(status, 0, errors)
        self.assertEqual(errors, "")
        self.assertEqual(os.listdir(self.tmp), [], "squid's directory was left")

    @staticmethod
    def _end(proc):
        if proc.poll() is None:
            kill_process(proc, "proxies.py squid")
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()

    def test_a_daemon_that_ignores_sigterm_is_killed_after_its_bound_and_named(self):
        daemon_dir = os.path.join(self.tmp, "daemon")
        os.mkdir(daemon_dir)
        proc = subprocess.Popen(["/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 120"])
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        time.sleep(0.2)  # past the trap
        daemon = proxies.Daemon(daemon_dir, proc, 0)
        said = io.StringIO()
        saved = proxies.DAEMON_STOP_SECONDS, proxies.LOAD_MARGIN
        proxies.DAEMON_STOP_SECONDS, proxies.LOAD_MARGIN = 1, 0
        try:
            with redirect_stderr(said):
                started = time.monotonic()
                ended = daemon.stop()
                took = time.monotonic() - started
        finally:
            proxies.DAEMON_STOP_SECONDS, proxies.LOAD_MARGIN = saved
        self.assertFalse(ended)
        self.assertIn("sh (pid %d) did not end within 1 s of SIGTERM; killed" % proc.pid,
                      said.getvalue())
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        self.assertFalse(os.path.exists(daemon_dir))
        self.assertLess(took, 1 + LOAD_MARGIN)


def main():
    if not os.access("/usr/sbin/squid", os.X_OK):
        print("proxies.py: needs squid")
        return 1 if os.environ.get("CI") == "true" else 77
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
