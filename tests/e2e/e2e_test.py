#!/usr/bin/python3
"""End-to-end scenarios of the tunnel session on the real road (e2e_rig):
the session host and the test gateway of one build, real tun devices and
routes in private namespaces, traffic with ping, the intranet's DNS server
and web page, and the host state compared before and after every scenario.

    e2e_test.py --build DIR [--list] [SCENARIO...]

DIR holds session_host and qxgw (any flavour). Without names every
scenario of the default set runs; --list prints the names. Scenarios
marked slow (30 s to 2 minutes of real time each) run only when named.
Needs root: without it the run is skipped (exit 77), and under CI=true
it fails.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_rig import (ATTEMPT_SECONDS, ESP_CHECK_SECONDS, ESP_IDLE_SECONDS, INTRANET,  # noqa: E402
                     LOAD_MARGIN, RETRY_SECONDS, ROUTE_CHECK_SECONDS, Road, RoadTest,
                     kill_process, run_tests)
from ui_client import DISCONNECT, GET_INFO, Tlv, encode_frame, info_of, reason_of  # noqa: E402

BUILD = None
WEB = "web.intra.test"
SLOW = {"test_establish_silent_gateway", "test_router_drops_everything_on_tls",
        "test_router_drops_everything_on_esp"}
# A path that silently stopped forwarding: the control connection ends
# within about 30 s, the reconnect period (60 s) runs out, reason 6.
DEAD_PATH_NOTICED = 45
DEAD_PATH_ENDS_SESSION = 120
# A connection the gateway ends is noticed at once, one on a dead path
# only after about 30 s: half of those tells the two apart.
DROP_NOTICED_SECONDS = 15
# ESP once the gateway answers a keep-alive of the check.
ESP_UP_SECONDS = ESP_CHECK_SECONDS + LOAD_MARGIN
# ESP given up: after the idle time without an answer the check runs out.
ESP_FALLBACK_SECONDS = ESP_IDLE_SECONDS + ESP_CHECK_SECONDS + LOAD_MARGIN
# After a drop the first attempt brings the connection back (a failed one
# takes at most its bound, and the next follows).
BACK_SECONDS = ATTEMPT_SECONDS + RETRY_SECONDS + LOAD_MARGIN
# A missing route is seen at the next check of the routes.
ROUTE_CHECKED_SECONDS = ROUTE_CHECK_SECONDS + LOAD_MARGIN


class KernelWatch:
    """`ip -o monitor link address route` in the client's namespace: every
    link, address and route the kernel announces while it runs, so that a
    change lasting only a moment shows where a snapshot before and after
    would miss it. Listening once constructed: a marker route added and
    deleted has come through."""

    MARKER = "192.0.2.254"

    def __init__(self, road):
        self.proc = road.t.popen("client", ["ip", "-o", "monitor", "link", "address", "route"],
                                 stdout=subprocess.PIPE, text=True)
        self.road = road
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self._mark(1)

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def _mark(self, n):
        """Adds and deletes the marker route and waits for its n-th
        announcement: everything announced before has been read."""
        marker = ["unreachable", self.MARKER + "/32"]
        self.road.run("client", ["ip", "route", "add"] + marker, check=True)
        with self.cond:
            self.cond.wait_for(lambda: sum(self.MARKER in l for l in self.lines) >= n, 10)
        self.road.run("client", ["ip", "route", "del"] + marker, check=True)

    def stop(self):
        """Ends the monitor; what it saw but the marker, one line each."""
        try:
            self._mark(3)
        finally:
            self.proc.terminate()
            self.proc.wait(10)
        with self.cond:
            return [l for l in self.lines if self.MARKER not in l]


class E2E(RoadTest):
    def road(self, **kw):
        return Road(BUILD, **kw)

    def ping_gap(self, road, seconds, during=None, interval=0.05, until=None):
        """Pings the intranet for `seconds` while `during()` runs (after a
        short lead), or with `until` only until until() has returned;
        returns (pings lost before the last one answered, replies, longest
        gap between replies in seconds, the wall-clock time of the last
        reply). A reply still on its way when the ping ends (as it may be
        on a busy machine) is not counted as lost."""
        argv = road.t.nsenter("client") + [
            "ping", "-n", "-D", "-i", str(interval), "-W", "1", "-w", str(seconds), INTRANET]
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        if during:
            during()
        if until:
            until()
            p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=seconds + 20)
        replies = re.findall(r"^\[(\d+\.\d+)\].*icmp_seq=(\d+) .*time=", out, re.M)
        stamps = [float(stamp) for stamp, _ in replies]
        answered = {int(seq) for _, seq in replies}
        gap = max((b - a for a, b in zip(stamps, stamps[1:])), default=float(seconds))
        return (max(answered, default=0) - len(answered), len(answered), gap,
                max(stamps, default=0.0))

    # ---- bring-up

    def test_bring_up_over_qxp(self):
        with self.road() as road:
            ui = road.up_tunnel()
            routes = road.routes()
            self.assertIn("10.77.0.0/16 via 10.77.0.2 dev tun", routes)
            self.assertIn("198.18.10.2 via 198.18.7.254 dev c0", routes)
            self.assertIn("10.77.9.0/24 via 198.18.7.254 dev c0", routes)
            self.assertIn("nameserver 10.77.1.10", road.file("/etc/resolv.conf"))
            self.assertIn("search intra.test", road.file("/etc/resolv.conf"))
            self.assertIn("gw.qx.test", road.file("/etc/hosts"))
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertEqual(INTRANET, road.lookup("web"))  # the suffix and DNS through the tunnel
            self.assertEqual("quexa intranet\n", road.fetch("http://%s/" % WEB))
            info = ui.get_info()
            self.assertEqual(("SSL", "Deflate", "SSL"), (info[12], info[13], info[14]))
            self.assertGreater(info[1], 0)
            self.assertEqual(1, info[15])
            status, groups = ui.get_cfg()
            self.assertEqual(0, status)
            self.assertEqual(1400, road.gateway_stats()["mtu"])
            self.assertEqual(0, ui.disconnect())
        self.assertRestored(road)

    def test_bring_up_with_esp(self):
        with self.road(config="split_esp.conf") as road:
            ui = road.up_tunnel()
            deadline = time.monotonic() + ESP_UP_SECONDS
            while road.gateway_stats()["esp"] != 1 and time.monotonic() < deadline:
                road.ping(count=1)
            st = road.gateway_stats()
            self.assertEqual(1, st["esp"])
            self.assertEqual([1], st["modes"])
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            info = ui.get_info()
            self.assertEqual(("ESP", "AES128/SHA1", "None"), (info[14], info[12], info[13]))
            self.assertEqual(1, info[5])
            self.assertGreater(road.gateway_stats()["esp_packets_in"], 0)
            self.assertEqual(0, ui.disconnect())
        self.assertRestored(road)

    def wait_esp(self, road, on, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            road.ping(count=1, wait=1)
            if road.gateway_stats()["esp"] == (1 if on else 0):
                return True
        return False

    def test_esp_falls_back_to_qxp_and_comes_back(self):
        with self.road(config="split_esp.conf") as road:
            ui = road.up_tunnel()
            self.assertTrue(self.wait_esp(road, True, ESP_UP_SECONDS))
            self.assertEqual("OK esp", road.gateway("esp off"))
            # Idle 5 s and 5 unanswered keep-alives: QXP again.
            self.assertTrue(self.wait_esp(road, False, ESP_FALLBACK_SECONDS),
                            road.gateway("stats"))
            self.assertEqual(0, road.gateway_stats()["modes"][-1])
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertEqual("SSL", ui.get_info()[14])
            self.assertEqual("OK esp", road.gateway("esp on"))
            self.assertEqual("OK drop", road.gateway("drop"))
            self.assertIsNotNone(ui.wait(109, BACK_SECONDS))
            self.assertTrue(self.wait_esp(road, True, ESP_UP_SECONDS), road.gateway("stats"))
            self.assertEqual("ESP", ui.get_info()[14])
            self.assertEqual(0, ui.disconnect())
        self.assertRestored(road)

    def test_statistics_while_the_session_ends(self):
        """A statistics request that the session answers while it ends
        (right behind the disconnect request, in the same write) reports
        the transport the tunnel ran over, not TLS: the ESP engine is
        released when the end begins."""
        with self.road(config="split_esp.conf") as road:
            ui = road.up_tunnel()
            self.assertTrue(self.wait_esp(road, True, ESP_UP_SECONDS))
            self.assertEqual("ESP", ui.get_info()[14])
            ui.send_raw(encode_frame(DISCONNECT, ui.own_id, ui.peer_id) +
                        encode_frame(GET_INFO, ui.own_id, ui.peer_id))
            ended = ui.wait(110, 30)
            self.assertEqual(0, reason_of(ended))
            replies = [f.type for _, f in ui.events if f.type in (110, 112)]
            self.assertEqual([112, 112, 110], replies)  # answered before the end
            last = [f for _, f in ui.events if f.type == 112][-1]
            self.assertEqual(("ESP", "AES128/SHA1"), (info_of(last)[14], info_of(last)[12]))
            self.assertTrue(road.wait_tun_gone(10))
        self.assertRestored(road)

    def test_rekeys_lose_at_most_a_ping_each(self):
        with self.road(config="split_esp.conf") as road:
            ui = road.up_tunnel()
            self.assertTrue(self.wait_esp(road, True, ESP_UP_SECONDS))

            def rekey_twice():
                for _ in range(2):
                    self.assertEqual("OK rekey", road.gateway("rekey"))
                    time.sleep(1.5)

            lost, _, _, _ = self.ping_gap(road, 5, rekey_twice, interval=0.1)
            self.assertLessEqual(lost, 2)
            self.assertEqual(3, road.ping(count=3, answered=True)[1])  # and the tunnel carries on
            self.assertEqual(3, ui.get_info()[5])  # SA pairs: the first and two rekeys
            self.assertEqual("ESP", ui.get_info()[14])
            self.assertEqual([1], road.gateway_stats()["modes"])  # no fall-back meanwhile
            self.assertEqual(0, ui.disconnect())
        self.assertRestored(road)

    # ---- reconnects

    def test_gateway_drops_tls(self):
        with self.road() as road:
            ui = road.up_tunnel()
            routes, resolv = road.routes(), road.file("/etc/resolv.conf")
            dropped, back = [], []

            def drop():
                dropped.append(time.monotonic())
                road.gateway("drop")

            def until_back():
                # A second of pings once the connection is back.
                back.append(ui.wait(109, BACK_SECONDS))
                back.append(time.time())
                time.sleep(1)

            _, _, gap, last = self.ping_gap(road, BACK_SECONDS + 5, drop, until=until_back)
            self.assertIsNotNone(back[0], road.host.log_text()[-3000:])
            noticed = [t for t, e in ui.events if e.type == 126]
            self.assertEqual(1, len(noticed), ui.events)
            self.assertLess(noticed[0] - dropped[0], DROP_NOTICED_SECONDS)
            # The tunnel carried traffic again once the connection was back.
            self.assertGreater(last, back[1], "no reply after the reconnect")
            self.assertLess(gap, BACK_SECONDS, "the tunnel was gone for %.2f s" % gap)
            self.assertEqual(routes, road.routes())
            self.assertEqual(resolv, road.file("/etc/resolv.conf"))
            self.assertEqual(2, road.gateway_stats()["opens"])
            self.assertEqual(0, ui.disconnect())
        self.assertRestored(road)

    def drop_everything_at_the_router(self, road):
        """From now on the router forwards nothing and says nothing about it
        (no reset, no ICMP); returns the time it started."""
        road.run("router", ["/usr/sbin/iptables", "-I", "FORWARD", "-j", "DROP"], check=True)
        return time.monotonic()

    def assertSessionEndsOnADeadPath(self, road, ui, since):
        """The control connection's end is noticed (126) within the bound,
        the session ends with reason 6 once the reconnect period is over,
        and the host gets its resolver and routes back right then."""
        started = ui.wait(126, DEAD_PATH_NOTICED - (time.monotonic() - since))
        self.assertIsNotNone(started, "no reconnect within %d s; session log:\n%s" % (
            DEAD_PATH_NOTICED, road.host.log_text()[-3000:]))
        ended = ui.wait(110, DEAD_PATH_ENDS_SESSION - (time.monotonic() - since))
        self.assertIsNotNone(ended, "the session outlived the dead path; session log:\n%s" %
                             road.host.log_text()[-3000:])
        self.assertEqual(6, reason_of(ended))
        print("dead path: reconnect after %.1f s, reason 6 after %.1f s" % (
            [t for t, f in ui.events if f.type == 126][0] - since,
            [t for t, f in ui.events if f.type == 110][0] - since), file=sys.stderr)
        self.assertTrue(road.wait_tun_gone(10), road.routes())
        self.assertNotIn("nameserver 10.77.1.10", road.file("/etc/resolv.conf"))
        self.assertIn("reconnect period to vrx", road.host.log_text())

    def test_router_drops_everything_on_tls(self):
        with self.road() as road:
            ui = road.up_tunnel()
            since = []
            # Pings keep data outstanding on the connection when the path dies.
            self.ping_gap(road, 3, lambda: since.append(self.drop_everything_at_the_router(road)))
            self.assertSessionEndsOnADeadPath(road, ui, since[0])
        self.assertRestored(road)

    def test_router_drops_everything_on_esp(self):
        with self.road(config="split_esp.conf") as road:
            ui = road.up_tunnel()
            self.assertTrue(self.wait_esp(road, True, ESP_UP_SECONDS))
            since = self.drop_everything_at_the_router(road)
            # The ESP keep-alives go unanswered: back to the control
            # connection, which then notices the dead path too.
            self.assertSessionEndsOnADeadPath(road, ui, since)
            self.assertIn("Switching to QXP mode", road.host.log_text())
        self.assertRestored(road)

    def test_changed_configuration_on_reconnect(self):
        with self.road() as road:
            ui = road.up_tunnel()
            self.assertEqual("OK config", road.gateway(
                "config " + os.path.join(HERE, "configs", "split_esp.conf")))
            self.assertEqual("OK drop", road.gateway("drop"))
            # The ESP offer alone is no change: the session comes back.
            f = ui.wait((109, 110), BACK_SECONDS)
            self.assertEqual(109, f.type if f else None)
            self.assertEqual("OK config", road.gateway(
                "config " + os.path.join(HERE, "configs", "full_strict.conf")))
            self.assertEqual("OK drop", road.gateway("drop"))
            f = ui.wait(110, BACK_SECONDS)
            self.assertIsNotNone(f)
            self.assertEqual(8, reason_of(f))
        self.assertRestored(road)

    def test_gateway_session_timeout(self):
        with self.road() as road:
            ui = road.up_tunnel()
            self.assertEqual("OK close", road.gateway("close 8"))
            f = ui.wait(110, 20)
            self.assertEqual(3, reason_of(f))
            # Also when the session times out at the next upgrade.
            ui2 = road.ui()
            ui2.open()
            self.assertEqual("OK upgrade-status", road.gateway("upgrade-status 302"))
            ui2.connect(**road.connect_args())
            self.assertEqual(3, reason_of(ui2.wait(110, 40)))
            self.assertEqual(1, len([e for _, e in ui2.events if e.type == 110]))
        self.assertRestored(road)

    # ---- failures

    def test_establish_wrong_pin_and_refused(self):
        with self.road() as road:
            ui = road.ui()
            ui.open()
            ui.connect(**road.connect_args(pin="0" * 64))
            self.assertEqual(9, reason_of(ui.wait(110, 40)))
            road.gw.stop()
            road.gw = None
            ui = road.ui()
            ui.open()
            ui.connect(host="gw.qx.test", cookie="DSID=x", pin="0" * 64)
            self.assertEqual(6, reason_of(ui.wait(110, 40)))
        self.assertRestored(road)

    def test_establish_silent_gateway(self):
        with self.road() as road:
            road.run("gateway", ["/usr/sbin/iptables", "-I", "INPUT", "-p", "tcp", "--dport",
                                 "443", "-j", "DROP"], check=True)
            ui = road.ui(timeout=60)
            ui.open()
            ui.connect(**road.connect_args())
            self.assertEqual(7, reason_of(ui.wait(110, 60)))
        self.assertRestored(road)

    def test_lost_before_the_first_configuration(self):
        with self.road() as road:
            road.gateway("open-status 7")
            ui = road.ui()
            ui.open()
            ui.connect(**road.connect_args())
            self.assertEqual(5, reason_of(ui.wait(110, 30)))
            self.assertEqual([], [f for _, f in ui.events if f.type == 126])
        self.assertRestored(road)

    def test_unusable_configurations(self):
        with self.road(config="full_strict.conf") as road:
            # The firewall tool fails: reason 11, nothing installed.
            road.run("client", ["mount", "--bind", "/usr/bin/false", "/usr/sbin/ip6tables-restore"],
                     check=True)
            ui = road.ui()
            ui.open()
            ui.connect(**road.connect_args())
            self.assertEqual(11, reason_of(ui.wait(110, 30)))
            road.run("client", ["umount", "/usr/sbin/ip6tables-restore"], check=True)
        self.assertRestored(road)

    def test_hostile_configurations(self):
        with self.road(config="split_hostile_routes.conf") as road:
            ui = road.up_tunnel()
            routes = road.routes()
            # The routes over the transport's own path were skipped; the
            # transport stays on c0 and the tunnel carries traffic.
            self.assertNotRegex(routes, r"198\.18\.10\.2 via 10\.77\.0\.2")
            self.assertNotRegex(routes, r"198\.18\.7\.254 via 10\.77\.0\.2")
            self.assertIn("198.18.10.2 via 198.18.7.254 dev c0", routes)
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            log = road.host.log_text()
            self.assertIn("Skipping include route 198.18.10.2/255.255.255.255: it covers the "
                          "gateway 198.18.10.2", log)
            self.assertIn("Skipping include route 198.18.7.254/255.255.255.255: it covers the "
                          "next hop 198.18.7.254 toward the gateway 198.18.10.2", log)
            self.assertEqual(0, ui.disconnect())
            # Client addresses that are no usable address of the client's own,
            # or on the transport's path: reason 4 before the tun device is
            # made. The kernel announces no link, address or route but the
            # host routes to the gateway and its next hop, pinned at connect
            # and deleted at the end; and the host is given back.
            pinned = re.compile(r"^(Deleted )?(198\.18\.10\.2 via 198\.18\.7\.254|198\.18\.7\.254)"
                                r" dev c0 ")
            for conf, line in (
                    ("client_loopback.conf", "the client address 127.0.0.1 is a loopback address"),
                    ("client_own_address.conf",
                     "the client address 198.18.7.1 is already an address of c0"),
                    ("client_gateway.conf",
                     "the client address 198.18.10.2 is the address of the gateway"),
                    ("client_next_hop.conf", "the client address 198.18.7.254 is the next hop "
                     "toward the gateway 198.18.10.2")):
                self.assertEqual("OK config", road.gateway("config " + os.path.join(
                    HERE, "configs", conf)))
                watch = KernelWatch(road)
                try:
                    ui = road.ui()
                    ui.open()
                    ui.connect(**road.connect_args())
                    self.assertEqual(4, reason_of(ui.wait(110, 30)), conf)
                finally:
                    seen = watch.stop()
                self.assertIn(line, road.host.log_text())
                self.assertEqual([], [l for l in seen if not pinned.match(l)], conf)
                self.assertTrue(any(l.startswith("Deleted ") for l in seen), seen)
        self.assertRestored(road)

    # ---- full tunnel and routes

    def test_full_tunnel_strict_with_ipv6_firewall(self):
        with self.road(config="full_strict.conf") as road:
            ui = road.up_tunnel()
            routes = road.routes()
            self.assertRegex(routes, r"default via 10.77.0.2 dev tun\d+ .*metric 1")
            self.assertIn("default via 198.18.7.254 dev c0 metric 10", routes)
            self.assertIn("198.18.10.2 via 198.18.7.254 dev c0", routes)
            rules = road.run("client", ["ip6tables-save", "-t", "filter"]).stdout
            self.assertEqual(3, rules.count("qx_client"))
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            self.assertEqual(0, ui.disconnect())
        self.assertRestored(road)

    def test_route_monitor(self):
        with self.road() as road:
            ui = road.up_tunnel()
            tun = re.search(r"dev (tun\d+)", road.routes()).group(1)
            road.run("client", ["ip", "route", "del", "10.77.0.0/16", "dev", tun], check=True)
            road.wait_routes(lambda routes: "10.77.0.0/16" in routes, ROUTE_CHECKED_SECONDS)
            self.assertIn("10.77.0.0/16", road.routes())
            # The interface toward the gateway loses its address: reason 6.
            road.run("client", ["ip", "addr", "del", "198.18.7.1/24", "dev", "c0"], check=True)
            self.assertEqual(6, reason_of(ui.wait(110, ROUTE_CHECKED_SECONDS)))
            road.run("client", ["ip", "addr", "add", "198.18.7.1/24", "dev", "c0"], check=True)
            road.run("client", ["ip", "route", "replace", "default", "via", "198.18.7.254"],
                     check=True)
        self.assertRestored(road, allowed=("c0",))

    def test_route_monitor_strict(self):
        strict = os.path.join(HERE, "configs", "split_strict.conf")
        with self.road(config=strict) as road:
            ui = road.up_tunnel()
            tun = re.search(r"dev (tun\d+)", road.routes()).group(1)
            road.run("client", ["ip", "route", "del", "10.77.0.0/16", "dev", tun], check=True)
            self.assertEqual(1, reason_of(ui.wait(110, ROUTE_CHECKED_SECONDS)))
        self.assertRestored(road)

    # ---- user interfaces

    def test_user_interface_events(self):
        with self.road() as road:
            ui = road.up_tunnel()
            handle = ui.handle
            # A second user interface while one is served: closed at once.
            other = road.ui()
            self.assertTrue(other.wait_closed(LOAD_MARGIN))
            # Close: the tunnel stays; a new user interface attaches by id.
            self.assertEqual(0, ui.close())
            self.assertTrue(ui.wait_closed(LOAD_MARGIN))
            other.close_socket()
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            b = road.ui()
            self.assertEqual(5, b.attach(handle ^ 0x5A5A5A5A))
            self.assertEqual(0, b.attach(handle))
            self.assertEqual(0, b.get_info()["status"])
            b.close_socket()
            # The user interface went away: reason 0, everything given back.
            road.wait_routes(lambda routes: "tun" not in routes, LOAD_MARGIN)
            self.assertNotIn("tun", road.routes())
        self.assertRestored(road)

    def test_user_interface_killed(self):
        with self.road() as road:
            argv = road.t.nsenter("client") + [
                "/usr/bin/python3", os.path.join(HERE, "ui_client.py"), "--port", "4242",
                "--timeout", "30", "open", "connect:" + json.dumps(road.connect_args()),
                "wait:109:30", "sleep:60"]
            p = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
            try:
                road.wait_routes(lambda routes: "tun" in routes, 30)
                self.assertIn("tun", road.routes())
                kill_process(p, "ui_client.py")
            finally:
                if p.poll() is None:
                    kill_process(p, "ui_client.py")
            road.wait_routes(lambda routes: "tun" not in routes, LOAD_MARGIN)
            self.assertNotIn("tun", road.routes())
            self.assertIn("with reason 0", road.host.log_text())
        self.assertRestored(road)

    def test_open_from_a_new_user_interface_while_up(self):
        with self.road(config="full_strict.conf") as road:
            a = road.up_tunnel()
            self.assertEqual(0, a.close())
            self.assertTrue(a.wait_closed(LOAD_MARGIN))
            b = road.ui()
            connect = Tlv().group(203).string(1, "gw.qx.test").string(
                2, "DSID=%s" % road.dsid).string(10, road.gw.values["PIN"]).bytes()
            # Open and connect in one write; the new session's exchange is id 1.
            b.send_raw(encode_frame(100, 1, 0) + encode_frame(102, 1, 1, connect))
            self.assertIsNotNone(b.wait(109, 30), road.host.log_text()[-3000:])
            routes = road.routes()
            self.assertEqual(2, routes.count("default"), routes)
            self.assertIn("default via 198.18.7.254 dev c0 metric 10", routes)
            self.assertIn("waits until the previous session has ended", road.host.log_text())
            b.peer_id = 1
            self.assertEqual(0, b.disconnect())
        self.assertRestored(road)

    # ---- a proxy

    def test_through_squid(self):
        kw = dict(variant="proxy", config="split_esp.conf", proxy_user="alice",
                  proxy_password="s3cret")
        with self.road(**kw) as road:
            # By address: the proxy resolves no test names.
            proxy, gw = "198.18.7.254:3128", road.t.addr["gateway"]
            ui = road.up_tunnel(host=gw, proxy=proxy, user="alice", password="s3cret")
            self.assertIn("198.18.7.254 dev c0", road.routes())
            self.assertEqual(3, road.ping(count=3, answered=True)[1])
            info = ui.get_info()
            self.assertEqual("SSL", info[14])
            self.assertEqual([0], road.gateway_stats()["modes"])
            self.assertEqual(0, ui.disconnect())
            ui = road.ui()
            ui.open()
            ui.connect(**road.connect_args(host=gw, proxy=proxy, user="alice", password="wrong"))
            self.assertEqual(2, reason_of(ui.wait(110, 40)))
        self.assertRestored(road)

    # ---- the service killed

    def test_service_killed_and_restarted(self):
        with self.road() as road:
            road.up_tunnel()
            self.assertIn("nameserver 10.77.1.10", road.file("/etc/resolv.conf"))
            os.kill(road.host.pid(), signal.SIGKILL)
            road.host.wait(10)
            road.host.stop()
            self.assertNotIn("tun", road.routes())  # the device went with the process
            self.assertIn("198.18.10.2 via 198.18.7.254 dev c0", road.routes())
            road.start_host()  # the next start gives the files and routes back
            self.assertNotIn("nameserver 10.77.1.10", road.file("/etc/resolv.conf"))
            self.assertNotIn("gw.qx.test\n# END", road.file("/etc/hosts"))
            self.assertNotIn("198.18.10.2", road.routes())
        self.assertRestored(road)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--list", action="store_true")
    p.add_argument("names", nargs="*")
    a = p.parse_args(argv)
    loader = unittest.TestLoader()
    all_names = loader.getTestCaseNames(E2E)
    if a.list:
        for n in all_names:
            print(n[len("test_"):] + (" (slow)" if n in SLOW else ""))
        return 0
    if os.geteuid() != 0:
        print("e2e_test: needs root", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    global BUILD
    BUILD = os.path.abspath(a.build)
    names = ["test_" + n if not n.startswith("test_") else n for n in a.names]
    if not names:
        names = [n for n in all_names if n not in SLOW]
    return run_tests(E2E, names)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
