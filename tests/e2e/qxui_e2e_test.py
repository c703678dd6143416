#!/usr/bin/python3
"""End-to-end rows of libqxui in a real JVM against the real service: a
throw-away user's JVM (-Xcheck:jni) loads libqxui.so and runs the harness
controller/tests/jvm/QxuiMainCheck.java inside the client namespace of the
real road (qxsvc_road): the controller signs in at the test gateway, starts
the set-uid qxsvc, brings the tunnel up, reports it through the getters
(polled every 200 ms and printed as JSON lines) and signs out. Every row
ends with the host state compared with the snapshot taken before it.

    qxui_e2e_test.py --build DIR --java JAVA --lib LIBQXUI --classes DIR
                     [--list] [ROW...]

--build holds qxsvc and qxgw of the release build (the bin directory of its
build tree); --classes holds the harness compiled against the contract
class ("full") and against one without its qxMode field ("nofield");
--javac (default: the javac beside --java) compiles the README's example.
Needs root and the JVM: without them the run is skipped (exit 77), and
under CI=true it fails.
"""
import argparse
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from qxsvc_road import SIGNIN_PASSWORD, SIGNIN_USER, USERS, QxsvcRoad  # noqa: E402
from e2e_rig import LOAD_MARGIN, RoadTest, run_tests  # noqa: E402
import hoststate  # noqa: E402

ARGS = None
JNI_TROUBLE = re.compile(r"WARNING.*(JNI|native method)|FATAL ERROR|Exception in thread|"
                         r"hs_err_pid")
CLIENT_ADDR = "10.77.0.2"  # what the road's gateway gives the client (split.conf)
# How long the driver waits for a line of the JVM's by default.
LINE_SECONDS = 60
# How often the controller asks for the statistics (kQxuiPollSeconds).
STATISTICS_POLL_SECONDS = 2
# How long the service's stop may wait for its sessions to end
# (qxsvc::kStopSeconds).
SERVICE_STOP_SECONDS = 30
# How long qxuiMain waits for the service's end after a sign-out
# (kServiceEndWaitMs).
SERVICE_END_WAIT_MS = 5000
# How long the sign-in waits for the TLS handshake and for each answer
# (the HTTPS client's budget).
SIGNIN_WAIT_SECONDS = 30
# A sign-out comes this long after the sign-in's stage has begun.
STAGE_SECONDS = 2
# What a gateway that answers slowly takes for the login's answer: less
# than the sign-in's wait, so that it would be taken.
SLOW_ANSWER_SECONDS = 25
FAILED_SIGNIN = "Failed to connect/authenticate"
# What the client's resolver asks when the tunnel is down: nobody, at once
# (a name that /etc/hosts lacks fails without waiting).
QUICK_RESOLVER = ("printf 'nameserver 127.0.0.1\\noptions timeout:1 attempts:1\\n' "
                  "> /etc/resolv.conf")


# How long a connect or disconnect script may run before the controller
# ends it (the README's 20 seconds).
SCRIPT_LIMIT_SECONDS = 20
# How long the cued connect script of the rows waits for its cue at most:
# well within that limit, so it ends by itself.
CUE_SCRIPT_SECONDS = 17
# When the sign-out row signs out, after the tunnel came up.
SIGNOUT_AFTER = 3

# The service program of a staged install, as the users' programs see it.
INSTALLED_PROGRAM = "/usr/local/qx/qxsvc"

README = os.path.join(HERE, "..", "..", "README.md")
EXAMPLE_CLASS = "QxExample"


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def readme_example():
    """The README's example program: the one fenced java block that holds
    the public class EXAMPLE_CLASS, exactly as it stands there."""
    with open(README) as f:
        text = f.read()
    blocks = [b for b in re.findall(r"^```java\n(.*?)^```$", text, re.S | re.M)
              if "public class %s " % EXAMPLE_CLASS in b]
    if len(blocks) != 1:
        raise AssertionError("README.md has %d java blocks with class %s, not 1"
                             % (len(blocks), EXAMPLE_CLASS))
    return blocks[0]


def staged_usr_local(road):
    """The bind of a road's staged install (install_from) over /usr/local."""
    return [(os.path.join(road.dir, "stage", "usr", "local"), "/usr/local")]


class Jvm:
    """One JVM of a throw-away user running QxuiMainCheck over scenario
    rows in the client namespace. Its output lines are kept with the
    monotonic time at which the driver first saw each. installed=True
    drives the installed library and class (/usr/local/qx of the road's
    staged install, bound over /usr/local for the JVM alone; the road is
    made with install_from); jvm_options go before the class path."""

    def __init__(self, road, scenarios, user="qxuser", classes="full", cwd=None, stdin=None,
                 keep_stdin_open=False, installed=False, jvm_options=()):
        road._runs += 1
        road.jvms.append(self)
        self.road = road
        self.dir = os.path.join(road.dir, "jvm%d" % road._runs)
        os.mkdir(self.dir, 0o755)
        src = os.path.join(ARGS.classes, classes)
        for name in ("QxuiMainCheck.class",) if installed else ("JavaQX.class",
                                                                 "QxuiMainCheck.class"):
            shutil.copyfile(os.path.join(src, name), os.path.join(self.dir, name))
        if installed:
            self.lib = "/usr/local/qx/libqxui.so"
            class_path = "/usr/local/qx:" + self.dir
        else:
            self.lib = os.path.join(self.dir, "libqxui.so")
            shutil.copyfile(ARGS.lib, self.lib)
            class_path = self.dir
        with open(os.path.join(self.dir, "scenarios"), "w") as f:
            f.write("".join("\t".join(row) + "\n" for row in scenarios))
        for name in os.listdir(self.dir):
            os.chmod(os.path.join(self.dir, name), 0o644)
        self.out_path = os.path.join(self.dir, "out")
        out = open(self.out_path, "wb")
        argv = [ARGS.java, "-Xcheck:jni", "-XX:-UsePerfData", "-XX:+UseSerialGC",
                "-XX:TieredStopAtLevel=1", "-Xmx64m"] + list(jvm_options) + [
                "-cp", class_path, "QxuiMainCheck", self.lib,
                os.path.join(self.dir, "scenarios")]
        # The installed library finds no qxsvc in the home it starts in and
        # starts /usr/local/qx/qxsvc.
        where = cwd or (road.home(user) if installed else road.bin_dir())
        self.service = road.start_as(user, argv, cwd=where, name="java",
                                     binds=staged_usr_local(road) if installed else (),
                                     stdin=subprocess.PIPE if stdin is not None else
                                     subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.proc = self.service.proc
        if stdin is not None:
            try:
                self.proc.stdin.write(stdin.encode())
                self.proc.stdin.flush()
                if not keep_stdin_open:  # else it closes when the JVM has ended
                    self.proc.stdin.close()
            except (BrokenPipeError, OSError):
                pass
        self._seen = []  # (time first seen, line)
        self._partial = b""
        self._offset = 0

    def _read(self):
        with open(self.out_path, "rb") as f:
            f.seek(self._offset)
            data = f.read()
        self._offset += len(data)
        now = time.monotonic()
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        self._seen += [(now, line.decode(errors="replace")) for line in lines]

    def lines(self):
        self._read()
        return [line for _, line in self._seen]

    def text(self):
        self._read()
        return "\n".join(self.lines()) + "\n" + self._partial.decode(errors="replace")

    def polls(self, scenario=None):
        """The JSON lines of the poller (of one scenario), with "seen": the
        driver's time."""
        self._read()
        out = []
        for at, line in self._seen:
            if line.startswith("{") and line.endswith("}"):
                try:
                    p = json.loads(line)
                except ValueError:
                    continue  # a line that the library's own output cut
                if scenario is None or p["scenario"] == scenario:
                    p["seen"] = at
                    out.append(p)
        return out

    def starting(self, prefix):
        return [line for line in self.lines() if line.startswith(prefix)]

    def wait_for(self, what, timeout=LINE_SECONDS):
        """Waits until what() gives something true; returns it (or None at
        the deadline or when the JVM ended first)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = what()
            if got:
                return got
            if self.proc.poll() is not None:
                return what() or None
            time.sleep(0.1)
        return None

    def wait_poll(self, scenario, cond, timeout=LINE_SECONDS):
        return self.wait_for(lambda: next((p for p in reversed(self.polls(scenario))
                                           if cond(p)), None), timeout)

    def wait_line(self, line, timeout=LINE_SECONDS):
        return self.wait_for(lambda: line in self.lines(), timeout)

    def cue(self, name):
        open(os.path.join(self.dir, name), "w").close()

    def wait(self, timeout=90):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        if self.proc.stdin:
            self.proc.stdin.close()
        return status


class QxuiE2E(RoadTest):
    @contextlib.contextmanager
    def road(self, **kw):
        """The road; when the row fails, what the JVMs printed and the
        users' logs are shown before it goes."""
        with QxsvcRoad(ARGS.build, **kw) as road:
            road.jvms = []
            try:
                yield road
            except BaseException:
                for jvm in road.jvms:
                    # Every line but the polls, then the last polls.
                    lines = jvm.lines()
                    polls = [line for line in lines if line.startswith("{")]
                    print("==== %s\n%s" % (jvm.out_path, "\n".join(
                        [line for line in lines if not line.startswith("{")] + polls[-10:])))
                for user in USERS:
                    for name in ("qxui.log", "qxsvc.log"):
                        path = os.path.join(road.log_dir(user), name)
                        if os.path.exists(path):
                            with open(path, errors="replace") as f:
                                print("==== %s\n%s" % (path, f.read()[-20000:]))
                raise

    # ---- checks

    def assertHostAsBefore(self, road):
        after = hoststate.snapshot(road.t.pids["client"])
        self.assertEqual([], hoststate.diff(road.before, after), "the host was not given back")

    def assertEnded(self, jvm):
        """The JVM ran every scenario, outlived them all, and -Xcheck:jni
        found nothing."""
        status = jvm.wait()
        text = jvm.text()
        self.assertEqual(0, status, text[-6000:])
        self.assertIn("ALIVE", jvm.lines())
        trouble = JNI_TROUBLE.search(text)
        self.assertIsNone(trouble, trouble and trouble.group(0))
        return text

    def processes(self, road, match):
        """Host pids of the processes of the road's client namespace for
        which match(pid) holds."""
        client = os.readlink("/proc/%d/ns/pid" % road.t.inits["client"])
        pids = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    if os.readlink("/proc/%s/ns/pid" % name) == client and match(name):
                        pids.append(int(name))
                except OSError:
                    pass
        return pids

    def commands(self, road, argv):
        """Host pids of the road's processes whose command line is argv."""
        def match(pid):
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                return f.read().split(b"\0")[:-1] == [a.encode() for a in argv]
        return self.processes(road, match)

    def services(self, road, program=None):
        """Host pids of the road's processes running `program`: by default
        the road's qxsvc as its users run it (/usr/local/qx/qxsvc for a
        staged install, which only the users' own mount namespaces show
        there)."""
        if program is None:
            program = INSTALLED_PROGRAM if road.install_from else road.program
        return self.processes(road, lambda pid: os.readlink("/proc/%s/exe" % pid) == program)

    def assertNoService(self, road, program=None):
        deadline = time.monotonic() + SERVICE_STOP_SECONDS + LOAD_MARGIN
        while self.services(road, program) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual([], self.services(road, program), "the service is still running")
        listening = road.run("client", ["ss", "-Hltn"]).stdout
        self.assertNotIn("127.0.0.1:4242", listening)

    def logouts(self, road):
        return [r["cookies"].get("DSID") for r in road.signin_records()
                if r["path"].endswith("/logout.cgi")]

    def script(self, road, name, body, user="qxuser"):
        """The user's script NAME.sh in the home: "#!/bin/sh", a line that
        appends NAME to the file script-runs in the home, then body."""
        home = road.home(user)
        path = os.path.join(home, name + ".sh")
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho %s >> %s/script-runs\n%s" % (name, home, body))
        os.chown(path, USERS[user], USERS[user])
        os.chmod(path, 0o700)
        return path

    @staticmethod
    def other_certificate(road):
        """A real certificate, but not the gateway's, readable by the users."""
        other = os.path.join(road.home("qxuser"), "other.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=other.test", "-keyout", "/dev/null", "-out", other],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(other, 0o644)
        return other

    def scripts(self, road, user="qxuser"):
        """A connect and a disconnect script that append their names to
        the file script-runs in the user's home."""
        return [self.script(road, name, "", user) for name in ("connect", "disconnect")]

    def script_runs(self, road, user="qxuser"):
        try:
            with open(os.path.join(road.home(user), "script-runs")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def main_row(self, name, road, host, password, cert, scripts=("-", "-"), level="3"):
        """A scenario row of qxuiMain's 16 arguments."""
        return [name, "main", road.home("qxuser"), host, SIGNIN_USER, password, "-", cert,
                level, "4", "-", "-", "-", "-", "-", scripts[0], scripts[1], "-"]

    def stdin_row(self, name, road, user="qxuser"):
        return [name, "stdin", road.home(user), "3", "4", "-", "-", "-", "-", "-", "-", "-"]

    # ---- rows

    def test_sign_in_to_tunnel_and_sign_out(self):
        """One JVM: four start failures, each its code; a sign-out while
        the password prompt waits on an open standard input (a sign-out
        during the rest of the sign-in: test_a_sign_out_during_the_sign_in);
        then the session: sign-in, the service started, the
        tunnel reported through the getters (address, counters growing
        while pinging, texts, cookie, pin), a second qxuiMain refused at
        once, the connect script run once; the sign-out: the gateway saw
        the logout with the session's DSID, state 7, the disconnect script
        run, the service gone, the host given back."""
        with self.road(prepare=QUICK_RESOLVER) as road:
            cert = road.certificate_for("qxuser")
            other = self.other_certificate(road)
            scripts = self.scripts(road)
            gw = road.GATEWAY
            jvm = Jvm(road, [
                self.main_row("wrong-password", road, gw, "wrong", cert),
                self.main_row("wrong-pin", road, gw, SIGNIN_PASSWORD, other),
                self.main_row("no-certificate", road, gw, SIGNIN_PASSWORD, "-"),
                self.main_row("unresolvable", road, "nowhere.invalid", SIGNIN_PASSWORD, cert),
                # No password: it is asked for on the JVM's standard input,
                # which stays open with nothing on it; the sign-out follows
                # the prompt.
                self.main_row("signout-at-prompt@go=prompted,signout", road, gw, "-", cert),
                ["signin", "cue", "signin"],
                self.main_row("session@up,go=seen,report,second,go=pinged,signout", road, gw,
                              SIGNIN_PASSWORD, cert, scripts),
            ], stdin="", keep_stdin_open=True)
            self.assertTrue(jvm.wait_for(lambda: "Password: " in jvm.text()), jvm.text()[-4000:])
            jvm.cue("prompted")
            # The start failures: each its code and state 8, nothing started.
            self.assertTrue(jvm.wait_line("CUE signin"), jvm.text()[-4000:])
            self.assertEqual([
                "RESULT wrong-password -202 8 -202",
                "RESULT wrong-pin -301 8 -301",
                "RESULT no-certificate -201 8 -201",
                "RESULT unresolvable -302 8 -302",
                "RESULT signout-at-prompt 0 7 -1",
            ], jvm.starting("RESULT "))
            # The sign-out ended the wait for the password at once, and
            # returned as during a sign-in.
            self.assertEqual(["SIGNOUT 0"], jvm.starting("SIGNOUT "))
            # Nothing else ends that wait: one the sign-out did not end
            # would run into the driver's wait for the line.
            [returned] = jvm.starting("RETURNED signout-at-prompt ")
            self.assertLess(int(returned.split()[2]), LINE_SECONDS * 1000 / 2, returned)
            self.assertEqual(1, len(road.logins()))  # only the wrong password's
            self.assertEqual([], road.front_command("upgrades"))
            self.assertNoService(road)
            self.assertFalse(os.path.exists(os.path.join(road.log_dir("qxuser"), "qxsvc.log")))
            self.assertHostAsBefore(road)

            # The session.
            jvm.cue("signin")
            up = jvm.wait_poll("session", lambda p: p["state"] == 3 and p["addr"] == CLIENT_ADDR
                               and p["status"] == 3, 60)
            self.assertIsNotNone(up, jvm.text()[-6000:] + road.log_of("qxuser")[-3000:])
            issued = [d for d in road.front_command("sessions") if d != road.dsid]
            self.assertEqual(1, len(issued))
            self.assertEqual(("SSL", "Deflate", "SSL"), (up["encr"], up["compr"], up["mode"]))
            self.assertEqual(sha256(issued[0]), up["dsid"])
            # The certificate file's pin is its SHA-256.
            self.assertEqual(road.pin("SHA256"), up["hash"])
            self.assertEqual(["1", True], road.front_command("upgrades")[0])
            jvm.cue("seen")
            before = up
            self.assertEqual(10, road.ping(count=10, interval=0.1, answered=True)[1])
            grown = jvm.wait_poll("session", lambda p: p["rx"] >= before["rx"] + 10 * 84 and
                                  p["tx"] >= before["tx"] + 10 * 84,
                                  STATISTICS_POLL_SECONDS + LOAD_MARGIN)
            self.assertIsNotNone(grown, (before, jvm.polls("session")[-1]))
            self.assertEqual(["CONNECTED cookie=true hash=%s addr=%s" % (road.pin("SHA256"),
                                                                         CLIENT_ADDR)],
                             jvm.starting("CONNECTED "))
            self.assertTrue(jvm.wait_line("SECOND -1"))
            self.assertEqual(3, road.ping(count=3, answered=True)[1])  # the first session goes on
            self.assertEqual(["connect"], self.script_runs(road))
            jvm.cue("pinged")

            text = self.assertEnded(jvm)
            self.assertIn("SIGNOUT 0", jvm.lines())
            self.assertEqual("RESULT session 0 7 0", jvm.starting("RESULT ")[-1])
            self.assertEqual(issued[0], self.logouts(road)[-1])
            self.assertEqual([road.dsid], road.front_command("sessions"))
            self.assertEqual(["connect", "disconnect"], self.script_runs(road))
            self.assertNoService(road)
            self.assertTrue(road.wait_tun_gone())
            log = road.log_of("qxuser")
            self.assertIn("Got signal 3", log)
            for secret in [SIGNIN_PASSWORD, issued[0]]:
                self.assertNotIn(secret, text)
                self.assertNotIn(secret, log)
            # A certificate file gives a SHA-256 pin: no weak-pin line in
            # the controller's log or the service's.
            for name in ("qxui.log", "qxsvc.log"):
                self.assertNotIn("Cert hash is not SHA256", road.log_of("qxuser", name), name)
        self.assertRestored(road)

    def test_through_a_proxy(self):
        """Through squid, which wants credentials: without them the start
        fails with its code; with them the controller signs in, the service
        tunnels through the proxy, and the sign-out goes through it too.
        The proxy is named without a port there: all of it goes to port 80
        (this network reaches the gateway only through the proxy)."""
        kw = dict(variant="proxy", proxy_user="pxuser", proxy_password="pxpass",
                  prepare=QUICK_RESOLVER)
        with self.road(**kw) as road:
            # By address: the proxy resolves no test names.
            gw, proxy = road.t.addr["gateway"], road.t.addr["router"]
            cert = road.certificate_for("qxuser")

            def row(name, user, password, port):
                r = self.main_row(name, road, gw, SIGNIN_PASSWORD, cert)
                r[10:14] = [proxy, port, user, password]
                return r

            jvm = Jvm(road, [row("proxy-credentials", "-", "-", "3128"),
                             row("proxied@up,go=pinged,signout", "pxuser", "pxpass", "-")])
            up = jvm.wait_poll("proxied", lambda p: p["state"] == 3 and p["addr"] == CLIENT_ADDR,
                               60)
            self.assertIsNotNone(up, jvm.text()[-6000:])
            self.assertEqual(["RESULT proxy-credentials -203 8 -203"], jvm.starting("RESULT "))
            self.assertEqual(1, len(road.logins()))
            self.assertIn("%s dev c0" % proxy, road.routes())
            self.assertIn("Using proxy %s:80 to connect to the VRX" % proxy,
                          road.log_of("qxuser"))
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            jvm.cue("pinged")
            text = self.assertEnded(jvm)
            self.assertIn("SIGNOUT 0", jvm.lines())
            self.assertEqual("RESULT proxied 0 7 0", jvm.starting("RESULT ")[-1])
            self.assertEqual(1, len(self.logouts(road)))
            self.assertEqual([road.dsid], road.front_command("sessions"))
            self.assertNoService(road)
            for where in (text, road.log_of("qxuser"), road.log_of("qxuser", "qxui.log")):
                self.assertNotIn("pxpass", where)
        self.assertRestored(road)

    def test_parameter_block_planted_program_and_hammering(self):
        """qxuiMainStdin with the parameter block on the JVM's standard
        input (which stays open: a cookie needs no password, so nothing
        waits for one), from a working directory that holds the user's own "qxsvc"
        (set-uid, but not root's): it is never run, the root-owned copy in
        the user's quexa directory is. Four threads call every getter
        without pause across the session's end; the sign-out ends it."""
        with self.road() as road:
            home, uid = road.home("qxuser"), USERS["qxuser"]
            quexa = road.log_dir("qxuser")
            os.makedirs(quexa, 0o700)
            for d in (os.path.dirname(quexa), quexa):
                os.chown(d, uid, uid)
            program = os.path.join(quexa, "qxsvc")
            shutil.copyfile(road.program, program)
            os.chmod(program, 0o4755)
            work = os.path.join(home, "work")
            os.mkdir(work, 0o755)
            os.chown(work, uid, uid)
            planted = os.path.join(work, "qxsvc")
            with open(planted, "w") as f:
                f.write("#!/bin/sh\n: > %s/planted-ran\n" % home)
            os.chown(planted, uid, uid)
            os.chmod(planted, 0o4755)

            jvm = Jvm(road, [self.stdin_row("block@up,hammer,go=hammered,signout", road)],
                      cwd=work, stdin=road.block(), keep_stdin_open=True)
            up = jvm.wait_poll("block", lambda p: p["state"] == 3 and p["addr"] == CLIENT_ADDR)
            self.assertIsNotNone(up, jvm.text()[-6000:])
            self.assertEqual(sha256(road.dsid), up["dsid"])
            self.assertEqual(road.pin(), up["hash"])
            self.assertEqual([], road.logins())  # the block's cookie: no sign-in
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertEqual([], self.services(road))
            self.assertEqual(1, len(self.services(road, program)))
            time.sleep(1)
            jvm.cue("hammered")

            text = self.assertEnded(jvm)
            self.assertIn("Searching for qxsvc in current working directory skipped: not a "
                          "root-owned set-uid program\n", text)
            self.assertIn("[>-L<] [>4<] [>-x<] indx = 4 \n", text)
            self.assertFalse(os.path.exists(os.path.join(home, "planted-ran")))
            hammer = jvm.starting("HAMMER ")
            self.assertEqual(1, len(hammer), text[-3000:])
            self.assertRegex(hammer[0], r"^HAMMER calls=[1-9]\d{3,} bad=0$")
            self.assertIn("SIGNOUT 0", jvm.lines())
            self.assertEqual(["RESULT block 0 7 0"], jvm.starting("RESULT "))
            self.assertEqual([road.dsid], self.logouts(road))
            self.assertNoService(road, program)
        self.assertRestored(road)

    def test_the_service_closing_the_connection(self):
        """The service closes the control connection: at once for another
        user's controller (its peer check), whose entry returns while the
        first user's session goes on; and, with that session up, when its
        own user ends it with a signal: the entry returns once the service
        has ended the session (within the service's stop bound), and a late
        sign-out still signs out of the gateway. The
        first JVM's contract class lacks the qxMode field: it is reported,
        every other field is set."""
        with self.road() as road:
            held = Jvm(road, [self.stdin_row("held@up,ended,signout", road)], classes="nofield",
                       stdin=road.block())
            up = held.wait_poll("held", lambda p: p["state"] == 3 and p["addr"] == CLIENT_ADDR
                                and p["status"] == 3, 60)
            self.assertIsNotNone(up, held.text()[-6000:])
            self.assertEqual(("SSL", "Deflate", None), (up["encr"], up["compr"], up["mode"]))
            self.assertIn("Invalid Field qxMode", held.lines())
            [service] = self.services(road)

            other = Jvm(road, [self.stdin_row("refused", road, user="qxother")],
                        user="qxother", stdin=road.block())
            self.assertEqual(0, other.wait(60), other.text()[-6000:])
            self.assertEqual(["RESULT refused -1 7 -1"], other.starting("RESULT "),
                             other.text()[-6000:])
            self.assertIn("uid 54322", road.log_of("qxuser"))
            self.assertEqual([service], self.services(road))
            self.assertEqual(3, road.ping(count=3, answered=True)[1])

            self.assertTrue(road.kill_as("qxuser", service, signal.SIGTERM))
            # State 7 once the service's stop has ended the session.
            down = held.wait_poll("held", lambda p: p["state"] == 7,
                                  SERVICE_STOP_SECONDS + LOAD_MARGIN)
            self.assertIsNotNone(down, held.text()[-6000:])
            self.assertEnded(held)
            self.assertEqual(["RESULT held 0 7 0"], held.starting("RESULT "))
            self.assertIn("SIGNOUT 0", held.lines())
            self.assertEqual([road.dsid], self.logouts(road))
            self.assertNoService(road)
            self.assertEnded(other)
        self.assertRestored(road)

    def test_a_service_left_running_is_reused(self):
        """A service the user started earlier, not the JVM's child (as one
        an earlier session leaves running), serves two qxuiMainStdin calls.
        The first block's pin is wrong: a start with the block's cookie
        signs nothing in, so the service is the first to check the pin and
        the session ends as state 7 with reason 9 (not state 8 with -301 as
        a start that signs in, see test_sign_in_to_tunnel_and_sign_out);
        the service goes on, and the user's command-line client meanwhile
        ends with "Another qxsvc is running". The second session uses the same service, and
        after its sign-out qxuiMain returns as soon as that service has
        ended, before the 5 s it waits at most have run out."""
        with self.road() as road:
            svc = road.qxsvc([])
            self.assertTrue(road.wait_listening(svc), svc.err())
            [service] = self.services(road)
            wrong = "cookie\nDSID=%s\nvrxhost\n%s\ncert_md5\n%s\n" % (
                road.dsid, road.GATEWAY, "0" * 64)
            jvm = Jvm(road, [self.stdin_row("wrong-pin", road),
                             self.stdin_row("reused@up,go=seen,signout", road)],
                      stdin=wrong, keep_stdin_open=True)
            # Each call reads its own block: the second goes out once the
            # first call has returned.
            self.assertTrue(jvm.wait_for(lambda: jvm.starting("RESULT wrong-pin "), 60),
                            jvm.text()[-6000:])
            self.assertEqual(["RESULT wrong-pin 0 7 9"], jvm.starting("RESULT "))
            self.assertEqual([service], self.services(road), "the service goes on")
            # It holds the host's one tunnel: the user's own command-line
            # client cannot start meanwhile.
            cli = road.qxsvc(road.signin_args())
            self.assertEqual(1, cli.wait(30), cli.err())
            self.assertIn("qxsvc> Another qxsvc is running", cli.err())
            jvm.proc.stdin.write(road.block().encode())
            jvm.proc.stdin.flush()
            up = jvm.wait_poll("reused", lambda p: p["state"] == 3 and p["addr"] == CLIENT_ADDR,
                               60)
            self.assertIsNotNone(up, jvm.text()[-6000:])
            self.assertEqual([service], self.services(road), "no second service")
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            jvm.cue("seen")
            text = self.assertEnded(jvm)
            self.assertIn("SIGNOUT 0", jvm.lines())
            # The sign-out stops the service right after it asks for the
            # disconnect: the reason is its answer (0) or -1 when it went
            # before it answered.
            self.assertIn(jvm.starting("RESULT ")[1:],
                          (["RESULT reused 0 7 0"], ["RESULT reused 0 7 -1"]))
            # A wait that missed the service's end lasts all of its 5 s;
            # the service's own end takes what a busy machine gives it, so
            # the limit is just below those 5 s.
            [returned] = jvm.starting("RETURNED reused ")
            self.assertLess(int(returned.split()[2]), SERVICE_END_WAIT_MS - 500, text[-4000:])
            # Ended by the sign-out's SIGQUIT, within its stop bound.
            self.assertEqual(0, svc.wait(SERVICE_STOP_SECONDS + LOAD_MARGIN), svc.err())
            log = road.log_of("qxuser")
            self.assertIn("received onDisconnect with reason = 9",
                          road.log_of("qxuser", "qxui.log"))
            self.assertIn("Got signal 3", log)
            self.assertNoService(road)
        self.assertRestored(road)

    def test_a_second_user_interface_of_the_same_user(self):
        """While a session of the user's runs (JVM A, with its block's
        cookie), a second JVM of the same user starts with a password, and
        then with a parameter block: each start ends before it looks up
        the gateway or signs in (-103, state 8 with -103, the line that
        another session of yours runs), the gateway records nothing from
        it, and A's session goes on. A has meanwhile set 7 with -1 through
        qxuiAPIUpdateConnectionStatus: the getters show that pair while
        the tunnel stays up, and after A's sign-out the session's end
        shows all the same (7 with the service's 0, or -1 when the service
        went before it answered), as A's call returns it."""
        with self.road() as road:
            cert = road.certificate_for("qxuser")
            held = Jvm(road, [self.stdin_row("held@up,go=set,set=7:-1,go=done,signout", road)],
                       stdin=road.block())
            up = held.wait_poll("held", lambda p: p["state"] == 3 and p["addr"] == CLIENT_ADDR,
                                60)
            self.assertIsNotNone(up, held.text()[-6000:])
            held.cue("set")
            self.assertTrue(held.wait_line("SET 0"), held.text()[-6000:])
            own = held.wait_poll("held", lambda p: p["seen"] > up["seen"] and p["state"] == 7)
            self.assertIsNotNone(own, held.text()[-6000:])
            self.assertEqual((-1, 0), (own["reason"], own["status"]))
            [service] = self.services(road)
            records = road.signin_records()

            second = Jvm(road, [self.main_row("second", road, road.GATEWAY, SIGNIN_PASSWORD,
                                              cert),
                                self.stdin_row("second-block", road)], stdin=road.block())
            self.assertEnded(second)
            self.assertEqual(["RESULT second -103 8 -103", "RESULT second-block -103 8 -103"],
                             second.starting("RESULT "), second.text()[-6000:])
            busy = ("qxapp> Another session of yours is running: your qxsvc serves it, so "
                    "this one cannot start. Nothing was signed in.")
            self.assertEqual(2, second.lines().count(busy), second.text()[-6000:])
            self.assertEqual(records, road.signin_records(), "the second start reached the "
                             "gateway")
            self.assertEqual([service], self.services(road))
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            # Each start's question was turned away unread, as the service
            # turns away any user interface while it serves one.
            self.assertEqual(2, road.log_of("qxuser").count("ignoring new IPC request"))

            held.cue("done")
            self.assertEnded(held)
            # The service's answer, when it came, is what shows; not A's
            # own pair, whose -1 would otherwise stand for both.
            answered = "received onDisconnect with reason = 0" in road.log_of("qxuser",
                                                                             "qxui.log")
            self.assertEqual(["RESULT held 0 7 %d" % (0 if answered else -1)],
                             held.starting("RESULT "))
            self.assertEqual([road.dsid], self.logouts(road))
            self.assertNoService(road)
        self.assertRestored(road)

    def test_a_sign_out_during_the_sign_in(self):
        """The installed library signs in at a gateway that never finishes
        the TLS handshake, one that never answers the login, and one that
        answers it slowly (after 25 s): a sign-out 2 s into that stage
        ends the start at once, as any sign-out before the session began
        (0, state 7, reason -1), with no failure line, whether it signs
        out of the gateway (0) or not (-1); nothing is signed out (the
        library never got the session's cookie), no service is started.
        Then a gateway that is not there and a certificate that does not
        match: both -301 with the same "Error 2" lines, told apart by the
        cause line that follows them."""
        with self.road(install_from=os.path.dirname(ARGS.build),
                       prepare=QUICK_RESOLVER) as road:
            cert = road.certificate_for("qxuser")
            other = self.other_certificate(road)
            gw = road.GATEWAY
            # (name, the gateway's commands that hold the sign-in and let
            # it go, the sign-out step, what the sign-out cut short would
            # otherwise have lasted, whether the stage begins when the
            # login has come: the handshake's begins with the call, the
            # lookup being the hosts file's)
            held_handshake = ("stall %d" % (SIGNIN_WAIT_SECONDS * 20), "stall 0")
            unanswered = ("set stall=%d" % (SIGNIN_WAIT_SECONDS * 20), "set stall=0")
            stages = [
                ("handshake", held_handshake, "signout", SIGNIN_WAIT_SECONDS - STAGE_SECONDS,
                 False),
                ("unanswered", unanswered, "signout", SIGNIN_WAIT_SECONDS - STAGE_SECONDS, True),
                ("unanswered-stop", unanswered, "stop", SIGNIN_WAIT_SECONDS - STAGE_SECONDS,
                 True),
                ("slow", ("set stall=%d" % SLOW_ANSWER_SECONDS, "set stall=0"), "signout",
                 SLOW_ANSWER_SECONDS - STAGE_SECONDS, True),
            ]
            rows = []
            for name, _, step, _, on_login in stages:
                begun = "go=%s-begun" % name if on_login \
                    else "sleep=%d" % (STAGE_SECONDS * 1000)
                rows += [[name, "cue", name], self.main_row(
                    "%s@%s,%s" % (name, begun, step), road, gw, SIGNIN_PASSWORD, cert)]
            rows += [["causes", "cue", "causes"],
                     self.main_row("nothing-there", road, "127.0.0.1", SIGNIN_PASSWORD, cert),
                     self.main_row("wrong-pin", road, gw, SIGNIN_PASSWORD, other)]
            jvm = Jvm(road, rows, installed=True)
            for name, (hold, release), step, cut_short, on_login in stages:
                self.assertTrue(jvm.wait_line("CUE " + name), jvm.text()[-4000:])
                self.assertEqual("OK", road.front.command(hold))
                logins = len(road.logins())
                jvm.cue(name)
                if on_login:
                    self.assertTrue(jvm.wait_for(lambda: len(road.logins()) > logins),
                                    jvm.text()[-4000:])
                    time.sleep(STAGE_SECONDS)
                    jvm.cue(name + "-begun")
                result = jvm.wait_for(lambda: jvm.starting("RESULT %s " % name),
                                      cut_short + LOAD_MARGIN)
                self.assertEqual(["RESULT %s 0 7 -1" % name], result, jvm.text()[-4000:])
                [returned] = jvm.starting("RETURNED %s " % name)
                took = int(returned.split()[2]) / 1000
                print("\n%s: the start returned %d ms after the sign-out" % (name, took * 1000),
                      file=sys.stderr)
                # At once, not when the gateway's wait would have ended: the
                # limit lies half way.
                self.assertLess(took, cut_short / 2, name)
                self.assertEqual("OK", road.front.command(release))
            self.assertEqual(["SIGNOUT 0", "SIGNOUT 0", "SIGNOUT -1", "SIGNOUT 0"],
                             jvm.starting("SIGNOUT "))
            self.assertNotIn(FAILED_SIGNIN, jvm.text())
            self.assertEqual([], self.logouts(road), "no session cookie: nothing to sign out")
            self.assertEqual([], self.services(road))
            self.assertFalse(os.path.exists(os.path.join(road.log_dir("qxuser"), "qxsvc.log")))

            jvm.cue("causes")
            text = self.assertEnded(jvm)
            self.assertEqual(["RESULT nothing-there -301 8 -301", "RESULT wrong-pin -301 8 -301"],
                             jvm.starting("RESULT ")[-2:])
            log = road.log_dir("qxuser") + "/qxui.log"
            same = ("qxapp> Failed to connect/authenticate with VRX. Error 2\n"
                    "qxapp> Please check the vrx hostname/ip and the vrx certificate.\n")
            self.assertIn(same + "qxapp> The connection to 127.0.0.1 port 443 was refused: "
                          "nothing listens there. See the log %s\n" % log, text)
            self.assertIn(same + "qxapp> The certificate of %s port 443 does not match the pin "
                          "of the certificate file; the certificate it showed has the SHA-256 "
                          "pin %s, compare it with the pin your administrator gave. See the "
                          "log %s\n" % (gw, road.pin("SHA256"), log), text)
        self.assertRestored(road)

    def test_a_sign_out_while_the_session_reconnects_and_at_the_block(self):
        """The installed library: a sign-out while qxuiMainStdin waits for
        its parameter block returns -2 (no session cookie yet) and takes
        effect once the block has come (0, state 7, reason -1, no service
        started). Then a signed-in session whose gateway goes away: while
        it is re-established tunnelStatus is 4 (tunnelState 3); a sign-out
        then returns -1 (its request to the gateway fails), yet the session
        ends (0, state 7, reason 0), the service stops, and tunnelStatus
        says that nothing runs (0), as it does at any end."""
        with self.road(install_from=os.path.dirname(ARGS.build)) as road:
            cert = road.certificate_for("qxuser")
            jvm = Jvm(road, [
                self.stdin_row("block@sleep=%d,signout" % (STAGE_SECONDS * 1000), road),
                ["session", "cue", "session"],
                self.main_row("gone@up,go=reconnecting,signout", road, road.GATEWAY,
                              SIGNIN_PASSWORD, cert),
            ], stdin="", keep_stdin_open=True, installed=True)
            self.assertTrue(jvm.wait_line("SIGNOUT -2"), jvm.text()[-4000:])
            self.assertEqual([], jvm.starting("RESULT "), "it waits for the block")
            jvm.proc.stdin.write(road.block().encode())
            jvm.proc.stdin.flush()
            self.assertTrue(jvm.wait_line("CUE session"), jvm.text()[-4000:])
            self.assertEqual(["RESULT block 0 7 -1"], jvm.starting("RESULT "))
            self.assertEqual([], self.services(road), "no service for the block's start")

            jvm.cue("session")
            up = jvm.wait_poll("gone", lambda p: p["state"] == 3 and p["status"] == 3, 60)
            self.assertIsNotNone(up, jvm.text()[-6000:])
            [service] = self.services(road)
            road.front.stop()  # the gateway goes: nothing listens on its port
            again = jvm.wait_poll("gone", lambda p: p["state"] == 3 and p["status"] == 4,
                                  STATISTICS_POLL_SECONDS + LOAD_MARGIN)
            self.assertIsNotNone(again, jvm.polls("gone")[-3:])
            jvm.cue("reconnecting")
            text = self.assertEnded(jvm)
            self.assertEqual(["SIGNOUT -2", "SIGNOUT -1"], jvm.starting("SIGNOUT "))
            self.assertEqual("RESULT gone 0 7 0", jvm.starting("RESULT ")[-1], text[-4000:])
            last = jvm.polls("gone")[-1]
            self.assertEqual((7, 0, 0), (last["state"], last["reason"], last["status"]), last)
            # The counters and the address keep the session's values.
            self.assertEqual(CLIENT_ADDR, last["addr"])
            self.assertNoService(road)
            self.assertIn("Got signal 3", road.log_of("qxuser"))
        self.assertRestored(road)

    def test_signals_to_the_jvm(self):
        """The installed library, with and without -Xrs: while a session
        runs SIGHUP changes nothing, and SIGTERM ends the session as a
        disconnect does (the call returns 0, state 7, reason 0): the JVM
        goes on, the service keeps running (the next call uses it) and
        nothing is signed out. Once the call has returned SIGTERM ends the
        JVM: with status 143 (its own handling), or with -Xrs killed by the
        signal."""
        with self.road(install_from=os.path.dirname(ARGS.build)) as road:
            services = []
            # A JVM with -Xrs opens its attach socket /tmp/.java_pid<pid> at
            # its start, which a kill leaves behind: the attach mechanism is
            # off here.
            for options, ended in (((), 143),
                                   (("-Xrs", "-XX:+DisableAttachMechanism"), -signal.SIGTERM)):
                jvm = Jvm(road, [self.stdin_row("term@up,ended", road), ["after", "cue", "never"]],
                          stdin=road.block(), keep_stdin_open=True, installed=True,
                          jvm_options=options)
                up = jvm.wait_poll("term", lambda p: p["state"] == 3 and p["status"] == 3, 60)
                self.assertIsNotNone(up, jvm.text()[-6000:])
                pid = jvm.service.inner_pid()
                self.assertTrue(road.kill_as("qxuser", pid, signal.SIGHUP))
                time.sleep(STATISTICS_POLL_SECONDS * 2)
                self.assertEqual([], jvm.starting("RESULT "), options)
                self.assertEqual(3, jvm.polls("term")[-1]["state"], options)
                self.assertTrue(road.kill_as("qxuser", pid, signal.SIGTERM))
                self.assertTrue(jvm.wait_line("CUE never"), jvm.text()[-4000:])
                self.assertEqual(["RESULT term 0 7 0"], jvm.starting("RESULT "), options)
                self.assertIsNone(jvm.proc.poll(), "the JVM goes on")
                services.append(self.services(road))
                self.assertEqual(1, len(services[-1]), "the service keeps running")
                self.assertTrue(road.kill_as("qxuser", pid, signal.SIGTERM))
                self.assertEqual(ended, jvm.wait(10 + LOAD_MARGIN), options)
            self.assertEqual(services[0], services[1], "the second call used the same service")
            self.assertEqual([], self.logouts(road))
            self.assertTrue(road.kill_as("qxuser", services[0][0], signal.SIGQUIT))
            self.assertNoService(road)
        self.assertRestored(road)

    def test_the_readme_example(self):
        """The README's example program, taken from the README as it
        stands, compiled by a throw-away user against the class of a staged
        install (javac -cp /usr/local/qx: the stage is bound over
        /usr/local for that user's programs alone) and run with its
        password on standard input: it finds no qxsvc in its working
        directory or home and starts the installed set-uid
        /usr/local/qx/qxsvc, prints the tunnel's address, signs out (0)
        and prints what qxuiMain returned (0); it exits 0, the gateway saw
        the session's sign-in and sign-out, the service is gone and the
        host is given back."""
        source = readme_example()
        with self.road(install_from=os.path.dirname(ARGS.build)) as road:
            binds = staged_usr_local(road)
            home, uid = road.home("qxuser"), USERS["qxuser"]
            work = os.path.join(home, "example")
            os.mkdir(work, 0o755)
            with open(os.path.join(work, EXAMPLE_CLASS + ".java"), "w") as f:
                f.write(source)
            for path in (work, os.path.join(work, EXAMPLE_CLASS + ".java")):
                os.chown(path, uid, uid)
            cert = road.certificate_for("qxuser")
            out_path = os.path.join(road.dir, "example.out")

            def run_as_user(argv, stdin=subprocess.DEVNULL, timeout=120):
                with open(out_path, "wb") as out:
                    svc = road.start_as("qxuser", argv, cwd=work, binds=binds, name="example",
                                        stdin=stdin, stdout=out, stderr=subprocess.STDOUT)
                if stdin == subprocess.PIPE:
                    # The password line; the input then stays open, as a
                    # terminal's does.
                    svc.proc.stdin.write((SIGNIN_PASSWORD + "\n").encode())
                    svc.proc.stdin.flush()
                try:
                    status = svc.proc.wait(timeout)
                finally:
                    if svc.proc.stdin:
                        svc.proc.stdin.close()
                with open(out_path, errors="replace") as f:
                    return status, f.read()

            status, text = run_as_user([ARGS.javac, "-J-XX:-UsePerfData", "-cp", "/usr/local/qx",
                                        EXAMPLE_CLASS + ".java"])
            self.assertEqual(0, status, text)
            status, text = run_as_user(
                [ARGS.java, "-XX:-UsePerfData", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                 "-Xmx64m", "-cp", "/usr/local/qx:.", EXAMPLE_CLASS, road.GATEWAY, SIGNIN_USER,
                 cert], stdin=subprocess.PIPE)
            print(text)
            self.assertEqual(0, status, text + road.log_of("qxuser", "qxui.log")[-4000:])
            lines = text.splitlines()
            for line in ("Searching for qxsvc in current working directory",
                         "Searching for qxsvc in %s/.corvane_networks/quexa" % home,
                         "Using /usr/local/qx/qxsvc",
                         "The tunnel is up; its address is %s" % CLIENT_ADDR,
                         "qxuiAPISignOut returned 0",
                         "qxuiMain returned 0"):
                self.assertIn(line, lines)
            self.assertIn("Password: ", text)
            self.assertNotIn(SIGNIN_PASSWORD, text)
            self.assertEqual(1, len(road.logins()))
            issued = [d for d in road.front_command("sessions") if d != road.dsid]
            self.assertEqual([], issued, "the session was signed out")
            self.assertEqual(1, len(self.logouts(road)))
            self.assertIn("Got signal 3", road.log_of("qxuser"))
            self.assertNoService(road)
            self.assertTrue(road.wait_tun_gone())
        self.assertRestored(road)

    def test_the_session_ends_while_the_connect_script_runs(self):
        """The installed library from Java, with a connect and a disconnect
        script. While the connect script runs, the gateway ends the session
        ("close 8": the session timed out, reason 3); in a second call the
        connection to the gateway drops and, when it comes back, the gateway sends
        other settings (reason 8). The connect script waits for the
        driver's cue, so the state is read while it runs: 7 with the
        gateway's reason as soon as the service reports the end (never the
        -1 of a lost service, never 3 again), while the script still runs.
        The call returns 0 once the connect script, and after it the
        disconnect script, have ended; the script copies are gone; the
        service goes on as after any session that ended by itself (the
        second call uses it), its tunnel gone."""
        other = os.path.join(HERE, "configs", "full_strict.conf")
        with self.road(install_from=os.path.dirname(ARGS.build)) as road:
            home = road.home("qxuser")
            release = os.path.join(home, "release")
            # It waits for the cue, but ends well within its 20 s.
            connect = self.script(road, "connect", (
                "n=0\nwhile [ ! -e %s ] && [ $n -lt %d ]; do sleep 0.1; n=$((n+1)); done\n"
                "echo connected >> %s/script-runs\n") % (release, CUE_SCRIPT_SECONDS * 10, home))
            disconnect = self.script(road, "disconnect", "")
            cert = road.certificate_for("qxuser")
            gw = road.GATEWAY
            jvm = Jvm(road, [
                self.main_row("closed", road, gw, SIGNIN_PASSWORD, cert, (connect, disconnect)),
                ["between", "cue", "next"],
                self.main_row("lost", road, gw, SIGNIN_PASSWORD, cert, (connect, disconnect)),
            ], installed=True)
            service = None
            for name, commands, reason in (("closed", ["close 8"], 3),
                                           ("lost", ["config " + other, "drop"], 8)):
                started = jvm.wait_for(lambda: self.script_runs(road) == ["connect"])
                self.assertTrue(started, jvm.text()[-6000:] + road.log_of("qxuser")[-3000:])
                up = jvm.wait_poll(name, lambda p: p["state"] == 3, LOAD_MARGIN)
                self.assertIsNotNone(up, jvm.text()[-6000:])
                time.sleep(2.5)
                for command in commands:
                    self.assertEqual("OK " + command.split()[0], road.gateway(command), name)
                told = time.monotonic()
                # A poll that raced the call's start may still show the last
                # session's end: only what came after the tunnel was up counts.
                ended = jvm.wait_poll(name, lambda p: p["state"] == 7 and p["mono"] > up["mono"],
                                      LOAD_MARGIN)
                self.assertIsNotNone(ended, "%s: no state 7 while the connect script ran\n%s"
                                     % (name, jvm.text()[-6000:]))
                print("%s: state 7 read %.0f ms after the gateway was told" % (
                    name, ended["mono"] - told * 1000))
                self.assertEqual(["connect"], self.script_runs(road),
                                 "%s: the connect script still runs" % name)
                self.assertEqual(reason, ended["reason"], name)
                open(release, "w").close()
                returned = jvm.wait_for(lambda: jvm.starting("RESULT %s " % name), LOAD_MARGIN)
                self.assertEqual(["RESULT %s 0 7 %d" % (name, reason)], returned,
                                 jvm.text()[-6000:])
                self.assertEqual(["connect", "connected", "disconnect"], self.script_runs(road),
                                 name)
                states = [(p["state"], p["reason"]) for p in jvm.polls(name)
                          if p["mono"] >= up["mono"]]
                end = states.index((7, reason))
                self.assertEqual([(7, reason)] * (len(states) - end), states[end:], name)
                self.assertNotIn((7, -1), states, name)
                self.assertEqual([], [f for f in ("start", "end")
                                      if os.path.exists(os.path.join(road.log_dir("qxuser"), f))],
                                 "%s: the script copies are removed" % name)
                self.assertTrue(road.wait_tun_gone(), name)
                running = self.services(road)
                self.assertEqual(1, len(running), "%s: the service goes on" % name)
                self.assertIn(service, (None, running[0]), "%s: the same service" % name)
                service = running[0]
                os.unlink(release)
                os.unlink(os.path.join(home, "script-runs"))
                jvm.cue("next")
            self.assertEnded(jvm)
            log = road.log_of("qxuser", "qxui.log")
            self.assertNotIn("the connection to the service was lost", log)
            self.assertNotIn("send failed", log)
            self.assertEqual(2, road.log_of("qxuser").count("disconnecting from vrx"))
            # A late sign-out's stop ends the service.
            self.assertTrue(road.kill_as("qxuser", service, signal.SIGQUIT))
            self.assertNoService(road)
        self.assertRestored(road)

    def test_a_sign_out_while_the_connect_script_runs(self):
        """The installed library from Java, with a connect script that
        would run 25 s and a disconnect script; qxuiAPISignOut(true) 3 s
        after the state reached 3. The sign-out takes effect while the
        script runs: the service ends, the state says 7 once it has gone
        (a 3 read after that would be the controller missing the end until
        the script's limit), and qxuiMain returns within the README's bound
        for a sign-out (the service's end, 5 s at most, and the script's
        second between SIGHUP and SIGKILL), not at the script's limit. The
        script is ended as at its limit (SIGHUP to its process group: it
        never writes its second line, and its sleep is gone), and no
        disconnect script runs: the connect script did not end by itself."""
        sleep = "24.917"  # a command line no other process has
        with self.road(install_from=os.path.dirname(ARGS.build)) as road:
            home = road.home("qxuser")
            connect = self.script(road, "connect", "sleep %s\necho connected >> %s/script-runs\n"
                                  % (sleep, home))
            disconnect = self.script(road, "disconnect", "")
            cert = road.certificate_for("qxuser")
            jvm = Jvm(road, [self.main_row("signout@up,sleep=%d,signout" % (SIGNOUT_AFTER * 1000),
                                           road, road.GATEWAY, SIGNIN_PASSWORD, cert,
                                           (connect, disconnect))], installed=True)
            up = jvm.wait_poll("signout", lambda p: p["state"] == 3, LINE_SECONDS)
            self.assertIsNotNone(up, jvm.text()[-6000:] + road.log_of("qxuser")[-3000:])
            self.assertEqual(["connect"], self.script_runs(road))
            self.assertTrue(jvm.wait_line("SIGNOUT 0"), jvm.text()[-6000:])
            deadline = time.monotonic() + SERVICE_END_WAIT_MS / 1000 + LOAD_MARGIN
            while self.services(road) and time.monotonic() < deadline:
                time.sleep(0.05)
            gone = time.monotonic()
            self.assertEqual([], self.services(road), "the service did not end")
            text = self.assertEnded(jvm)
            self.assertIn(jvm.starting("RESULT "), (["RESULT signout 0 7 0"],
                                                    ["RESULT signout 0 7 -1"]))
            # The controller may read a 3 just before it learns of the end;
            # one that missed the end reads 3 until the script's limit, ~17 s
            # after the sign-out: half of that tells the two apart.
            late = [p for p in jvm.polls("signout") if p["state"] == 3 and
                    p["mono"] / 1000 > gone + (SCRIPT_LIMIT_SECONDS - SIGNOUT_AFTER) / 2]
            self.assertEqual([], late, "state 3 after the service had gone")
            # The sign-out's bound: the service's end (5 s at most) and the
            # script's second of grace; a call that waited for the script's
            # limit returns ~17 s after the sign-out. Between the two.
            [returned] = jvm.starting("RETURNED signout ")
            last3 = [p for p in jvm.polls("signout") if p["state"] == 3][-1]
            print("qxuiMain returned %s ms after the sign-out; the last poll that read 3 came "
                  "%.0f ms before the service was seen gone" % (returned.split()[2],
                                                               gone * 1000 - last3["mono"]))
            bound = SERVICE_END_WAIT_MS / 1000 + 1
            self.assertLess(int(returned.split()[2]) / 1000,
                            (bound + SCRIPT_LIMIT_SECONDS - SIGNOUT_AFTER) / 2, text[-4000:])
            self.assertEqual(["connect"], self.script_runs(road), "ended, and no disconnect "
                             "script")
            self.assertEqual([], self.commands(road, ["sleep", sleep]), "the script's group ended")
            self.assertEqual([], [f for f in ("start", "end")
                                  if os.path.exists(os.path.join(road.log_dir("qxuser"), f))])
            self.assertEqual(1, len(self.logouts(road)))
            self.assertNoService(road)
            self.assertTrue(road.wait_tun_gone())
        self.assertRestored(road)


def main(argv):
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--java", required=True)
    p.add_argument("--lib", required=True)
    p.add_argument("--classes", required=True)
    p.add_argument("--javac")
    p.add_argument("--list", action="store_true")
    p.add_argument("rows", nargs="*")
    a = p.parse_args(argv)
    names = sorted(n[5:] for n in dir(QxuiE2E) if n.startswith("test_"))
    if a.list:
        print("\n".join(names))
        return 0
    ci = os.environ.get("CI") == "true"
    if os.geteuid() != 0:
        print("qxui e2e: needs root (namespaces, a set-uid program)", file=sys.stderr)
        return 1 if ci else 77
    if not os.access(a.java, os.X_OK):
        print("qxui e2e: no JVM at %s" % a.java, file=sys.stderr)
        return 1 if ci else 77
    a.javac = a.javac or os.path.join(os.path.dirname(a.java), "javac")
    for key in ("build", "lib", "classes", "java", "javac"):
        setattr(a, key, os.path.abspath(getattr(a, key)))
    ARGS = a
    return run_tests(QxuiE2E, ["test_" + n for n in a.rows or names])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
