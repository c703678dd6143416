#!/usr/bin/python3
"""The tunnel between network namespaces, in separate processes, with real
tun devices on both ends: the client test program in the client namespace,
the test gateway in the gateway namespace, the router between them, the
intranet (10.77.1.10, iperf3) behind the gateway and reachable only through
the tunnel.

    esp_netns_test.py CLIENT_PROGRAM GATEWAY_PROGRAM

Checks, in order: ESP comes up, ping and iperf3 (both directions) through
it; random loss on the router (iptables statistic) without a fall-back;
reordering and duplication through a user-space relay; a NAT re-mapping
(MASQUERADE, conntrack UDP timeouts of 1 s) followed without a reconnect;
lifetime rekeys all along without a fall-back; UDP blocked: a fall-back
to QXP within idle + retries + 1 s (and a busy machine's margin), traffic
going on; and ESP again after a reconnect. Needs root (exit 77 without it; a failure under CI=true).
Everything it starts lives in the namespaces' pid namespaces and ends with
them.
"""
import os
import re
import select
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "netns"))
import qxnetns  # noqa: E402

INTRANET = "10.77.1.10"
IDLE, RETRIES, LIFETIME = 2, 3, 6
OFFER = "port=4500,idle=%d,retries=%d,lifetime=%d" % (IDLE, RETRIES, LIFETIME)
# ESP given up on a blocked path: the idle time, the retries a second
# apart, a second more for whole-second timers, and a busy machine's margin.
FALLBACK_SECONDS = IDLE + RETRIES + 1 + qxnetns.LOAD_MARGIN


class Failed(Exception):
    pass


class Program:
    """A test program in a namespace, driven through its standard input;
    its output lines are collected by a thread."""

    def __init__(self, topo, ns, name, argv):
        self.name = name
        self.service = topo.start(ns, name, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.proc = self.service.proc
        self.lines, self.errors = [], []
        self.cond = threading.Condition()
        for stream, sink in ((self.proc.stdout, self.lines), (self.proc.stderr, self.errors)):
            threading.Thread(target=self._drain, args=(stream, sink), daemon=True).start()

    def _drain(self, stream, sink):
        for raw in stream:
            with self.cond:
                sink.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait_line(self, prefix, seconds=15, start=0):
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise Failed("%s: no %r; stderr tail:\n%s" % (
                        self.name, prefix, "\n".join(self.errors[-30:])))
                self.cond.wait(left)

    def status(self):
        start = len(self.lines)
        self.send("status")
        line = self.wait_line("STATUS", 5, start)
        return dict(kv.split("=", 1) for kv in line.split()[1:])


class Rig:
    def __init__(self, client_bin, gateway_bin):
        self.client_bin, self.gateway_bin = client_bin, gateway_bin
        self.t = qxnetns.Topology(variant="routed")
        self.client = self.gateway = None
        self.port = None

    def up(self):
        self.t.up()
        self.t.start_services()
        g = self.t.addr["gateway"]
        self.gateway = Program(self.t, "gateway", "gateway", [
            self.gateway_bin, "--listen", g + ":0", "--esp-addr", g, "--tun-addr", "10.77.2.1/24",
            "--client-addr", "10.77.2.2", "--route", "10.77.1.0/24", "--offer", OFFER])
        self.port = int(self.gateway.wait_line("PORT").split()[1])

    def start_client(self, *extra):
        if self.client:
            self.client.send("quit")
            self.client.service.stop()
        self.client = Program(self.t, "client", "client", [
            self.client_bin, "--gateway", "%s:%d" % (self.t.addr["gateway"], self.port)]
            + list(extra))
        self.client.wait_line("READY")

    def wait_status(self, program, want, seconds=RETRIES + qxnetns.LOAD_MARGIN):
        deadline = time.monotonic() + seconds
        while True:
            s = program.status()
            if all(s.get(k) == v for k, v in want.items()):
                return s
            if time.monotonic() > deadline:
                raise Failed("%s status %s, wanted %s" % (program.name, s, want))
            time.sleep(0.2)

    def run(self, ns, argv, timeout=60):
        return self.t.run(ns, argv, check=False, timeout=timeout)

    def ping(self, count, interval="0.2", preload=None, expect_all=True):
        argv = ["ping", "-n", "-c", str(count), "-i", interval, "-W", "2"]
        if preload:
            argv += ["-l", str(preload)]
        r = self.run("client", argv + [INTRANET])
        m = re.search(r"(\d+) packets transmitted, (\d+) received", r.stdout)
        if not m:
            raise Failed("ping printed no summary: %s %s" % (r.stdout, r.stderr))
        sent, got = int(m.group(1)), int(m.group(2))
        if expect_all:
            # Every request up to the last one answered must have its
            # reply. After the last request ping waits only two round trips:
            # on a busy machine the replies still on their way then (as many
            # as were sent at a time) are not lost.
            answered = {int(n) for n in re.findall(r"bytes from .* icmp_seq=(\d+) ", r.stdout)}
            last = max(answered, default=0)
            missing = sorted(set(range(1, last + 1)) - answered)
            if missing or sent - last > (preload or 1):
                raise Failed("ping: %d of %d answered (%s unanswered, the last answered %d)"
                             % (got, sent, missing, last))
        return sent, got

    def iperf(self, reverse=False, seconds=3):
        argv = ["iperf3", "-c", INTRANET, "-t", str(seconds), "-f", "m"]
        if reverse:
            argv.append("-R")
        r = self.run("client", argv, timeout=seconds + 30)
        if r.returncode != 0:
            raise Failed("iperf3%s failed: %s %s" % (" -R" if reverse else "", r.stdout[-500:],
                                                     r.stderr[-500:]))
        rate = re.findall(r"([\d.]+) Mbits/sec.*receiver", r.stdout)
        return float(rate[-1]) if rate else 0.0

    def router(self, *argv):
        r = self.run("router", list(argv))
        if r.returncode != 0:
            raise Failed("%s: %s" % (" ".join(argv), r.stderr))

    def down(self):
        for p in (self.client, self.gateway):
            if p:
                try:
                    p.send("quit")
                except OSError:
                    pass
        self.t.down()


def step(name):
    print("--- " + name, flush=True)


def scenario(rig):
    step("ESP comes up; ping and iperf3 through the tunnel")
    rig.start_client()
    rig.wait_status(rig.client, {"esp": "1"})
    rig.wait_status(rig.gateway, {"esp": "1"})
    rig.ping(5)
    up = rig.iperf()
    down = rig.iperf(reverse=True)
    print("iperf3 up %.0f Mbit/s, down %.0f Mbit/s" % (up, down))
    rig.wait_status(rig.client, {"esp": "1", "ssl": "0"})

    step("5 % random loss on the router: no fall-back")
    rule = ["FORWARD", "-p", "udp", "-m", "statistic", "--mode", "random", "--probability",
            "0.05", "-j", "DROP"]
    rig.router("iptables", "-A", *rule)
    sent, got = rig.ping(60, interval="0.05", expect_all=False)
    rig.router("iptables", "-D", *rule)
    print("ping under loss: %d of %d" % (got, sent))
    if got < sent * 0.7:
        raise Failed("too many lost: %d of %d" % (got, sent))
    rig.wait_status(rig.client, {"esp": "1", "ssl": "0"})

    step("reordering and duplication through a relay")
    router = rig.t.addr["router"]
    relay = rig.t.popen("router", ["/usr/bin/python3", os.path.join(HERE, "impair_relay.py"),
                                   router + ":4500", rig.t.addr["gateway"] + ":4500", "--swap",
                                   "--dup"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    # The relay binds at once; the margin is for a busy machine.
    if qxnetns.read_line(relay.stdout, qxnetns.LOAD_MARGIN, "the relay's READY").strip() != b"READY":
        raise Failed("the relay did not start")
    rig.start_client("--esp-peer", router)
    rig.wait_status(rig.client, {"esp": "1"})
    rig.ping(40, interval="0.01", preload=8)
    rig.iperf(seconds=2)
    rig.wait_status(rig.client, {"esp": "1", "ssl": "0"})
    relay.stdin.close()
    relay.wait(qxnetns.LOAD_MARGIN)

    step("NAT re-mapping: the gateway follows the new port without a reconnect")
    rig.start_client()
    rig.wait_status(rig.client, {"esp": "1"})
    for key in ("nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream"):
        rig.router("sh", "-c", "echo 1 > /proc/sys/net/netfilter/" + key)
    rig.router("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "r1", "-p", "udp", "-j",
               "MASQUERADE", "--random-fully")
    clients = rig.gateway.status()["clients"]
    peers = set()
    lost = 0
    for _ in range(4):
        # A datagram in flight when the mapping changes may be lost.
        sent, got = rig.ping(3, expect_all=False)
        lost += sent - got
        peers.add(rig.gateway.status()["peer"])
        time.sleep(IDLE + 1.5)
    sent, got = rig.ping(3, expect_all=False)
    lost += sent - got
    peers.add(rig.gateway.status()["peer"])
    if lost > 3:
        raise Failed("%d of 15 pings lost across the re-mappings" % lost)
    print("client addresses seen by the gateway: %s" % sorted(peers))
    if len(peers) < 2:
        raise Failed("no re-mapping seen: %s" % peers)
    s = rig.wait_status(rig.gateway, {"esp": "1", "clients": clients})
    rig.wait_status(rig.client, {"esp": "1", "ssl": "0"})

    step("lifetime rekeys without a fall-back")
    rekeys = int(s["rekeys"])
    sent, got = rig.ping(int(LIFETIME * 2.5 / 0.2), expect_all=False)
    s = rig.wait_status(rig.gateway, {"esp": "1"})
    done = int(s["rekeys"]) - rekeys
    print("gateway rekeys %d -> %s; ping %d of %d" % (rekeys, s["rekeys"], got, sent))
    if done < 2:
        raise Failed("too few rekeys: %s" % s)
    # A rekey may lose what is in flight during one KMP round trip.
    if sent - got > done + 1:
        raise Failed("ping lost %d across %d rekeys" % (sent - got, done))
    rig.wait_status(rig.client, {"esp": "1", "ssl": "0"})

    step("UDP blocked: fall-back to QXP, traffic goes on")
    rig.router("iptables", "-I", "FORWARD", "-p", "udp", "-j", "DROP")
    t0 = time.monotonic()
    rig.wait_status(rig.client, {"esp": "0", "engine": "0"}, seconds=FALLBACK_SECONDS)
    print("fell back after %.1f s" % (time.monotonic() - t0))
    rig.wait_status(rig.gateway, {"esp": "0", "ssl": "1"})
    rig.ping(5)

    step("UDP open again: ESP after a reconnect")
    rig.router("iptables", "-D", "FORWARD", "-p", "udp", "-j", "DROP")
    rig.client.send("reconnect")
    rig.wait_status(rig.client, {"esp": "1"})
    rig.ping(5)


def main(argv):
    if os.geteuid() != 0:
        print("esp_netns_test: needs root", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    rig = Rig(os.path.abspath(argv[0]), os.path.abspath(argv[1]))
    try:
        rig.up()
        scenario(rig)
    except (Failed, qxnetns.TopologyError, subprocess.TimeoutExpired) as e:
        print("FAILED: %s" % e, file=sys.stderr)
        for p in (rig.client, rig.gateway):
            if p:
                print("%s stderr tail:\n%s" % (p.name, "\n".join(p.errors[-40:])), file=sys.stderr)
        return 1
    finally:
        rig.down()
    print("esp_netns_test: all steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
