#!/usr/bin/python3
"""End-to-end rows of the service program: a set-uid root copy of qxsvc run
by throw-away users in the client namespace of the real road, against the
test gateway that serves the web sign-in and the tunnel on port 443
(qxsvc_road). Every row ends with the host state compared with the
snapshot taken before it.

    qxsvc_e2e_test.py --build DIR [--list] [ROW...]

DIR holds qxsvc and qxgw (any flavour). Without names every row but the
slow ones (30 s or more of real time) runs. Needs root: without it the run
is skipped (exit 77), and under CI=true it fails.
"""
import argparse
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_rig import (ATTEMPT_SECONDS, ESP_CHECK_SECONDS, ESP_IDLE_SECONDS, INTRANET,  # noqa: E402
                     LOAD_MARGIN, RETRY_SECONDS, Program, RoadTest, kill_process, read_line,
                     run_tests)
from qxsvc_road import SIGNIN_PASSWORD, SIGNIN_USER, USERS, QxsvcRoad, as_user  # noqa: E402
from ui_client import OPEN, encode_frame, reason_of  # noqa: E402
import control_storm  # noqa: E402
import qxnetns  # noqa: E402

BUILD = None
WEB = "web.intra.test"
REASON_0 = "received onDisconnect with reason = 0"
UP_LINE = r"The tunnel is up over TLS; its address is \d+\.\d+\.\d+\.\d+\n"
DOWN_ON_REQUEST = "The tunnel is down: ended on request\n"
ESP_LINE = "The tunnel now runs over ESP\n"
# The up line names the transport of the first statistics reply after the
# connect reply. On a busy machine that reply may come when ESP runs
# already: then the up line names ESP and no ESP line follows.
UP_THEN_ESP = "(?:%s%s|%s)" % (UP_LINE, re.escape(ESP_LINE), UP_LINE.replace("TLS", "ESP"))
LOST = "The connection to the gateway was lost; it is being re-established for at most 60 s\n"
BACK = "The connection to the gateway is back; the tunnel runs over %s\n"
# The same holds for the back line: it may name ESP at once.
BACK_THEN_ESP = "(?:%s%s|%s)" % (re.escape(BACK % "TLS"), re.escape(ESP_LINE),
                                 re.escape(BACK % "ESP"))
DOWN_3 = "The tunnel is down: the gateway session has ended or timed out\n"
DOWN_8 = "The tunnel is down: the gateway sent other settings when the connection came back\n"
# Other settings on the running connection: no connection was lost.
DOWN_8_RUNNING = "The tunnel is down: the gateway sent other settings\n"
DOWN_9 = "The tunnel is down: the gateway's certificate does not match the pin\n"
# Reason 6 when the reconnect period ran out.
DOWN_NOT_RESTORED = ("The tunnel is down: the connection to the gateway was lost and could not "
                     "be restored\n")
# The cause line after it: the attempts and what the last one met.
NOT_RESTORED = (r"qxsvc> The connection to the gateway could not be restored within 60 s "
                r"\((\d+) attempts\); at the last attempt ")
STALLED_HANDSHAKE = ("gw.qx.test port 443 took the connection but did not finish the TLS "
                     "handshake in time: it may not be a gateway, or something on the way holds "
                     "the traffic")
# The product's own bounds beside e2e_rig's, which the rows' time limits are
# made of (session/session.h, service/qxsvc.h).
PERIOD_SECONDS = 60     # IpsecSession::kReconnectPeriod
DEAD_PATH_SECONDS = 30  # QXP_DEAD_PATH_USER_TIMEOUT_MS: TCP gives up on a dead path
POLL_SECONDS = 2        # kTransportPollSeconds: a transport line follows a change within it
# After the connection is back, or first up: the key exchange comes with the
# configuration, ESP once the gateway answers a keep-alive of the check,
# the line at the next statistics poll.
ESP_LINE_SECONDS = ESP_CHECK_SECONDS + POLL_SECONDS + LOAD_MARGIN
# ESP given up: after the idle time without an answer the keep-alive check
# runs out, and the client announces TLS.
ESP_FALLBACK_SECONDS = ESP_IDLE_SECONDS + ESP_CHECK_SECONDS + LOAD_MARGIN
# After a drop the first attempt brings the connection back (a failed one
# takes at most its bound, and the next follows at once), the line at the
# next statistics poll.
BACK_LINE_SECONDS = ATTEMPT_SECONDS + RETRY_SECONDS + POLL_SECONDS + LOAD_MARGIN
# The status of a tunnel that was up and then ended without being asked to.
FAILED_AFTER_UP = 3
SLOW = {"statistics_every_30_seconds",  # run only when named
        "a_gateway_that_never_finishes_the_handshake",
        "a_gateway_that_never_answers_the_sign_in",
        "a_reconnect_whose_handshake_stalls",
        "a_changed_certificate_at_a_reconnect",
        "a_refused_port_at_a_reconnect",
        "a_dead_path_ends_with_the_status_of_a_failure",
        "a_dead_path_on_esp_moves_to_tls_first",
        "a_sign_out_right_after_the_switch_to_esp",
        "another_user_storms_the_control_port"}
TLS_SERVER = os.path.join(os.path.dirname(HERE), "tls_server", "tls_server.py")
# Another user's listener on the control port: records every connection and
# what it got into the file argv[1].
FOREIGN_LISTENER = """import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 4242))
s.listen(8)
print("up", flush=True)
while True:
    c, _ = s.accept()
    open(sys.argv[1], "ab").write(b"conn\\n" + c.recv(65536))
"""


# A socket on the control port that is not a listener, made the way
# argv[1] names: only bound, or bound and connected out to a listener of
# its own on another port; with SO_REUSEADDR when argv[2] is "reuse".
PORT_HOLDER = """import signal, socket, sys
how, reuse = sys.argv[1:3]
s = socket.socket()
if reuse == "reuse":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 4242))
if how == "connected_from":
    peer = socket.socket()
    peer.bind(("127.0.0.1", 0))
    peer.listen(1)
    s.connect(peer.getsockname())
print("up", flush=True)
signal.pause()
"""


# Makes argv[1] connections to the control port, one after another, each
# writing a byte and reading until the service closes it (argv[2]: the
# seconds each step may take).
REFUSED_CLIENTS = """import socket, sys
count, seconds = int(sys.argv[1]), float(sys.argv[2])
for _ in range(count):
    c = socket.create_connection(("127.0.0.1", 4242), timeout=seconds)
    c.sendall(b"x")
    try:
        while c.recv(4096):
            pass
    except ConnectionResetError:
        pass
    c.close()
print("refused %d" % count, flush=True)
"""


# Every line of a log begins with its stamp: the local time to the
# microsecond, then a blank.
STAMP = re.compile(r"^\d{14}\.\d{6} ")
# The level word of a line: after the stamp and "module[pP.tT] ", the word
# ends the next field ("tag.word", or the word alone without a tag).
LEVEL_FIELD = re.compile(r"^\d{14}\.\d{6} \S+\[p\d+\.t\d+\] (\S+) ")


# Another user's datagrams for 10 s, run as that user in the client
# namespace: junk (3 bytes, or 16 random ones) to every UDP port that
# /proc/net/udp shows and that is not the sender's own (the ESP socket among
# them), and plain UDP through the tunnel to argv[2] port 9. Prints what it
# sent as "junk N tunnel M ports P".
JUNK_SENDER = """import os, socket, sys, time
seconds, through = float(sys.argv[1]), sys.argv[2]
ports = set()
for line in open("/proc/net/udp").read().splitlines()[1:]:
    f = line.split()
    if int(f[7]) == os.getuid():
        continue
    addr, port = f[1].split(":")
    ip = socket.inet_ntoa(bytes.fromhex(addr)[::-1])
    ports.add(("127.0.0.1" if ip == "0.0.0.0" else ip, int(port, 16)))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
junk = [b"\\x01\\x02\\x03"] + [os.urandom(16) for _ in range(63)]
sent = {"junk": 0, "tunnel": 0}
end = time.monotonic() + seconds
while time.monotonic() < end:
    for i, (kind, to) in enumerate([("junk", p) for p in ports] + [("tunnel", (through, 9))]):
        for j in range(64):
            try:
                s.sendto(junk[j], to)
                sent[kind] += 1
            except OSError:
                pass
print("junk %d tunnel %d ports %d" % (sent["junk"], sent["tunnel"], len(ports)), flush=True)
"""
# The place a log line was written from, at its end: "(file:line)".
LOG_SITE = re.compile(r"\((\S+:\d+)\)$")


def log_site(line):
    """The "file:line" a log line was written from ("" when none shows)."""
    m = LOG_SITE.search(line)
    return m.group(1) if m else ""
# The lines of the kinds of refusal that junk at the ESP port causes.
ESP_JUNK_LINE = re.compile(r"UDP packet too small|unknown spi|Error decrypting packet|"
                           r"auth failed")


def unstamped_lines(log):
    """The lines of a log's text that do not begin with a stamp."""
    return [line for line in log.split("\n")[:-1] if not STAMP.match(line)]


# Error lines that every start or end of a client's session writes, stopped
# or not: the restore of the resolver and hosts files finding no backup,
# the removal of the IPv6 firewall's rules finding none, a connection
# without a proxy, the route toward the gateway.
ORDINARY_FAILURES = re.compile(r"sysdeps\.error rename \S+ => \S+ failed wirh error 2 |"
                               r"session\.error Failed to execute command /sbin/ip6tables -D |"
                               r"session\.error proxy not found |"
                               r"rmon\.error Setting Best route ")


def failure_lines(log):
    """The lines of a log's text written at the error or panic level, but
    for ORDINARY_FAILURES."""
    found = []
    for line in log.split("\n"):
        m = LEVEL_FIELD.match(line)
        if m and m.group(1).rsplit(".", 1)[-1] in ("error", "panic") and \
                not ORDINARY_FAILURES.search(line):
            found.append(line)
    return found


# What a refusal line (control_storm.REFUSAL_LINE) counts by: the uid, the
# error that kept the owner from being found, or the errno of the accept.
REFUSAL_REASON = re.compile(r"(uid \d+|error \d+|errno \d+|further uids)")


def slow_ip6tables(seconds, only=None):
    """The road's preparation that makes ip6tables take that long (it runs
    three times at every session end, so that the end lasts a while); with
    `only` ("-D", say), only when that is one of its arguments."""
    sleep = "sleep %s" % seconds
    if only:
        sleep = 'case " $* " in *" %s "*) %s;; esac' % (only, sleep)
    return ("rm /etc/alternatives/ip6tables && printf '#!/bin/sh\\n%s\\n"
            "exec /usr/sbin/ip6tables-nft \"$@\"\\n' > /etc/alternatives/ip6tables && "
            "chmod 0755 /etc/alternatives/ip6tables" % sleep)


class QxsvcE2E(RoadTest):
    def road(self, **kw):
        return QxsvcRoad(BUILD, **kw)

    def assertStops(self, road, svc, sig=signal.SIGINT, user="qxuser", status=0):
        self.assertTrue(road.kill_as(user, svc, sig))
        self.assertEqual(status, svc.wait(30), "out %r err %r" % (svc.out(), svc.err()))

    def wait_out(self, svc, text, seconds, road=None, count=1):
        """Waits until the client's standard output holds text (count
        times), pinging through the tunnel meanwhile when road is given;
        False when it did not come in time or the client ended first."""
        deadline = time.monotonic() + seconds
        while svc.out().count(text) < count and time.monotonic() < deadline and svc.running():
            if road:
                road.ping(count=1, wait=1)
            else:
                time.sleep(0.05)
        return svc.out().count(text) >= count

    def wait_esp(self, svc, seconds, road, after=""):
        """Waits until the client's output, after the last `after`, says
        that the tunnel runs over ESP (an up, back or transport line),
        pinging through the tunnel meanwhile."""
        def says_esp():
            out = svc.out()
            return "over ESP" in (out[out.rfind(after):] if after else out)
        deadline = time.monotonic() + seconds
        while not says_esp() and time.monotonic() < deadline and svc.running():
            road.ping(count=1, wait=1)
        return says_esp()

    def client_up(self, road):
        """The command-line client (parameter block) with its up line out."""
        svc = road.qxsvc(["-x"], stdin=road.block())
        road.wait_tunnel(svc)
        self.assertTrue(self.wait_out(svc, "The tunnel is up", 10), svc.out())
        return svc

    def service_with_tunnel(self, road):
        """The service (no arguments) of qxuser with a user interface of
        root's whose tunnel is up."""
        svc = road.qxsvc([])
        self.assertTrue(road.wait_listening(svc), svc.err())
        ui = road.ui()
        self.assertIsNotNone(ui.open())
        ui.set_log_level(30)  # the service logs at level 0 until asked
        ui.connect(**road.connect_args())
        f = ui.wait((109, 110), 30)
        self.assertEqual(109, f.type if f else None, road.log_of("qxuser")[-3000:])
        self.assertEqual(3, road.ping(count=3, answered=True)[1])
        return svc, ui

    def answer_prompts_on_a_terminal(self, road, args, answers):
        """Runs qxsvc with args on a terminal, types each answer of
        answers ((prompt, text) pairs) once its prompt shows, and waits for
        the tunnel. Returns the run, the terminal's other end (to close
        once the run has ended) and what the terminal showed."""
        master, slave = pty.openpty()
        try:
            svc = road.qxsvc(args, tty=slave)
            os.close(slave)
            slave = -1
            shown = b""
            for prompt, typed in answers:
                deadline = time.monotonic() + 20
                while prompt not in shown and time.monotonic() < deadline:
                    if select.select([master], [], [], 0.5)[0]:
                        shown += os.read(master, 1024)
                self.assertIn(prompt, shown)
                os.write(master, typed.encode() + b"\n")
            road.wait_tunnel(svc)
            while select.select([master], [], [], 0.2)[0]:
                shown += os.read(master, 1024)
        finally:
            if slave >= 0:
                os.close(slave)
        return svc, master, shown

    # ---- the command-line client

    def test_parameter_block(self):
        with self.road() as road:
            svc = road.qxsvc(["-x"], stdin=road.block())
            road.wait_tunnel(svc)
            self.assertEqual([], road.logins())  # the block's cookie needs no sign-in
            self.assertEqual([["1", True], ["4", True]], road.front_command("upgrades"))
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertEqual("quexa intranet\n", road.fetch("http://%s/" % WEB))
            self.assertStops(road, svc, signal.SIGINT)
            self.assertIn(REASON_0, road.log_of("qxuser"))
            self.assertRegex(svc.out(), "^" + UP_LINE + DOWN_ON_REQUEST + "$")
            # A cookie the gateway never issued opens no tunnel: status 1,
            # the reason in words and where the log is.
            svc = road.qxsvc(["-x"], stdin=road.block(cookie="f" * 32))
            self.assertEqual(1, svc.wait(60))
            self.assertRegex(svc.err(), r"^qxsvc> The tunnel could not be set up \(reason \d+\)\n"
                             r"qxsvc> [^\n]+\. See the log %s/qxsvc\.log\n$"
                             % re.escape(road.log_dir("qxuser")))
            self.assertEqual("", svc.out())
            self.assertEqual([["1", True], ["4", True], ["1", False]],
                             road.front_command("upgrades"))
        self.assertRestored(road)

    def test_statistics_every_30_seconds(self):
        """(slow) The client logs the tunnel's statistics 30 seconds after
        its start and every 30 seconds after that."""
        with self.road() as road:
            svc = road.qxsvc(["-x"], stdin=road.block())
            started = time.monotonic()
            road.wait_tunnel(svc)
            self.assertEqual(5, road.ping(count=5, answered=True)[1])
            self.assertNotIn("bytes sent", road.log_of("qxuser"))
            self.assertTrue(road.wait_log("qxuser", "pkts sent = ", 40, svc))
            self.assertGreaterEqual(time.monotonic() - started, 29)
            log = road.log_of("qxuser")
            sent = re.search(r"pkts sent = (\d+), recvd = (\d+)", log)
            self.assertGreaterEqual(int(sent.group(1)), 5)
            self.assertGreaterEqual(int(sent.group(2)), 5)
            self.assertRegex(log, r"bytes sent = [1-9]\d*, recvd = [1-9]\d*")
            self.assertStops(road, svc, signal.SIGINT)
        self.assertRestored(road)

    def test_the_lines_follow_the_tunnel_and_its_transport(self):
        """Up over TLS with its address, then over ESP once the gateway
        answers the keep-alives (or up over ESP at once, when ESP ran
        already by the first statistics reply); the gateway stops answering
        ESP and the line back to TLS follows the switch within a few
        seconds, as the ESP line does; down with the reason in words."""
        with self.road(config="split_esp.conf") as road:
            svc = road.qxsvc(["-x"], stdin=road.block())
            road.wait_tunnel(svc)
            self.assertTrue(self.wait_esp(svc, ESP_LINE_SECONDS, road), svc.out())
            self.assertEqual(1, road.gateway_stats()["esp"])
            self.assertEqual("OK esp", road.gateway("esp off"))
            # Unanswered keep-alives: the client announces TLS to the
            # gateway, the moment of the switch.
            switched = None
            deadline = time.monotonic() + ESP_FALLBACK_SECONDS
            while switched is None and time.monotonic() < deadline:
                road.ping(count=1, wait=1)
                if road.gateway_stats()["modes"][-1] == 0:
                    switched = time.monotonic()
            self.assertIsNotNone(switched, road.gateway("stats"))
            self.assertTrue(self.wait_out(svc, "The tunnel now runs over TLS",
                                          POLL_SECONDS + LOAD_MARGIN), svc.out())
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertStops(road, svc, signal.SIGINT)
            self.assertRegex(svc.out(), "^" + UP_THEN_ESP + "The tunnel now runs over TLS\n"
                             + DOWN_ON_REQUEST + "$")
            self.assertEqual("", svc.err())
        self.assertRestored(road)

    def test_a_refused_configuration_names_its_refusal(self):
        """The gateway gives the client its own address for the tunnel: the
        configuration is refused (reason 4), and the screen names the
        refusal as the log does, not only "could not be applied"."""
        refusal = "the client address 198.18.10.2 is the address of the gateway"
        with self.road(config="client_gateway.conf") as road:
            svc = road.qxsvc(road.signin_args())
            status = svc.wait(60)
            self.assertNotIn(status, (None, 0))
            self.assertEqual("Connecting to %s : 443\n" % road.GATEWAY, svc.out())
            self.assertEqual(
                "qxsvc> The tunnel could not be set up (reason 4)\n"
                "qxsvc> The gateway's settings could not be applied to this machine: %s. "
                "See the log %s/qxsvc.log\n" % (refusal, road.log_dir("qxuser")), svc.err())
            self.assertIn(refusal + "; the configuration cannot be used", road.log_of("qxuser"))
        self.assertRestored(road)

    def test_an_end_on_request_is_status_0(self):
        """Ctrl-C (SIGINT), SIGQUIT and qxsvc -K end the tunnel on request:
        status 0."""
        with self.road() as road:
            for how in ("SIGINT", "SIGQUIT", "-K"):
                svc = self.client_up(road)
                if how == "-K":
                    kill = road.start_as("qxuser", [road.program, "-K"], cwd=road.bin_dir())
                    self.assertEqual(0, kill.proc.wait(30))
                else:
                    self.assertTrue(road.kill_as("qxuser", svc, getattr(signal, how)))
                self.assertEqual(0, svc.wait(30), "%s: out %r err %r" % (how, svc.out(), svc.err()))
                self.assertRegex(svc.out(), "^" + UP_LINE + DOWN_ON_REQUEST + "$", how)
                self.assertEqual("", svc.err(), how)
        self.assertRestored(road)

    def test_a_gateway_that_ends_the_session(self):
        """The gateway ends the session while the tunnel is up, or refuses
        it when the client reconnects (the session is gone, other
        settings): the client says that it reconnects, then the reason in
        words, and ends with the status of every failure after the tunnel
        was up. Other settings on the running connection: no line of a
        reconnect, and the down line does not speak of one."""
        other = os.path.join(HERE, "configs", "full_strict.conf")
        cases = (("closed", ["close 8"], DOWN_3),
                 ("other settings", ["config " + other, "drop"], LOST + DOWN_8),
                 # The client runs with `other` now: the road's own settings
                 # are other settings for it.
                 ("other settings on the running connection",
                  ["config " + os.path.join(HERE, "configs", "split.conf"), "send-config again"],
                  DOWN_8_RUNNING),
                 ("session gone", ["config " + os.path.join(HERE, "configs", "split.conf"),
                                   "upgrade-status 302", "drop"], LOST + DOWN_3))
        with self.road() as road:
            for what, commands, lines in cases:
                svc = self.client_up(road)
                for command in commands:
                    self.assertEqual("OK " + command.split()[0], road.gateway(command), what)
                self.assertEqual(FAILED_AFTER_UP, svc.wait(40), "%s: %r" % (what, svc.out()))
                self.assertRegex(svc.out(), "^" + UP_LINE + re.escape(lines) + "$", what)
                self.assertEqual("", svc.err(), what)
        self.assertRestored(road)

    def test_a_lost_connection_that_comes_back(self):
        """The gateway drops the connection while the tunnel runs over ESP:
        one line that it is being re-established, one that it is back and
        over which transport (no second up line, no switch to TLS), then
        ESP again. Each line within the product's bound for it plus a
        margin for a busy machine (ESP_LINE_SECONDS, BACK_LINE_SECONDS)."""
        with self.road(config="split_esp.conf") as road:
            svc = self.client_up(road)
            self.assertTrue(self.wait_esp(svc, ESP_LINE_SECONDS, road), svc.out())
            self.assertEqual("OK drop", road.gateway("drop"))
            back = "The connection to the gateway is back"
            self.assertTrue(self.wait_out(svc, back, BACK_LINE_SECONDS), svc.out())
            self.assertTrue(self.wait_esp(svc, ESP_LINE_SECONDS, road, after=back), svc.out())
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertStops(road, svc, signal.SIGINT)
            self.assertRegex(svc.out(), "^" + UP_THEN_ESP + re.escape(LOST) + BACK_THEN_ESP
                             + re.escape(DOWN_ON_REQUEST) + "$")
            self.assertEqual("", svc.err())
            self.assertEqual(2, road.gateway_stats()["opens"])
        self.assertRestored(road)

    def test_a_signal_while_the_session_reconnects_or_fails(self):
        """A stop signal while the session reconnects ends it on request:
        status 0. One that comes while the session already ends for a
        failure leaves that failure (the session's first reason stands):
        its down line and status 3. ip6tables is made slow, so that the
        signal surely comes while the session gives the host back."""
        with self.road(prepare=slow_ip6tables(0.3)) as road:
            svc = self.client_up(road)
            self.assertEqual("OK open-status", road.gateway("open-status hold"))
            self.assertEqual("OK drop", road.gateway("drop"))
            self.assertTrue(self.wait_out(svc, LOST, 10), svc.out())
            self.assertStops(road, svc, signal.SIGINT)
            self.assertRegex(svc.out(), "^" + UP_LINE + re.escape(LOST + DOWN_ON_REQUEST) + "$")

            self.assertEqual("OK open-status", road.gateway("open-status 0"))
            svc = self.client_up(road)
            ending = road.log_of("qxuser").count("disconnecting from vrx") + 1
            self.assertEqual("OK close", road.gateway("close 8"))
            deadline = time.monotonic() + 10
            while road.log_of("qxuser").count("disconnecting from vrx") < ending and \
                    time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(svc.running())  # still giving the host back
            self.assertStops(road, svc, signal.SIGINT, status=FAILED_AFTER_UP)
            self.assertRegex(svc.out(), "^" + UP_LINE + re.escape(DOWN_3) + "$")
            self.assertIn("Got signal 2", road.log_of("qxuser"))
        self.assertRestored(road)

    def test_a_dead_path_ends_with_the_status_of_a_failure(self):
        """(slow) The router drops everything while the tunnel is up: the
        client says that the connection is being re-established once the
        loss is noticed, and that the tunnel is down (reason 6) once the
        reconnect period is over; status 3, the host given back."""
        with self.road() as road:
            svc = self.client_up(road)
            road.run("router", ["/usr/sbin/iptables", "-I", "FORWARD", "-j", "DROP"], check=True)
            since = time.monotonic()
            road.ping(count=3, wait=1)  # data outstanding when the path died
            self.assertTrue(self.wait_out(svc, LOST, 45 - (time.monotonic() - since)),
                            svc.out())
            self.assertEqual(FAILED_AFTER_UP, svc.wait(120 - (time.monotonic() - since)),
                             svc.out())
            self.assertRegex(svc.out(), "^" + UP_LINE + re.escape(LOST + DOWN_NOT_RESTORED) + "$")
            # Every attempt's connection request went unanswered until its
            # bound: the last one timed out.
            self.assertNotRestored(road, svc, "the connection to gw.qx.test (198.18.10.2) port "
                                              "443 timed out: no answer came")
            self.assertIn("connection to gw.qx.test did not open within its budget (at most 10 s)"
                          ": the gateway did not accept the TCP connection", road.log_of("qxuser"))
        self.assertRestored(road)

    def test_a_dead_path_on_esp_moves_to_tls_first(self):
        """(slow) The router drops everything while the tunnel runs over
        ESP: the keep-alives go unanswered, so the client first moves the
        tunnel to TLS (over the same dead path) after the gateway's idle
        time and keep-alive retries, then says that the connection is being
        re-established once TCP gives up on the TLS connection, about 30 s
        after the move (the README's figures). Stopped then: the end on
        request."""
        with self.road(config="split_esp.conf") as road:
            svc = self.client_up(road)
            self.assertTrue(self.wait_esp(svc, ESP_LINE_SECONDS, road), svc.out())
            with road.dead_path():
                since = time.monotonic()
                road.ping(count=3, wait=1)  # data outstanding when the path died
                self.assertTrue(self.wait_out(svc, "The tunnel now runs over TLS",
                                              ESP_FALLBACK_SECONDS + POLL_SECONDS), svc.out())
                moved = time.monotonic() - since
                self.assertTrue(self.wait_out(svc, LOST, moved + DEAD_PATH_SECONDS + POLL_SECONDS
                                              + LOAD_MARGIN - (time.monotonic() - since)),
                                svc.out())
                lost = time.monotonic() - since
                # TCP's own bound runs from the move: not before it is over.
                self.assertGreaterEqual(lost, DEAD_PATH_SECONDS, svc.out())
                self.assertStops(road, svc, signal.SIGINT)
            self.assertRegex(svc.out(), "^" + UP_THEN_ESP + re.escape(
                "The tunnel now runs over TLS\n" + LOST + DOWN_ON_REQUEST) + "$")
            print("dead path on ESP: the move to TLS after %.1f s, the lost line after %.1f s"
                  % (moved, lost), file=sys.stderr)
        self.assertRestored(road)

    def test_a_sign_out_right_after_the_switch_to_esp(self):
        """(slow) Signed out as soon as the tunnel runs over ESP, three
        times: no switch to TLS is announced while the tunnel ends.
        ip6tables is made slow, so that each end outlasts the client's two
        seconds between two questions for the transport: a question would
        meet the session while its ESP engine is already released."""
        with self.road(config="split_esp.conf", prepare=slow_ip6tables(1)) as road:
            for attempt in range(3):
                svc = self.client_up(road)
                self.assertTrue(self.wait_esp(svc, ESP_LINE_SECONDS, road), svc.out())
                self.assertStops(road, svc, signal.SIGINT)
                self.assertRegex(svc.out(), "^" + UP_THEN_ESP + re.escape(DOWN_ON_REQUEST) + "$",
                                 "attempt %d" % attempt)
        self.assertRestored(road)

    @staticmethod
    def stand_in(road, mode, replacing=None):
        """A TLS server of the mode (tls_server.py) in the gateway's place on
        port 443, once the front (or the stand-in it replaces) has stopped;
        it ends with the road."""
        (replacing or road.front).stop()
        return Program(road.t, "gateway", mode, [
            "/usr/bin/python3", TLS_SERVER, "--mode", mode, "--host",
            road.t.addr["gateway"], "--port", "443"],
            os.path.join(road.dir, mode + ".log")).wait_ready()

    def sign_in_against_stand_in(self, road, mode, pin_it):
        """Signs in (qxsvc -h -u -p -m as qxuser) with a TLS server of the
        given mode in the gateway's place (its own certificate, pinned when
        pin_it); the client's run must end with status 1. Returns the run
        and the seconds it took."""
        stand_in = self.stand_in(road, mode)
        try:
            args = road.signin_args()
            if pin_it:
                args[-1] = stand_in.values["SHA256"]
            started = time.monotonic()
            svc = road.qxsvc(args)
            self.assertEqual(1, svc.wait(90))
            return svc, time.monotonic() - started
        finally:
            stand_in.stop()

    def test_a_gateway_that_never_finishes_the_handshake(self):
        """(slow) In the gateway's place a server that takes the connection
        and never answers the TLS handshake: after the sign-in's 30 seconds
        the client says so, instead of only "Error 2"."""
        with self.road() as road:
            svc, _ = self.sign_in_against_stand_in(road, "silent", pin_it=False)
            self.assertEqual("Connecting to %s : 443\n" % road.GATEWAY, svc.out())
            self.assertEqual(
                "qxsvc> Failed to authenticate with VRX. Error 2\n"
                "qxsvc> %s port 443 took the connection but did not finish the TLS handshake "
                "in time: it may not be a gateway, or something on the way holds the "
                "traffic. See the log %s/qxsvc.log\n" % (road.GATEWAY, road.log_dir("qxuser")),
                svc.err())
            # The log states the limit that applied: the sign-in's 30
            # seconds, not the TLS layer's own 60.
            log = road.log_of("qxuser")
            self.assertIn("SSL handshake did not end within its budget (at most 30 s)", log)
            self.assertNotIn("at most 60 s", log)
        self.assertRestored(road)

    def assertNotRestored(self, road, svc, last):
        """The cause line of a reconnect period that ran out, on standard
        error alone: as many attempts as the log counts, and what the last
        one met (last, a sentence without its capital)."""
        err = svc.err()
        m = re.match("^" + NOT_RESTORED + re.escape(last) + re.escape(
            ". See the log %s/qxsvc.log\n" % road.log_dir("qxuser")) + "$", err)
        self.assertIsNotNone(m, err)
        log = road.log_of("qxuser")
        self.assertEqual(int(m.group(1)), log.count("reconnecting attempts = "), err)
        self.assertIn("reconnect period to vrx %s expired after %s attempts"
                      % (road.GATEWAY, m.group(1)), log)

    def test_a_stalled_reconnect_attempt_gives_way_to_the_next(self):
        """The gateway drops the connection and, for 5 s, takes new
        connections but never answers their TLS handshake, then answers
        again: the first reconnect attempt runs out after its own bound
        (logged with it), the next one brings the connection back, the
        session goes on and a ping passes."""
        with self.road() as road:
            svc = self.client_up(road)
            self.assertEqual("OK", road.front.command("stall 5"))
            self.assertEqual("OK drop", road.gateway("drop"))
            self.assertTrue(self.wait_out(svc, LOST, BACK_LINE_SECONDS), svc.out())
            # The stalled attempt's bound, the next attempt and the line.
            self.assertTrue(self.wait_out(svc, BACK % "TLS", BACK_LINE_SECONDS), svc.out())
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertStops(road, svc, signal.SIGINT)
            self.assertRegex(svc.out(), "^" + UP_LINE + re.escape(
                LOST + BACK % "TLS" + DOWN_ON_REQUEST) + "$")
            self.assertEqual("", svc.err())
            log = road.log_of("qxuser")
            self.assertEqual(1, log.count("SSL handshake did not end within its budget "
                                          "(at most %d s)" % ATTEMPT_SECONDS), log[-4000:])
            self.assertIn("Reconnect success after 2 attempts", log)
        self.assertRestored(road)

    def test_a_reconnect_whose_handshake_stalls(self):
        """(slow) The connection drops and the gateway takes every new
        connection but never answers its TLS handshake: each attempt runs
        out after its own 10 s, logged so, the next one follows, and the
        reconnect period's end ends the session (status 3) with the stall
        named on the screen."""
        with self.road() as road:
            svc = self.client_up(road)
            self.assertEqual("OK", road.front.command("stall 3600"))
            self.assertEqual("OK drop", road.gateway("drop"))
            self.assertEqual(FAILED_AFTER_UP, svc.wait(PERIOD_SECONDS + LOAD_MARGIN), svc.out())
            self.assertRegex(svc.out(), "^" + UP_LINE + re.escape(LOST + DOWN_NOT_RESTORED) + "$")
            self.assertNotRestored(road, svc, STALLED_HANDSHAKE)
            log = road.log_of("qxuser")
            bounds = [int(b) for b in re.findall(
                r"SSL handshake did not end within its budget \(at most (\d+) s\)", log)]
            # One after another, each within its own bound (the last one's
            # cut to end before the period does), all before the period's
            # end.
            self.assertGreaterEqual(len(bounds), 4, log[-4000:])
            self.assertEqual(ATTEMPT_SECONDS, max(bounds))
            self.assertLess(log.rindex("SSL handshake did not end"),
                            log.index("reconnect period to vrx"))
        self.assertRestored(road)

    def test_a_changed_certificate_at_a_reconnect(self):
        """(slow) The gateway's certificate changes and the connection drops:
        each attempt meets a certificate that does not match the pin and is
        retried until the reconnect period ends; then the session ends with
        reason 9 (status 3) and the screen names the pin the gateway
        showed."""
        with self.road() as road:
            svc = self.client_up(road)
            answer = road.front.command("certificate new")
            self.assertRegex(answer, "^OK [0-9a-f]{64}$")
            shown = answer[3:]
            self.assertEqual("OK drop", road.gateway("drop"))
            self.assertEqual(FAILED_AFTER_UP, svc.wait(PERIOD_SECONDS + LOAD_MARGIN), svc.out())
            self.assertRegex(svc.out(), "^" + UP_LINE + re.escape(LOST + DOWN_9) + "$")
            # The pin came with the parameter block (-x).
            self.assertNotRestored(road, svc, (
                "the certificate of gw.qx.test port 443 does not match the pin of the parameter "
                "block (-x); the certificate it showed has the SHA-256 pin %s, compare it with "
                "the pin your administrator gave" % shown))
            self.assertIn("disconnected from vrx gw.qx.test with reason 9", road.log_of("qxuser"))
        self.assertRestored(road)

    def test_a_refused_port_at_a_reconnect(self):
        """(slow) Signed in, the tunnel up, and then nothing listens on the
        gateway's port any more: every attempt is refused, retried every
        2 s, and the reconnect period's end ends the session (reason 6,
        status 3) with the refusal and the address named."""
        with self.road() as road:
            svc = road.qxsvc(road.signin_args())
            road.wait_tunnel(svc)
            self.assertTrue(self.wait_out(svc, "The tunnel is up", 10), svc.out())
            road.front.stop()
            self.assertEqual(FAILED_AFTER_UP, svc.wait(PERIOD_SECONDS + LOAD_MARGIN), svc.out())
            self.assertRegex(svc.out(), "^Connecting to gw.qx.test : 443\n" + UP_LINE +
                             re.escape(LOST + DOWN_NOT_RESTORED) + "$")
            self.assertNotRestored(road, svc, "the connection to gw.qx.test (198.18.10.2) port "
                                              "443 was refused: nothing listens there")
            self.assertIn("disconnected from vrx gw.qx.test with reason 6", road.log_of("qxuser"))
        self.assertRestored(road)

    def test_a_gateway_that_never_answers_the_sign_in(self):
        """(slow) In the gateway's place a TLS server with its own
        certificate (pinned) that completes the handshake, reads the sign-in
        request and never answers: after 30 seconds the client says that
        the gateway did not answer in time, not that the connection broke
        off."""
        with self.road() as road:
            svc, seconds = self.sign_in_against_stand_in(road, "respond", pin_it=True)
            self.assertGreater(seconds, 29)
            self.assertEqual("Connecting to %s : 443\n" % road.GATEWAY, svc.out())
            self.assertEqual(
                "qxsvc> Failed to authenticate with VRX. Error 8\n"
                "qxsvc> %s port 443 did not answer within 30 s: the request was sent and no "
                "answer came. See the log %s/qxsvc.log\n" % (road.GATEWAY, road.log_dir("qxuser")),
                svc.err())
            log = road.log_of("qxuser")
            self.assertIn("failed to get HTTP response headers", log)
            self.assertNotIn("SSL handshake did not end", log)
        self.assertRestored(road)

    def test_sign_in_with_certificate_file_and_prompt(self):
        with self.road() as road:
            # Wrong password: status 1, nothing changed.
            svc = road.qxsvc(["-h", road.GATEWAY, "-u", SIGNIN_USER, "-p", "wrong", "-m",
                              road.pin("MD5")])
            self.assertEqual(1, svc.wait(60))
            self.assertEqual("Connecting to %s : 443\n" % road.GATEWAY, svc.out())
            self.assertEqual("qxsvc> Failed to authenticate with VRX. Error 104\n"
                             "qxsvc> The gateway refused the user name, password or realm "
                             "(sign-in code 104). See the log %s/qxsvc.log\n"
                             % road.log_dir("qxuser"), svc.err())
            self.assertEqual([], road.front_command("upgrades"))

            # The password typed at the prompt on a terminal, the pin from
            # the certificate file.
            logged_before = len(road.log_of("qxuser"))
            svc, master, shown = self.answer_prompts_on_a_terminal(
                road, ["-h", road.GATEWAY, "-u", SIGNIN_USER, "-r", "Users", "-f",
                       road.certificate_for("qxuser"), "-L", "4"],
                [(b"Password: ", SIGNIN_PASSWORD)])
            self.assertNotIn(SIGNIN_PASSWORD.encode(), shown)
            login = road.logins()[-1]
            self.assertIn(["password", SIGNIN_PASSWORD], login["form"])
            self.assertIn(["realm", "Users"], login["form"])
            sessions = road.front_command("sessions")
            self.assertEqual(2, len(sessions))  # road.dsid and the one issued now
            self.assertEqual([["1", True], ["4", True]], road.front_command("upgrades"))
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertEqual(INTRANET, road.lookup("web"))
            self.assertStops(road, svc, signal.SIGTERM)
            os.close(master)
            log = road.log_of("qxuser")
            self.assertIn(REASON_0, log)
            self.assertNotIn(SIGNIN_PASSWORD, log)
            for dsid in sessions:
                self.assertNotIn(dsid, log)
            # The certificate file's pin is its SHA-256 (the MD5 pin of the
            # run before logs that it is not).
            self.assertIn("Cert hash is not SHA256. len=32", log[:logged_before])
            self.assertNotIn("Cert hash is not SHA256", log[logged_before:])
        self.assertRestored(road)

    def test_a_signal_before_the_open_reply(self):
        """SIGINT while the gateway holds its answer to the login: the
        client ends at once, before it asks for any tunnel, and says that
        it was stopped."""
        with self.road(front_settings={"stall": "20"}) as road:
            svc = road.qxsvc(road.signin_args())
            deadline = time.monotonic() + 10
            while not road.logins() and time.monotonic() < deadline:
                time.sleep(0.05)
            stopped_at = time.monotonic()
            self.assertStops(road, svc, signal.SIGINT)
            self.assertLess(time.monotonic() - stopped_at, 3)  # 1 s, and a loaded machine's margin
            self.assertEqual(1, len(road.logins()))
            self.assertEqual([], road.front_command("upgrades"))
            self.assertNotIn("received onConnect", road.log_of("qxuser"))
            self.assertEqual("Connecting to %s : 443\nStopped before the tunnel was up\n"
                             % road.GATEWAY, svc.out())
            self.assertEqual("", svc.err())
        self.assertRestored(road)

    def test_proxy_options_through_squid(self):
        kw = dict(variant="proxy", proxy_user="pxuser", proxy_password="pxpass")
        with self.road(**kw) as road:
            # By address: the proxy resolves no test names. The port as
            # typed, with its leading zero; or none (-y alone): then the
            # check, the sign-in and the tunnel all go to the proxy's port
            # 80 (this network reaches the gateway only through the proxy).
            gw, proxy = road.t.addr["gateway"], road.t.addr["router"]
            for logins, port_args, port in ((1, ["-z", "03128"], "3128"), (2, [], "80")):
                tunnels = road.tunnels()
                svc = road.qxsvc(["-h", gw, "-u", SIGNIN_USER, "-p", SIGNIN_PASSWORD, "-m",
                                  road.pin(), "-y", proxy] + port_args +
                                 ["-s", "pxuser", "-a", "pxpass"])
                road.wait_tunnel(svc, after=tunnels)
                # The up line may still be on its way (it follows the first
                # statistics reply).
                self.assertRegex(svc.out(), "^Connecting to %s : %s\n(%s)?$"
                                 % (re.escape(proxy), port, UP_LINE))
                self.assertEqual(logins, len(road.logins()))
                self.assertIn("%s dev c0" % proxy, road.routes())
                self.assertEqual(3, road.ping(count=3, answered=True)[1])
                self.assertStops(road, svc, signal.SIGQUIT)
                self.assertIn("Using proxy %s:%s to connect to the VRX"
                              % (proxy, port_args[-1] if port_args else port),
                              road.log_of("qxuser"))
            self.assertNotIn("pxpass", road.log_of("qxuser"))
            # Options the program refuses: status 2 and the usage, no
            # prompt, nothing sent to the proxy or the gateway.
            for extra, complaint in (
                    (["stray"], "unexpected argument 'stray': neither an option nor an "
                                "option's value"),
                    (["-s", "pxuser"], "The proxy option -s needs -y"),
                    (["-U", "not a url"], "Invalid sign-in URL given with -U")):
                svc = road.qxsvc(["-h", gw, "-u", SIGNIN_USER, "-m", road.pin()] + extra)
                self.assertEqual(2, svc.wait(30))
                self.assertIn(complaint, svc.out() + svc.err())
                self.assertIn("Usage examples:", svc.out())
                self.assertNotIn("Password:", svc.out())
            self.assertEqual(2, len(road.logins()))
            # Without the proxy's credentials the sign-in fails: status 1.
            svc = road.qxsvc(["-h", gw, "-u", SIGNIN_USER, "-p", SIGNIN_PASSWORD, "-m",
                              road.pin(), "-y", proxy, "-z", "3128"])
            self.assertEqual(1, svc.wait(60))
            self.assertIn("Incomplete proxy information", svc.err())
        self.assertRestored(road)

    def test_proxy_password_asked_for(self):
        """-s without -a: the proxy password is asked for after the user's
        (on the terminal, or the next line of standard input, also after
        the -x block) and squid, which checks it, lets the tunnel through."""
        kw = dict(variant="proxy", proxy_user="pxuser", proxy_password="pxpass")
        with self.road(**kw) as road:
            gw, proxy = road.t.addr["gateway"], road.t.addr["router"]
            via_proxy = ["-y", proxy, "-z", "3128", "-s", "pxuser"]
            sign_in = ["-h", gw, "-u", SIGNIN_USER, "-m", road.pin()] + via_proxy
            asked = "Password: \nProxy password: \n"
            # Typed on a terminal, without echo.
            svc, master, shown = self.answer_prompts_on_a_terminal(
                road, sign_in, [(b"Password: ", SIGNIN_PASSWORD), (b"Proxy password: ", "pxpass")])
            self.assertTrue(shown.startswith(b"Password: \r\nProxy password: \r\nConnecting"),
                            shown)
            self.assertNotIn(b"pxpass", shown)
            self.assertNotIn(SIGNIN_PASSWORD.encode(), shown)
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertStops(road, svc, signal.SIGQUIT)
            os.close(master)
            # The lines of standard input: the user's password, then the
            # proxy's; with -x the proxy's follows the block.
            block = "cookie\nDSID=%s\nvrxhost\n%s\ncert_md5\n%s\n" % (road.dsid, gw, road.pin())
            for args, lines, out in ((sign_in, SIGNIN_PASSWORD + "\npxpass\n", asked),
                                     (["-x"] + via_proxy, block + "pxpass\n",
                                      "Proxy password: \n")):
                tunnels = road.tunnels()
                svc = road.qxsvc(args, stdin=lines)
                road.wait_tunnel(svc, after=tunnels)
                self.assertEqual(tunnels + 1, road.tunnels())
                self.assertTrue(svc.out().startswith(out), svc.out())
                self.assertEqual(3, road.ping(count=3, answered=True)[1])
                self.assertStops(road, svc, signal.SIGQUIT)
            # A wrong line, or an empty one (an empty password, which is not
            # sent): squid refuses, the sign-in fails.
            for line in ("wrong\n", "\n"):
                svc = road.qxsvc(sign_in, stdin=SIGNIN_PASSWORD + "\n" + line)
                self.assertEqual(1, svc.wait(60))
                self.assertEqual(asked + "Connecting to %s : 3128\n" % proxy, svc.out())
                self.assertIn("Incomplete proxy information", svc.err())
            self.assertEqual(2, len(road.logins()))  # the block's cookie needs none
            log = road.log_of("qxuser")
            self.assertNotIn("pxpass", log)
            self.assertNotIn(SIGNIN_PASSWORD, log)
        self.assertRestored(road)

    def test_rules_by_socket_owner_hold_for_its_connections(self):
        """A rule of the client's firewall lets only qxuser's sockets reach
        the gateway: qxuser's qxsvc signs in, brings the tunnel up over TLS
        and moves it to ESP (its UDP socket is qxuser's too, and so is the
        raw socket that carries packets whose TOS byte the gateway asked to
        copy); qxother's qxsvc cannot reach the gateway, as qxother's own
        programs cannot."""
        only_qxuser = ("/usr/sbin/iptables -A OUTPUT -d %s -m owner ! --uid-owner %d -j REJECT "
                       "--reject-with icmp-admin-prohibited"
                       % (qxnetns.GATEWAY_ADDR, USERS["qxuser"]))
        with self.road(config="split_esp_tos.conf", prepare=only_qxuser) as road:
            svc = road.qxsvc(road.signin_args())
            road.wait_tunnel(svc)
            self.assertEqual(1, len(road.logins()))
            self.assertTrue(self.wait_esp(svc, ESP_LINE_SECONDS, road), svc.out())
            self.assertEqual(1, road.gateway_stats()["esp"])
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            # A TOS byte: the raw socket sends these.
            r = road.run("client", ["ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", "-Q", "0x10",
                                    "-w", str(int(3 + LOAD_MARGIN)), INTRANET],
                         timeout=20 + LOAD_MARGIN)
            self.assertIn(" 3 received", r.stdout, r.stdout + r.stderr)
            self.assertEqual(1, road.gateway_stats()["esp"])
            self.assertStops(road, svc, signal.SIGINT)
            other = road.qxsvc(road.signin_args(), user="qxother")
            self.assertEqual(1, other.wait(30), other.err())
            self.assertEqual("Connecting to %s : 443\nUnable to connect to %s\n"
                             % (road.GATEWAY, road.GATEWAY), other.out())
            self.assertIn("port 443", other.err())
            self.assertEqual(1, len(road.logins()))
        self.assertRestored(road)

    def test_a_hostile_caller(self):
        """PATH with fake ps, killall, zip and sh first, standard output
        closed, umask 000, a file-size limit of one block: none of it
        reaches what root does."""
        trap = "/run/qx-trap"
        tools = ("ps", "killall", "zip", "sh", "ip", "ifconfig", "route")
        prepare = "chmod 0644 /etc/resolv.conf /etc/hosts && mkdir -m 0755 %s && " % trap + \
            " && ".join("printf '#!/bin/sh\\n: >%s/ran.%s\\n' > %s/%s && chmod 0755 %s/%s"
                        % (trap, t, trap, t, trap, t) for t in tools)
        with self.road(prepare=prepare) as road:
            svc = road.qxsvc(road.signin_args(), env=["PATH=%s:/usr/bin:/bin" % trap,
                                                      "HOME=/root", "IFS=x"],
                             shell="umask 000\nulimit -S -f 1", redirects="1>&-")
            road.wait_tunnel(svc)
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            for path in ("/etc/resolv.conf", "/etc/hosts"):
                st = road.run("client", ["stat", "-c", "%a %u", path]).stdout.split()
                self.assertEqual(["644", "0"], st, path)
            resolv = road.file("/etc/resolv.conf")
            self.assertIn("nameserver 10.77.1.10\n", resolv)
            self.assertIn("search intra.test", resolv)
            self.assertNotIn("Connecting", resolv)
            self.assertNotIn("Connecting", road.file("/etc/hosts"))
            fd1 = os.readlink("/proc/%d/fd/1" % svc.pid())
            self.assertEqual("/dev/null", fd1)
            self.assertStops(road, svc, signal.SIGTERM)
            ran = [n for n in road.run("client", ["ls", trap]).stdout.split() if "ran." in n]
            self.assertEqual([], ran)
        self.assertRestored(road)

    def test_a_foreign_listener_on_the_control_port(self):
        """Another user listens on the control port first: the client (with
        sign-in options, and with the parameter block) and the service end
        at once with the line that says so, before anything went to the
        gateway (no check, no sign-in, no tunnel request)."""
        with self.road() as road:
            got = os.path.join(road.home("qxother"), "got")
            listener = road.popen_as("qxother", ["/usr/bin/python3", "-c", FOREIGN_LISTENER, got],
                                     stdout=subprocess.PIPE)
            try:
                self.assertEqual(b"up\n", read_line(listener.stdout, LOAD_MARGIN,
                                                     "the foreign listener's \"up\""))
                # The sign-in options, the block, then the service.
                for args, stdin in ((road.signin_args(), None), (["-x"], road.block()),
                                    ([], None)):
                    svc = road.qxsvc(args, stdin=stdin)
                    self.assertEqual(1, svc.wait(30), args)
                    self.assertEqual("qxsvc> Cannot listen on 127.0.0.1:4242\n", svc.err(), args)
                    self.assertEqual("", svc.out(), args)
                self.assertEqual([], road.signin_records())
                time.sleep(0.5)
                self.assertFalse(os.path.exists(got))  # it received nothing
                # (It would have: a client's bytes reach it.)
                road.run_as("qxuser", ["/usr/bin/python3", "-c",
                                       "import socket; socket.create_connection("
                                       "('127.0.0.1', 4242)).sendall(b'hello')"])
                deadline = time.monotonic() + 5
                while not os.path.exists(got) and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)
                with open(got, "rb") as f:
                    self.assertEqual(b"conn\nhello", f.read())
                self.assertEqual([], road.front_command("upgrades"))
            finally:
                kill_process(listener, "the foreign listener")
        self.assertRestored(road)

    def test_a_bound_socket_or_a_connection_from_the_control_port(self):
        """Another user's socket that only holds the control port (bound
        without listening, or connected out from it) keeps the client and
        the service from listening as a listener does when it was bound
        without SO_REUSEADDR, although `ss -ltn` lists nothing there (`ss
        -tan` shows the connection); with SO_REUSEADDR the service listens
        beside it."""
        with self.road() as road:
            for how, reuse, keeps_out in (("bound", "plain", True),
                                          ("connected_from", "plain", True),
                                          ("bound", "reuse", False),
                                          ("connected_from", "reuse", False)):
                case = (how, reuse)
                holder = road.popen_as("qxother", ["/usr/bin/python3", "-c", PORT_HOLDER,
                                                   how, reuse], stdout=subprocess.PIPE)
                try:
                    self.assertEqual(b"up\n", read_line(holder.stdout, LOAD_MARGIN,
                                                         "the port holder's \"up\""), case)
                    listening = road.run_input(["ss", "-Hltn", "sport = :4242"]).stdout
                    self.assertEqual("", listening, case)
                    held = road.run_input(["ss", "-Htan", "sport = :4242"]).stdout
                    self.assertEqual(how == "connected_from", "ESTAB" in held, (case, held))
                    if keeps_out:
                        for args in (road.signin_args(), []):
                            svc = road.qxsvc(args)
                            self.assertEqual(1, svc.wait(30), (case, args))
                            self.assertEqual("qxsvc> Cannot listen on 127.0.0.1:4242\n",
                                             svc.err(), (case, args))
                    else:
                        svc = road.qxsvc([])
                        self.assertTrue(road.wait_listening(svc), (case, svc.err()))
                        self.assertStops(road, svc, signal.SIGTERM)
                finally:
                    kill_process(holder, "the port holder")
            self.assertEqual([], road.signin_records())
        self.assertRestored(road)

    def test_a_password_line_past_its_limit(self):
        """A password longer than the 1024 bytes a line of standard input
        may hold: refused with a line that says so, before anything goes to
        the gateway, never sent cut short; the same password with -p signs
        in."""
        password = "p" * 1500
        with self.road(front_settings={"password": password}) as road:
            args = ["-h", road.GATEWAY, "-u", SIGNIN_USER, "-m", road.pin()]
            svc = road.qxsvc(args, stdin=password + "\n")
            self.assertEqual(1, svc.wait(60))
            self.assertEqual("Password: \n", svc.out())
            self.assertEqual("qxsvc> The password is longer than 1024 bytes, the most a line of "
                             "the prompt or of standard input may hold; it was not used\n",
                             svc.err())
            self.assertEqual([], road.signin_records())
            svc = road.qxsvc(args + ["-p", password])
            road.wait_tunnel(svc)
            self.assertIn(["password", password], road.logins()[-1]["form"])
            self.assertStops(road, svc, signal.SIGTERM)
            self.assertNotIn(password, road.log_of("qxuser"))
        self.assertRestored(road)

    def test_a_second_instance(self):
        with self.road() as road:
            first = road.qxsvc(["-x"], stdin=road.block())
            road.wait_tunnel(first)
            resolv, hosts = road.file("/etc/resolv.conf"), road.file("/etc/hosts")
            for args, user in ((road.signin_args(), "qxuser"), ([], "qxother"),
                               (["-x"], "root")):
                svc = road.qxsvc(args, user=user, stdin=road.block() if args == ["-x"] else None)
                self.assertEqual(1, svc.wait(30), svc.err())
                self.assertEqual("qxsvc> Another qxsvc is running\n", svc.err())
            self.assertEqual((resolv, hosts), (road.file("/etc/resolv.conf"),
                                               road.file("/etc/hosts")))
            self.assertEqual(1, len(road.run("client", ["ls", "/etc"]).stdout.split(
                "crvn-qx-resolv.conf")) - 1)
            self.assertEqual([], road.logins())  # the second one never signed in
            self.assertTrue(first.running())
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertStops(road, first, signal.SIGINT)
        self.assertRestored(road)

    # ---- the service

    def test_start_gives_back_what_an_earlier_run_left(self):
        leftovers = ("cp -p /etc/resolv.conf /etc/crvn-qx-resolv.conf && "
                     "echo 'nameserver 10.9.9.9' > /etc/resolv.conf")
        with self.road() as road:
            road.t.sh("client", leftovers)
            for chain in ("INPUT", "INPUT", "OUTPUT"):
                road.run("client", ["ip6tables", "-I", chain, "1", "-j", "DROP", "-m",
                                    "comment", "--comment", "qx_client"], check=True)
            # What that run's firewall noted as created: the table and chains
            # those rules brought.
            road.t.sh("client", "mkdir -p -m 0700 /run/quexa && printf 'table\\nINPUT\\n"
                      "OUTPUT\\nFORWARD\\n' > /run/quexa/ip6tables.created")
            svc = road.qxsvc([])
            self.assertTrue(road.wait_listening(svc), svc.err())
            self.assertNotIn("qx_client", road.run("client", ["ip6tables-save"]).stdout)
            self.assertNotIn("10.9.9.9", road.file("/etc/resolv.conf"))
            self.assertStops(road, svc, signal.SIGTERM)
        self.assertRestored(road)

    def killed_while_up_then_signed_in_again(self, config, left_behind, rules_left=0):
        """SIGKILL of the command-line client while its tunnel is up leaves
        routes behind (left_behind: lines of `ip route`); the next start
        gives them back before it signs in, and its own sign-out gives back
        its own session: the host ends as it was before the first one."""
        with self.road(config=config) as road:
            self.kill_while_up(road)
            routes = road.routes()
            for line in left_behind:
                self.assertIn(line, routes)
            rules = road.run("client", ["ip6tables-save", "-t", "filter"]).stdout
            self.assertEqual(rules_left, rules.count("qx_client"))
            self.sign_in_again_and_out(road)
            self.assertNotIn("already exists", road.log_of("qxuser"))
        self.assertRestored(road)

    def kill_while_up(self, road):
        """Signs in, and SIGKILLs qxsvc once its tunnel carries traffic."""
        svc = road.qxsvc(road.signin_args())
        road.wait_tunnel(svc)
        self.assertEqual(3, road.ping(count=3, answered=True)[1])
        os.kill(svc.pid(), signal.SIGKILL)
        self.assertIsNotNone(svc.wait(30))

    def sign_in_again_and_out(self, road):
        """After kill_while_up: the next start gives back what it finds,
        brings up its own tunnel and signs out; returns its log."""
        # The same log goes on: the second tunnel is the second connect.
        svc = road.qxsvc(road.signin_args())
        deadline = time.monotonic() + 30
        while road.log_of("qxuser").count("received onConnect") < 2 and svc.running() \
                and time.monotonic() < deadline:
            time.sleep(0.1)
        log = road.log_of("qxuser")
        self.assertEqual(2, log.count("received onConnect"), log[-4000:])
        self.assertIn("route changes left by an earlier session", log)
        self.assertEqual(3, road.ping(count=3, answered=True)[1])
        self.assertStops(road, svc, signal.SIGQUIT)
        return log

    def test_killed_while_up_normal_mode(self):
        gw = "198.18.10.2 via 198.18.7.254 dev c0"
        self.killed_while_up_then_signed_in_again("split.conf", [gw, "10.77.9.0/24 via"])

    def test_killed_while_up_strict_mode(self):
        self.killed_while_up_then_signed_in_again(
            "full_strict.conf", ["198.18.10.2 via 198.18.7.254 dev c0",
                                 "default via 198.18.7.254 dev c0 metric 10"], rules_left=3)

    def test_a_service_start_after_a_kill_logs_what_it_gave_back(self):
        """SIGKILL of the command-line client while its strict full tunnel
        is up; the service's start (no arguments, no user interface to set
        a level: only the lines written at every level) gives back the
        resolver and hosts files, the routes and the firewall rules, and its
        log names each, and nothing that needed no doing."""
        with self.road(config="full_strict.conf") as road:
            self.kill_while_up(road)
            before = len(road.log_of("qxuser"))
            svc = road.qxsvc([])
            self.assertTrue(road.wait_listening(svc), svc.err())
            self.assertStops(road, svc, signal.SIGTERM)
            log = road.log_of("qxuser")[before:]
            # Each once: the restore at the service's end found nothing
            # left, and says nothing.
            for line in ("restored /etc/resolv.conf from /etc/crvn-qx-resolv.conf",
                         "restored /etc/hosts from /etc/crvn-qx-hosts.bak",
                         "route journal: deleted added dst=198.18.10.2/32 gw=198.18.7.254 ",
                         "route journal: restored moved dst=0.0.0.0/0 gw=198.18.7.254 ",
                         "removed 3 leftover IPv6 firewall rules",
                         "deleted table ip6 filter, which the firewall created"):
                self.assertEqual(1, log.count(line), line + "\n" + log)
            self.assertRegex(log, r"undid \d+ of \d+ route changes left by an earlier session")
            # No line of the ordinary levels: neither what needed nothing
            # (the routes that went with the tunnel device) nor the steps.
            for quiet in ("restoring DNS settings", "is gone", "no longer there"):
                self.assertNotIn(quiet, log)
            # They carry the word of what they are, not of an emergency.
            self.assertIn("sysdeps.info restored /etc/resolv.conf", log)
            self.assertIn("rmon.info route journal: deleted", log)
            self.assertNotIn(".panic ", log)
        self.assertRestored(road)

    def test_killed_then_routes_replaced(self):
        """SIGKILL while the tunnel is up, then the gateway's host route and
        the exclude route are replaced by routes of another protocol (same
        destination, gateway, metric and device): the next start leaves
        both, logs what changed, and gives back everything else."""
        replaced = ["198.18.10.2 via 198.18.7.254 dev c0 proto static metric 1",
                    "10.77.9.0/24 via 198.18.7.254 dev c0 proto static metric 1"]
        with self.road() as road:
            self.kill_while_up(road)
            routes = road.routes()
            for route in replaced:
                self.assertIn(route.replace(" proto static", ""), routes)
                road.run("client", ["ip", "route", "replace"] + route.split(), check=True)
            log = self.sign_in_again_and_out(road)
            for dst in ("198.18.10.2/32", "10.77.9.0/24"):
                self.assertRegex(log, r"route journal: added dst=%s gw=198\.18\.7\.254 .*proto=3 .* "
                                      r"was changed meanwhile \(now proto=4\); left alone"
                                 % re.escape(dst))
            # Undone: the next hop's host route, as it was added. The
            # tunnel's route went with the tunnel device.
            self.assertIn("undid 1 of 4 route changes left by an earlier session", log)
            routes = road.routes()
            for route in replaced:
                self.assertIn(route, routes)
        self.assertEqual(sorted("routes4: + " + r for r in replaced),
                         sorted(d.strip() for d in road.host_diff if "routes4: + " in d))
        self.assertRestored(road, allowed=replaced)

    def test_peer_check_on_the_control_port(self):
        probe = ("import socket,struct,sys\n"
                 "s=socket.create_connection(('127.0.0.1',4242),10); s.settimeout(10)\n"
                 "s.sendall(bytes.fromhex(sys.argv[1]))\n"
                 "try:\n"
                 "    d=s.recv(65536)\n"
                 "except ConnectionResetError:\n"
                 "    d=b''\n"
                 "print('reply' if d else 'closed')\n")
        frame = encode_frame(OPEN, 7, 0).hex()
        with self.road() as road:
            svc = road.qxsvc([])
            self.assertTrue(road.wait_listening(svc), svc.err())
            ui = road.ui()  # root's
            self.assertIsNotNone(ui.open())
            ui.set_log_level(30)
            ui.close_socket()
            time.sleep(0.3)
            # One client at a time: a probe may find the last one's
            # connection not yet released, so each is tried a few times.
            def probe_as(user, until):
                r = None
                for _ in range(20):
                    r = road.run_as(user, ["/usr/bin/python3", "-c", probe, frame])
                    if until(r.stdout):
                        break
                    time.sleep(0.25)
                return r.stdout, r.stderr

            out, err = probe_as("qxuser", lambda o: o == "reply\n")
            self.assertEqual("reply\n", out, err)
            # Another user is closed at once, for being another user.
            refused = "refusing an IPC client of uid 54322"
            out, err = probe_as("qxother", lambda o: refused in road.log_of("qxuser"))
            self.assertEqual("closed\n", out, err)
            self.assertIn(refused, road.log_of("qxuser"))
            self.assertStops(road, svc, signal.SIGTERM)
        self.assertRestored(road)

    def test_another_user_storms_the_control_port(self):
        """(slow) Another user keeps 40 x 200 connects to the control port
        in flight for 30 s (each one that completes closed and replaced).
        The product's own clients get through: the Java library's connect
        (its bounded attempts, made afresh for up to 10 s), trying every
        0.5 s, is served every time; the service's memory and descriptors
        stay flat and its log gains a line or so per kind of refusal. Then,
        in a storm again, the command-line client brings its tunnel up,
        passes a ping and ends at SIGTERM. How promptly a plain client is
        served is a figure of bench/control_storm_bench.py: the kernel
        resends a dropped connection request only after a second or more,
        and on a loaded machine more are dropped, so no row asserts it."""
        with self.road() as road:
            svc = road.qxsvc([], env=[control_storm.NO_QUARANTINE])
            self.assertTrue(road.wait_listening(svc), svc.err())
            # Refusals are logged from level 10 on.
            control_storm.set_log_level(road, 10)
            logged = len(road.log_of("qxuser"))
            before = control_storm.usage(svc.pid())
            storm = control_storm.Storm(road, 32)
            tries = control_storm.LibraryTries(road, 30)
            samples = []
            while tries.running():
                samples.append(control_storm.usage(svc.pid()))
                time.sleep(0.5)
            owner = tries.result()
            hit = storm.result()
            during = road.log_of("qxuser")[logged:]
            self.assertStops(road, svc, signal.SIGTERM)
            print("\nstorm: %(connected)d connects completed, %(failed)d failed; " % hit +
                  "the library's connect: %(served)d of %(tries)d tries served, "
                  "%(within2s)d within 2 s, the slowest in %(slowest).3f s" % owner,
                  file=sys.stderr)

            # A try that is not served within the library's 10 s of connect
            # attempts (or whose open reply does not come) is a start that
            # would fail: none may.
            self.assertGreaterEqual(owner["tries"], 10, owner["text"])
            self.assertEqual(owner["tries"], owner["served"], owner["text"])
            # The storm did storm (tens of thousands a second on a quiet
            # machine; far fewer on a loaded one).
            self.assertGreater(hit["connected"], 2000, hit)
            # Flat while the service refuses hundreds of thousands of
            # clients: besides the owner lookups' socket, the owner's
            # client and a command's pipes while a session ends; the
            # resident memory after the first seconds (pools and the first
            # sessions) grows by less than 1 MiB.
            self.assertLessEqual(max(fds for _, fds in samples), before[1] + 4, samples)
            rss = [kib for kib, _ in samples]
            self.assertLessEqual(max(rss[10:]) - rss[10], 1024, samples)
            # The log: the first refusal of each kind (the uid, a client
            # gone before it was taken, a failed accept) in full, the
            # others only counted; the counts come when the service ends.
            lines = control_storm.transport_lines(during)
            self.assertLessEqual(len(lines), 4, "\n".join(lines))
            after = control_storm.transport_lines(road.log_of("qxuser")[logged:])
            self.assertLessEqual(len(after), 8, "\n".join(after))
            for line in after:
                self.assertRegex(line, control_storm.REFUSAL_LINE)
            self.assertIn("refusing an IPC client of uid 54322", "\n".join(lines))

            storm = control_storm.Storm(road, 30)
            svc = road.qxsvc(road.signin_args())
            road.wait_tunnel(svc)
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertStops(road, svc, signal.SIGTERM)
            storm.proc.terminate()
            storm.proc.wait(30)
            self.assertRegex(svc.out(), UP_LINE + DOWN_ON_REQUEST + "$")
            self.assertEqual("", svc.err())
        self.assertRestored(road)

    def flood_at_level_5(self, road, svc):
        """10 processes of qxother's connect, write an open request and
        reset, for 10 s, while svc logs at level 5. What the flood added to
        the owner's log: refusals only, at most two lines per reason (the
        first, and a count once its minute is over), and no trace line of
        the loop for the listener; the owner's own lines go on as in the 5 s
        before. Nothing rotated."""
        start = len(road.log_of("qxuser"))
        time.sleep(5)
        log = road.log_of("qxuser")
        quiet, logged = log[start:].splitlines(), len(log)
        flood = control_storm.Storm(road, 10, processes=10, in_flight=1,
                                    write=encode_frame(OPEN, 7, 0), reset=True)
        hit = flood.result()
        during = road.log_of("qxuser")[logged:].splitlines()
        self.assertTrue(svc.running(), svc.err())
        self.assertGreater(hit["connected"], 1000, hit)
        self.assertFalse(os.path.exists(os.path.join(road.log_dir("qxuser"), "qxsvc.old")))
        text = "\n".join(during[:200])
        refusals = [line for line in during if control_storm.REFUSAL_LINE.search(line)]
        reasons = {}
        for line in refusals:
            key = REFUSAL_REASON.search(line).group(1)
            reasons[key] = reasons.get(key, 0) + 1
        self.assertTrue(refusals, text)
        self.assertLessEqual(max(reasons.values()), 2, "\n".join(refusals))
        # The loop's trace: no line for the listener, and a pass writes
        # both its lines or none (a pass that only called the listener
        # writes none; the last may be between its two).
        trace = [line for line in during if " dsio." in line]
        self.assertEqual([], [line for line in trace if " IpcAcceptor" in line], text)
        waiting = sum("poll waiting for" in line for line in trace)
        got = sum("poll got return value of" in line for line in trace)
        self.assertLessEqual(abs(waiting - got), 1, text)
        # The owner's own lines: those of 10 s, twice those of the 5 s
        # before, and as much again for a busy machine's unevenness.
        self.assertLessEqual(len(during) - len(refusals), 4 * len(quiet) + 20, text)

    def test_another_users_flood_with_the_service_at_log_level_5(self):
        with self.road() as road:
            svc = road.qxsvc([])
            self.assertTrue(road.wait_listening(svc), svc.err())
            control_storm.set_log_level(road, 50, user="qxuser")
            self.flood_at_level_5(road, svc)
            self.assertStops(road, svc, signal.SIGTERM)
        self.assertRestored(road)

    def test_refusals_before_a_user_interface_sets_the_level(self):
        """The service started without arguments logs at level 0 until a
        user interface sets a level: another user's refused connections
        write no line then; once the level is set, a refusal is written."""
        with self.road() as road:
            svc = road.qxsvc([])
            self.assertTrue(road.wait_listening(svc), svc.err())
            self.refused_connections(road, as_user("qxother"), 13)
            self.assertNotIn("refus", road.log_of("qxuser"))
            control_storm.set_log_level(road, 30, user="qxuser")
            # A uid of its own, whose first refusal of the minute is
            # written in full (qxother's count only toward its minute's
            # count line).
            third = ["/usr/bin/setpriv", "--reuid=54329", "--regid=54329", "--clear-groups", "--"]
            self.refused_connections(road, third, 1)
            self.assertTrue(road.wait_log("qxuser", "refusing an IPC client of uid 54329",
                                          LOAD_MARGIN, svc), road.log_of("qxuser"))
            self.assertNotIn("of uid %d" % USERS["qxother"], road.log_of("qxuser"))
            self.assertStops(road, svc, signal.SIGTERM)
        self.assertRestored(road)

    def refused_connections(self, road, prefix, count):
        """`count` connections to the control port made one after another
        by the program run with `prefix`, each writing a byte and waiting
        until the service closes it."""
        # From "/": the checkout may lie where the other user cannot look
        # (/root), and Python looks in its working directory first.
        r = road.run_input(prefix + ["/usr/bin/python3", "-c", REFUSED_CLIENTS, str(count),
                                     str(LOAD_MARGIN)], timeout=count * LOAD_MARGIN + 30, wd="/")
        self.assertEqual("refused %d\n" % count, r.stdout, r.stderr)

    def test_another_users_flood_with_the_client_at_log_level_5(self):
        with self.road() as road:
            svc = road.qxsvc(["-x", "-L", "5"], stdin=road.block())
            road.wait_tunnel(svc)
            self.assertTrue(self.wait_out(svc, "The tunnel is up", 10), svc.out())
            self.flood_at_level_5(road, svc)
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertStops(road, svc, signal.SIGTERM)
            self.assertRegex(svc.out(), UP_LINE + DOWN_ON_REQUEST + "$")
        self.assertRestored(road)

    def test_another_users_datagrams_at_the_esp_port(self):
        """The owner's tunnel runs over ESP at log level 3, then 5, and over
        TLS at level 5; qxother sends junk datagrams to every UDP port it
        sees in /proc/net/udp (the ESP socket's among them) and plain UDP
        through the tunnel, as fast as it can for 10 s. The tunnel holds;
        the log gains at most one line per kind of refused datagram (the
        count follows after its minute), and at level 5 no place in the code
        writes more than the first lines of each second and a count;
        nothing rotates."""
        with self.road(config="split_esp.conf") as road:
            for level in (3, 5):
                self.others_traffic_for_10_s(road, level, esp=True)
        self.assertRestored(road)
        with self.road() as road:
            self.others_traffic_for_10_s(road, 5, esp=False)
        self.assertRestored(road)

    def others_traffic_for_10_s(self, road, level, esp):
        """The command-line client at `level` with its tunnel up (over ESP
        when esp), JUNK_SENDER as qxother for 10 s, and what it added to
        the owner's log; the client stopped at the end."""
        svc = road.qxsvc(["-x", "-L", str(level)], stdin=road.block())
        road.wait_tunnel(svc)
        if esp:
            self.assertTrue(self.wait_esp(svc, ESP_LINE_SECONDS, road), svc.out())
        else:
            self.assertTrue(self.wait_out(svc, "The tunnel is up", 10), svc.out())
        logged = len(road.log_of("qxuser"))
        started = time.monotonic()
        r = road.run_as("qxother", [control_storm.PYTHON, "-", "10", INTRANET],
                        timeout=10 + 30, input=JUNK_SENDER)
        self.assertEqual(0, r.returncode, r.stderr)
        sent = dict(zip(*[iter(r.stdout.split())] * 2))
        during = road.log_of("qxuser")[logged:].splitlines()
        seconds = time.monotonic() - started
        text = "\n".join(during[:200])
        self.assertTrue(svc.running(), svc.err())
        self.assertGreater(int(sent["tunnel"]), 10000, r.stdout)
        self.assertFalse(os.path.exists(os.path.join(road.log_dir("qxuser"), "qxsvc.old")))
        if esp:
            self.assertGreater(int(sent["junk"]), 100000, r.stdout)
            # Each kind of refusal: its first line, and no count yet (that
            # comes after its minute).
            kinds = {log_site(line) for line in during if ESP_JUNK_LINE.search(line)}
            self.assertTrue(kinds, text)
            refused = [line for line in during if log_site(line) in kinds]
            self.assertEqual(len(kinds), len(refused), "\n".join(refused))
        # Per place: the first 5 lines of each second and a count (the
        # seconds of the clock; one more at each end).
        per_site = {}
        for line in during:
            per_site[log_site(line)] = per_site.get(log_site(line), 0) + 1
        busiest = max(per_site.items(), key=lambda kv: kv[1])
        self.assertLessEqual(busiest[1], 6 * (int(seconds) + 2), busiest)
        print("%s, level %d, %s: %d lines, %d bytes in the log" % (
            "ESP" if esp else "TLS", level, r.stdout.strip(), len(during),
            sum(len(x) + 1 for x in during)), file=sys.stderr)
        # The tunnel carries on (over TLS it may still hand out a backlog).
        self.assertGreaterEqual(road.ping(count=3, answered=True)[1], 3)
        self.assertStops(road, svc, signal.SIGTERM)
        self.assertRegex(svc.out(), "^" + (UP_THEN_ESP if esp else UP_LINE)
                         + re.escape(DOWN_ON_REQUEST) + "$")

    def test_sigterm_twice_with_a_session_up(self):
        # ip6tables made slow, so that the second signal surely arrives
        # while the host is being given back.
        with self.road(prepare=slow_ip6tables(1)) as road:
            svc, ui = self.service_with_tunnel(road)
            self.assertTrue(road.kill_as("qxuser", svc, signal.SIGTERM))
            self.assertTrue(road.wait_log("qxuser", "Got signal 15", 10, svc))
            self.assertTrue(road.kill_as("qxuser", svc, signal.SIGTERM))
            self.assertEqual(0, reason_of(ui.wait(110, 30)))
            self.assertEqual(0, svc.wait(30))
            log = road.log_of("qxuser")
            self.assertIn("Got signal 15 while the sessions end", log)
            self.assertTrue(road.wait_tun_gone())
        self.assertRestored(road)

    def test_sign_out_by_the_starting_user_only(self):
        with self.road() as road:
            svc, ui = self.service_with_tunnel(road)
            self.assertEqual(["0", "0", "54321"], svc.status_line()[:3])
            self.assertFalse(road.kill_as("qxother", svc, signal.SIGQUIT))  # EPERM
            time.sleep(0.5)
            self.assertTrue(svc.running())
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertTrue(road.kill_as("qxuser", svc, signal.SIGQUIT))
            self.assertEqual(0, reason_of(ui.wait(110, 30)))
            self.assertEqual(0, svc.wait(30))
            self.assertIn("Got signal 3", road.log_of("qxuser"))
        self.assertRestored(road)


def run_rows(case, names, argv, doc):
    """The command line of a row script (see the module's text): runs the
    rows of case named in argv (every one not in SLOW without names)."""
    global BUILD
    p = argparse.ArgumentParser(description=doc.split("\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--list", action="store_true")
    p.add_argument("rows", nargs="*")
    a = p.parse_args(argv)
    if a.list:
        print("\n".join(names))
        return 0
    if os.geteuid() != 0:
        print("qxsvc e2e: needs root (namespaces, a set-uid program)", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    BUILD = os.path.abspath(a.build)
    chosen = a.rows or [n for n in names if n not in SLOW]
    return run_tests(case, ["test_" + n for n in chosen])


def main(argv):
    names = sorted(n[5:] for n in dir(QxsvcE2E) if n.startswith("test_"))
    return run_rows(QxsvcE2E, names, argv, __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
