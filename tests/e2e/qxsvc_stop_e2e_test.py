#!/usr/bin/python3
"""End-to-end rows of how qxsvc stops: a stop (SIGINT, SIGQUIT, SIGTERM,
SIGHUP, qxsvc -K) at each stage before the tunnel is up, and SIGHUP in both
modes, on the real road of qxsvc_e2e_test.py (whose helpers these rows
share). Every row ends with the host state compared with the snapshot taken
before it, and each stop with the client namespace compared with its state
before that run.

    qxsvc_stop_e2e_test.py --build DIR [--list] [ROW...]

Needs root: without it the run is skipped (exit 77), and under CI=true it
fails.
"""
import datetime
import os
import pty
import re
import select
import signal
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_rig import KernelEvents, run_tests  # noqa: E402
import hoststate  # noqa: E402
import qxsvc_e2e_test as rows  # noqa: E402
from ui_client import reason_of  # noqa: E402

STOPPED = "Stopped before the tunnel was up\n"
# The client's name server is the router (198.18.7.254), which drops the
# queries (silent_dns): a lookup of a name that is not in the client's
# /etc/hosts waits for an answer that never comes, 30 s as far as the C
# library goes.
SILENT_DNS = ("printf 'nameserver 198.18.7.254\\noptions timeout:30 attempts:1\\n' "
              "> /etc/resolv.conf")
UNLISTED = "nowhere.qx.test"
DROP_DNS = ["INPUT", "-p", "udp", "--dport", "53", "-j", "DROP"]
# A stop arrives this long after its stage has begun.
STAGE_SECONDS = 2
# The client ends within 1 s of a stop; a loaded machine (load 70 on 8
# cores) may take longer to schedule the signal, the end and the wait.
STOP_LIMIT = 3.0
# The gateway sends the tunnel's settings this long after it accepted the
# tunnel's open (qxgw's config-delay), and the stops fall at these points
# of that second, counted from the client's note that the open was
# answered: each stop comes before the settings, the last ones just before.
SETTINGS_DELAY = 1.0
SWEEP = (0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.9)
# Deleting with ip6tables is made this slow there: the client deletes its
# three rules as it gives the host back after a stop, so that the settings
# arrive while it does so (as on a machine whose ip6tables is slow).
IP6TABLES_SECONDS = 0.35
GIVE_BACK_SECONDS = 3 * IP6TABLES_SECONDS
SLOW_DELETES = rows.slow_ip6tables(IP6TABLES_SECONDS, only="-D")
# The client's log line of an answered open, at the start and at a reconnect.
OPEN_ANSWERED = "Connected to vrx"
# The gateway's log line of the settings it sends, after its time stamp.
SETTINGS_SENT = re.compile(r"^(\d{14}\.\d+|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+) .*"
                           r"sending the configuration \(301\)", re.M)


def read_terminal(master, until=None, seconds=20):
    """What the terminal's other end shows: up to `until` when given, else
    up to the end of its last writer (the read fails then)."""
    shown = b""
    deadline = time.monotonic() + seconds
    while (until is None or until not in shown) and time.monotonic() < deadline:
        if select.select([master], [], [], 0.2)[0]:
            try:
                data = os.read(master, 1024)
            except OSError:  # EIO: nobody has the terminal open any more
                break
            if not data:
                break
            shown += data
    return shown


class QxsvcStopE2E(rows.QxsvcE2E):
    def stops_at_once(self, road, what, args, reached, stop=signal.SIGINT, stdin=None,
                      signal_number=None):
        """Runs the client with args until reached(run) holds (its stage has
        begun), STAGE_SECONDS more, then stops it (a signal, or "-K"): it
        ends within STOP_LIMIT with status 0 and the line that it was
        stopped, no cause line, the signal logged, every line the run added
        to the log stamped and none at the error level (the stop was asked
        for), and the client namespace as it was before the run."""
        before = hoststate.snapshot(road.t.pids["client"])
        logged_before = len(road.log_of("qxuser"))
        svc = road.qxsvc(args, stdin=stdin)
        deadline = time.monotonic() + 30
        while not reached(svc) and svc.running() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(reached(svc), "%s: never reached; out %r err %r log %s" % (
            what, svc.out(), svc.err(), road.log_of("qxuser")[-3000:]))
        time.sleep(STAGE_SECONDS)
        self.assertTrue(svc.running(), "%s: ended before the stop (status %s): out %r err %r "
                        "log %s" % (what, svc.wait(0), svc.out(), svc.err(),
                                    road.log_of("qxuser")[logged_before:][-3000:]))
        stopped_at = time.monotonic()
        if stop == "-K":
            kill = road.start_as("qxuser", [road.program, "-K"], cwd=road.bin_dir())
            signal_number = signal.SIGTERM
        else:
            self.assertTrue(road.kill_as("qxuser", svc, stop))
        status = svc.wait(30)
        took = time.monotonic() - stopped_at
        if stop == "-K":
            self.assertEqual(0, kill.proc.wait(30), what)
        self.assertEqual(0, status, "%s: out %r err %r" % (what, svc.out(), svc.err()))
        self.assertLessEqual(took, STOP_LIMIT, what)
        self.assertTrue(svc.out().endswith(STOPPED), "%s: %r" % (what, svc.out()))
        self.assertEqual("", svc.err(), what)
        added = road.log_of("qxuser")[logged_before:]
        self.assertIn("Got signal %d" % (signal_number or stop), added, what)
        self.assertEqual([], rows.unstamped_lines(added), what)
        self.assertEqual([], rows.failure_lines(added), what)
        self.assertEqual([], hoststate.diff(before, hoststate.snapshot(road.t.pids["client"])),
                         what)
        print("\n%s: ended %.2f s after the stop" % (what, took), file=sys.stderr)
        return svc

    @staticmethod
    def silent_dns(road):
        """The router drops the client's name queries from now on; returns
        a test that a query reached it since."""
        road.run("router", ["/usr/sbin/iptables", "-I"] + DROP_DNS, check=True)

        def queried(svc):
            counters = road.run("router", ["/usr/sbin/iptables", "-L", "INPUT", "-v", "-x",
                                           "-n"]).stdout
            return any(line.split()[0] != "0" for line in counters.splitlines()
                       if "dpt:53" in line)
        return queried

    @staticmethod
    def signin_to(road, host):
        """The sign-in options with another host."""
        args = road.signin_args()
        args[args.index("-h") + 1] = host
        return args

    @staticmethod
    def without_password(road):
        """Sign-in options that make the client ask for the password."""
        return ["-h", road.GATEWAY, "-u", rows.SIGNIN_USER, "-m", road.pin()]

    @staticmethod
    def printed(text):
        return lambda svc: text in svc.out()

    @staticmethod
    def logged(road, text):
        count = road.log_of("qxuser").count(text)
        return lambda svc: road.log_of("qxuser").count(text) > count

    def test_a_stop_while_signing_in(self):
        """A stop at each stage before the sign-in has ended: the password
        prompt (standard input a pipe that stays silent), the check before
        the sign-in on a path that drops everything (SIGHUP, and qxsvc -K)
        and in a name lookup that gets no answer, a gateway that never
        finishes the TLS handshake, one that never answers the sign-in
        request."""
        with self.road(prepare=SILENT_DNS) as road:
            self.stops_at_once(road, "the password prompt", self.without_password(road),
                               self.printed("Password: "), stdin="pipe")
            with road.dead_path():
                for how in (signal.SIGHUP, "-K"):
                    self.stops_at_once(road, "the check on a dead path (%s)" % how,
                                       road.signin_args(), self.printed("Connecting to"), how)
            self.stops_at_once(road, "the check's name lookup", self.signin_to(road, UNLISTED),
                               self.silent_dns(road))
            silent = self.stand_in(road, "silent")
            self.stops_at_once(road, "the sign-in's TLS handshake", road.signin_args(),
                               self.logged(road, "Connecting to"), signal.SIGTERM)
            server = self.stand_in(road, "respond", replacing=silent)
            args = road.signin_args()
            args[-1] = server.values["SHA256"]
            self.stops_at_once(road, "the sign-in request", args,
                               self.logged(road, "--> GET /"), signal.SIGQUIT)
        self.assertRestored(road)

    def test_a_stop_during_the_check_at_log_levels_3_and_5(self):
        """A stop during the check on a path that drops everything, with
        the log at level 3 and at level 5 (every line of the event loop and
        the transport): the log, read line by line, has a stamp at the start
        of every line and no line at the error level."""
        with self.road() as road:
            with road.dead_path():
                for level in ("3", "5"):
                    self.stops_at_once(road, "the check at level %s" % level,
                                       road.signin_args() + ["-L", level],
                                       self.printed("Connecting to"))
        self.assertRestored(road)

    def test_a_stop_at_the_prompt_on_a_terminal(self):
        """The password prompt on the client's terminal: Ctrl-C typed there
        (the terminal shows that the client stopped, and echo is back on),
        and the terminal going away (SIGHUP, the prompt's input ends)."""
        with self.road() as road:
            for what, number in (("Ctrl-C", signal.SIGINT), ("hang-up", signal.SIGHUP)):
                master, slave = pty.openpty()
                try:
                    svc = road.qxsvc(self.without_password(road), tty=slave,
                                     controlling_tty=True)
                finally:
                    os.close(slave)
                shown = read_terminal(master, until=b"Password: ")
                self.assertTrue(shown.endswith(b"Password: "), "%s: %r" % (what, shown))
                stopped_at = time.monotonic()
                if number == signal.SIGINT:
                    os.write(master, b"\x03")  # the terminal's interrupt character
                else:
                    os.close(master)
                self.assertEqual(0, svc.wait(30), what)
                self.assertLessEqual(time.monotonic() - stopped_at, STOP_LIMIT, what)
                if number == signal.SIGINT:
                    echo = termios.tcgetattr(master)[3] & termios.ECHO
                    shown += read_terminal(master)
                    os.close(master)
                    self.assertEqual(b"Password: \r\n" + STOPPED.encode().replace(b"\n", b"\r\n"),
                                     shown)
                    self.assertTrue(echo, "echo stays off")
                self.assertIn("Got signal %d" % number, road.log_of("qxuser"), what)
        self.assertRestored(road)

    def test_a_stop_while_the_tunnel_is_set_up(self):
        """A stop while the session connects to the gateway (on a path that
        drops everything, and with a TLS handshake that never ends), while
        the gateway holds its answer to the QXP open, and while it holds the
        tunnel's configuration; and in the session's lookup of the gateway's
        name, which gets no answer."""
        with self.road(prepare=SILENT_DNS) as road:
            block = road.block()
            self.stops_at_once(road, "the session's name lookup", ["-x"], self.silent_dns(road),
                               stdin=road.block(host=UNLISTED))
            with road.dead_path():
                self.stops_at_once(road, "the connect to the gateway on a dead path", ["-x"],
                                   self.logged(road, "Using DSSSL to connect to VRX"),
                                   signal.SIGHUP, stdin=block)
            self.assertEqual("OK open-status", road.gateway("open-status hold"))
            self.stops_at_once(road, "the QXP open", ["-x"],
                               self.logged(road, "Using DSSSL to connect to VRX"), stdin=block)
            self.assertEqual("OK open-status", road.gateway("open-status 0"))
            self.assertEqual("OK hold-config", road.gateway("hold-config on"))
            self.stops_at_once(road, "the configuration", ["-x"],
                               self.logged(road, "Connected to vrx"), stdin=block)
            self.stand_in(road, "silent")
            self.stops_at_once(road, "the TLS handshake with the gateway", ["-x"],
                               self.logged(road, "Using DSSSL to connect to VRX"), stdin=block)
        self.assertRestored(road)

    @staticmethod
    def settings_sent(road):
        """When the gateway sent each tunnel's settings (seconds since the
        epoch), in order."""
        times = []
        for stamp in SETTINGS_SENT.findall(road.gw.log_text()):
            form = "%Y%m%d%H%M%S.%f" if "-" not in stamp else "%Y-%m-%d %H:%M:%S.%f"
            times.append(datetime.datetime.strptime(stamp, form).timestamp())
        return times

    def marks(self, road):
        """What stop_before_the_settings counts from: the opens the client
        saw answered and the settings the gateway sent so far."""
        return road.log_of("qxuser").count(OPEN_ANSWERED), len(self.settings_sent(road))

    def stop_before_the_settings(self, road, events, svc, marks, offset, stop, what, screen):
        """Waits until the client's log notes an answered open after
        `marks` (self.marks() taken before), then `offset` seconds (within
        SETTINGS_DELAY), and stops the client with `stop`: status 0 within
        STOP_LIMIT and the give-back, nothing on standard error, the signal
        logged. Returns whether the stop came before the gateway sent the
        settings (the row's point; a machine too busy to place it so makes
        the run prove less), and, when so, checks that the screen says
        `screen` (a pattern of its whole text) and that nothing was set up
        after the stop: no device, address or route added (the kernel's
        events), the settings not applied (the log)."""
        opens, sent = marks
        deadline = time.monotonic() + 30
        while road.log_of("qxuser").count(OPEN_ANSWERED) == opens and svc.running() and \
                time.monotonic() < deadline:
            time.sleep(0.005)
        self.assertGreater(road.log_of("qxuser").count(OPEN_ANSWERED), opens,
                           "%s: no open answered; out %r log %s"
                           % (what, svc.out(), road.log_of("qxuser")[-3000:]))
        time.sleep(offset)
        stopped_at = time.time()
        started = time.monotonic()
        self.assertTrue(road.kill_as("qxuser", svc, stop), what)
        status = svc.wait(30)
        took = time.monotonic() - started
        self.assertEqual(0, status, "%s: out %r err %r" % (what, svc.out(), svc.err()))
        self.assertLessEqual(took, STOP_LIMIT + GIVE_BACK_SECONDS, what)
        self.assertEqual("", svc.err(), what)
        log = road.log_of("qxuser")
        self.assertIn("Got signal %d" % stop, log, what)
        later = self.settings_sent(road)[sent:]
        early = not later or later[0] > stopped_at
        if early:
            self.assertRegex(svc.out(), "^%s$" % screen, what)
            self.assertEqual([], events.set_up_since(stopped_at), "%s: set up after the stop"
                             % what)
            after = log[log.rindex("Got signal"):]
            self.assertNotIn("Tunnel setup done", after, what)
            self.assertNotIn("config after reconnect is still the same", after, what)
        print("\n%s: ended %.2f s after the stop%s" % (
            what, took, "" if early else ", which came after the settings"), file=sys.stderr)
        return early

    def test_a_stop_just_before_the_settings_arrive(self):
        """The gateway sends the tunnel's settings a second after it
        answered the open, and SIGINT or SIGHUP comes at points spread over
        that second: each run ends at once with status 0 and only "Stopped
        before the tunnel was up", the settings that come after the stop
        are not applied (no device, address or route added after it), and
        the client namespace is as before the run."""
        with self.road(prepare=SLOW_DELETES) as road:
            self.assertEqual("OK config-delay", road.gateway(
                "config-delay %d" % (SETTINGS_DELAY * 1000)))
            events = KernelEvents(road.t, "client", os.path.join(road.dir, "events.txt"))
            try:
                early = 0
                for n, offset in enumerate(SWEEP):
                    stop = (signal.SIGINT, signal.SIGHUP)[n % 2]
                    what = "a stop %.2f s after the open (signal %d)" % (offset, stop)
                    before = hoststate.snapshot(road.t.pids["client"])
                    marks = self.marks(road)
                    svc = road.qxsvc(["-x"], stdin=road.block())
                    if self.stop_before_the_settings(road, events, svc, marks, offset, stop,
                                                     what, re.escape(STOPPED)):
                        early += 1
                    self.assertEqual([], hoststate.diff(
                        before, hoststate.snapshot(road.t.pids["client"])), what)
                self.assertGreaterEqual(early, len(SWEEP) // 2,
                                        "most stops came after the settings: %s"
                                        % self.settings_sent(road))
            finally:
                events.stop()
        self.assertRestored(road)

    def test_a_stop_just_before_the_connection_comes_back(self):
        """The tunnel is up, the gateway drops the connection and sends the
        settings of the reconnect's open a second after it answered it;
        SIGTERM at points spread over that second: no line that the
        connection is back, the down line on request, status 0, nothing
        set up after the stop, and the client namespace as before the
        run."""
        with self.road(prepare=SLOW_DELETES) as road:
            events = KernelEvents(road.t, "client", os.path.join(road.dir, "events.txt"))
            try:
                early = 0
                for offset in SWEEP[::2]:
                    what = "SIGTERM %.2f s after the reconnect's open" % offset
                    before = hoststate.snapshot(road.t.pids["client"])
                    self.assertEqual("OK config-delay", road.gateway("config-delay 0"))
                    svc = self.client_up(road)
                    self.assertEqual("OK config-delay", road.gateway(
                        "config-delay %d" % (SETTINGS_DELAY * 1000)))
                    marks = self.marks(road)
                    self.assertEqual("OK drop", road.gateway("drop"))
                    screen = rows.UP_LINE + re.escape(rows.LOST + rows.DOWN_ON_REQUEST)
                    if self.stop_before_the_settings(road, events, svc, marks, offset,
                                                     signal.SIGTERM, what, screen):
                        early += 1
                    self.assertEqual([], hoststate.diff(
                        before, hoststate.snapshot(road.t.pids["client"])), what)
                self.assertGreaterEqual(early, len(SWEEP[::2]) // 2,
                                        "most stops came after the settings: %s"
                                        % self.settings_sent(road))
            finally:
                events.stop()
        self.assertRestored(road)

    def test_a_name_lookup_is_given_up_after_15_s(self):
        """A name whose lookup gets no answer (the C library would wait
        30 s): the check gives it up after 15 s and says that no name
        server answered."""
        with self.road(prepare=SILENT_DNS) as road:
            queried = self.silent_dns(road)
            started = time.monotonic()
            svc = road.qxsvc(self.signin_to(road, UNLISTED))
            self.assertEqual(1, svc.wait(60))
            took = time.monotonic() - started
            self.assertTrue(queried(svc))
            # 15 s, and a loaded machine's margin for the start and the end.
            self.assertGreaterEqual(took, 15)
            self.assertLess(took, 25)
            self.assertEqual("Unable to connect to %s\n" % UNLISTED, svc.out())
            self.assertEqual("qxsvc> The name %s did not resolve: no name server answered. "
                             "See the log %s/qxsvc.log\n" % (UNLISTED, road.log_dir("qxuser")),
                             svc.err())
            self.assertIn("the lookup of %s did not end within 15 s; given up" % UNLISTED,
                          road.log_of("qxuser"))
        self.assertRestored(road)

    def hung_up(self, road, svc):
        """The client ended a tunnel that was up on SIGHUP: status 0, the
        signal logged, the tunnel's end on request."""
        self.assertEqual(0, svc.wait(30))
        log = road.log_of("qxuser")
        self.assertIn("Got signal 1", log)
        self.assertIn(rows.REASON_0, log)

    def test_sighup_ends_the_client(self):
        """The terminal of a client whose tunnel is up goes away (its
        controlling terminal hangs up; output to it then fails), and kill
        -HUP: each ends the session as SIGTERM does, the host given back."""
        with self.road() as road:
            before = hoststate.snapshot(road.t.pids["client"])
            master, slave = pty.openpty()
            try:
                svc = road.qxsvc(road.signin_args(), tty=slave, controlling_tty=True)
            finally:
                os.close(slave)
            try:
                road.wait_tunnel(svc)
                self.assertEqual(3, road.ping(count=3, answered=True)[1])
            finally:
                os.close(master)
            self.hung_up(road, svc)
            self.assertEqual([], hoststate.diff(before, hoststate.snapshot(road.t.pids["client"])))

            svc = self.client_up(road)
            self.assertTrue(road.kill_as("qxuser", svc, signal.SIGHUP))
            self.hung_up(road, svc)
            self.assertRegex(svc.out(), "^" + rows.UP_LINE + rows.DOWN_ON_REQUEST + "$")
            self.assertEqual("", svc.err())
        self.assertRestored(road)

    def test_sighup_leaves_the_service_serving(self):
        """The service (no arguments) with a user interface's tunnel up gets
        SIGHUP: logged, and the session and the user interface go on; SIGTERM
        then ends them."""
        with self.road() as road:
            svc, ui = self.service_with_tunnel(road)
            self.assertTrue(road.kill_as("qxuser", svc, signal.SIGHUP))
            self.assertTrue(road.wait_log("qxuser", "Got signal 1", 10, svc))
            time.sleep(0.5)
            self.assertTrue(svc.running())
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertEqual(0, ui.get_info()["status"])
            self.assertTrue(road.kill_as("qxuser", svc, signal.SIGTERM))
            self.assertEqual(0, reason_of(ui.wait(110, 30)))
            self.assertEqual(0, svc.wait(30))
        self.assertRestored(road)


def main(argv):
    names = sorted(n[5:] for n in vars(QxsvcStopE2E) if n.startswith("test_"))
    return rows.run_rows(QxsvcStopE2E, names, argv, __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
