#!/usr/bin/python3
"""tests/support/own_tmp.sh: each row gets a TMPDIR of its own and fails
when it leaves anything there; what a killed row left is told from what
anything else left by the sweep after a ctest run."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from child_end import LOAD_MARGIN, await_process  # noqa: E402

OWN_TMP = os.path.join(HERE, "own_tmp.sh")


class OwnTmp(unittest.TestCase):
    def setUp(self):
        work = tempfile.mkdtemp(prefix="own_tmp_test.")
        self.addCleanup(shutil.rmtree, work, True)
        self.base = os.path.join(work, "tmp")  # the rows' TMPDIR
        os.mkdir(self.base)
        self.failed = os.path.join(work, "LastTestsFailed.log")

    def run_row(self, args):
        return subprocess.run(["/bin/bash", OWN_TMP] + args, capture_output=True, text=True,
                              env=dict(os.environ, TMPDIR=self.base), timeout=LOAD_MARGIN)

    def test_rows(self):
        # (arguments, status, what stderr says)
        rows = [
            (["--name", "clean", "sh", "-c", "touch $TMPDIR/f; rm $TMPDIR/f"], 0, ""),
            (["--name", "skipped", "sh", "-c", "exit 77"], 77, ""),
            (["--name", "leaks", "sh", "-c", "mkdir $TMPDIR/d; touch $TMPDIR/d/f"], 1,
             "own_tmp.sh: leaks left these in its TMPDIR (now removed):\n  d\n  d/f\n"),
            (["--name", "skip_leaks", "sh", "-c", "touch $TMPDIR/f; exit 77"], 1,
             "own_tmp.sh: skip_leaks left these in its TMPDIR (now removed):\n  f\n"),
            (["--name", "fails_leaks", "sh", "-c", "touch $TMPDIR/f; exit 3"], 3,
             "own_tmp.sh: fails_leaks left these in its TMPDIR (now removed):\n  f\n"),
        ]
        for args, status, said in rows:
            with self.subTest(row=args[1]):
                r = self.run_row(args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr, said)
                self.assertEqual(os.listdir(self.base), [])

    def test_the_directory_is_named_after_the_row_with_the_modes_of_tmp(self):
        show = "echo $TMPDIR; stat -c %a $TMPDIR"
        for args, prefix in [(["--name", "a/row", "sh", "-c", show], "a_row."),
                             (["sh", "-c", show, "sh", "--gtest_filter=S/P.T/0"], "S_P.T_0."),
                             (["sh", "-c", show], "sh.")]:
            with self.subTest(prefix=prefix):
                r = self.run_row(args)
                self.assertEqual(r.returncode, 0, r.stderr)
                path, mode = r.stdout.split()
                self.assertEqual(os.path.dirname(path), self.base)
                self.assertTrue(os.path.basename(path).startswith(prefix), path)
                self.assertEqual(mode, "1777")
                self.assertEqual(os.listdir(self.base), [])

    def test_a_killed_row_is_swept_as_the_failed_row_it_is(self):
        row = subprocess.Popen(["/bin/bash", OWN_TMP, "--name", "Suite.Killed", "sleep", "60"],
                               env=dict(os.environ, TMPDIR=self.base), start_new_session=True)
        deadline = time.monotonic() + LOAD_MARGIN
        while not os.listdir(self.base) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.1)  # its command runs
        os.killpg(row.pid, signal.SIGKILL)  # what CTest does at a time limit
        await_process(row, "own_tmp.sh", LOAD_MARGIN)
        left = os.listdir(self.base)
        self.assertEqual(len(left), 1)
        self.assertTrue(left[0].startswith("Suite.Killed."), left)
        kept = left[0]
        for listed, status, said in [
                ("12:Other.Row\n", 1, "FAILED: %s was left in the rows' TMPDIR, not by a failed "
                                      "row:\n  core.x\n" % kept),
                ("3:Suite.Killed\n", 0, "Removed what the failed row Suite.Killed left in its "
                                        "TMPDIR:\n  core.x\n")]:
            with self.subTest(listed=listed):
                os.makedirs(os.path.join(self.base, kept), exist_ok=True)
                open(os.path.join(self.base, kept, "core.x"), "w").close()
                with open(self.failed, "w") as f:
                    f.write(listed)
                r = subprocess.run(["/bin/bash", OWN_TMP, "--sweep", self.failed],
                                   capture_output=True, text=True, timeout=LOAD_MARGIN,
                                   env=dict(os.environ, TMPDIR=self.base))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, said)
                self.assertEqual(os.listdir(self.base), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
