#!/usr/bin/python3
"""The tunnel through the real road against floors measured in the same run
and topology.

    tunnel_bench.py BIN_DIR [--reps N] [--seconds S] [--cases A,B,...] [--smoke]

BIN_DIR is a release build's bin directory (session_host,
session_host_counted, qxgw, tunnel_floor, naive_esp_fwd). The namespaces of
tests/netns (client -> router -> gateway -> intranet with iperf3) carry, in
interleaved repetitions:

  road_esp        the session host and the test gateway, ESP (AES-128-CBC,
                  HMAC-SHA1-96, no compression)
  road_qxp        the same over QXP (TLS), no compression
  road_qxp_gzip   the same with the gateway's compression (both directions
                  deflate; the client at its fixed settings)
  floor_esp       naive_esp_fwd at both ends (one packet per system call)
  floor_tls       tunnel_floor: one TLS record per packet
  floor_tls_grouped  tunnel_floor: one TLS write per read burst
and, in this process right after each repetition's road_qxp_gzip, zlib
alone at the client's settings (level -1, window 11, memory level 5, a sync
flush per 16 KiB of random data): the compressed tunnel's gate is the median
of the repetitions' ratios to it.

Each case: iperf3 with one TCP flow each way (median over repetitions), 100
idle pings at 10 ms (median, 99th percentile over the repetitions, gated,
and maximum, reported) and pings under load (reported).
The idle-ping gates are measured apart, once per repetition for each pair
(road_qxp with floor_tls, road_esp with floor_esp): the road and its floor
up side by side (the floor on addresses and a port of its own), pinged in
alternating rounds of 50 pings at 10 ms (the order swapped every round), so
that both see the same state of a shared machine; the gate is the median of
the rounds' ratios (road median / floor median) over all repetitions.
Then, with session_host_counted, the allocations per packet on the ESP and
QXP paths and the resident memory over a 30-s run. Client-side and
gateway-side programs are pinned to CPUs of their own, the same for every
case. Prints

    RATIO tunnel_bench <case> <value> <op><target>   (or "reported")

and exits 1 when a gated ratio misses. --smoke: one short repetition (two
rounds of 20 pings per idle pair), only the allocation checks gated (the
test command runs it). --cases: only these cases (and only the ratios they
make up; no allocation or memory runs unless road_esp and road_qxp are both
among them). Needs root.
"""
import json
import os
import random
import re
import shutil
import statistics
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e_rig  # noqa: E402
import qxnetns  # noqa: E402
from netns_programs import cpu_seconds, naive_esp_argv, start_ready, stop_programs  # noqa: E402

INTRANET = e2e_rig.INTRANET
CONFIGS = e2e_rig.CONFIGS
ROAD_CASES = ("road_esp", "road_qxp", "road_qxp_gzip")
FLOOR_CASES = ("floor_esp", "floor_tls", "floor_tls_grouped")
# The floors' tun device, tunnel addresses and ESP port: none of them the
# road's, so that a floor can run beside the road.
FLOOR_DEV = "qxfl0"
FLOOR_GATEWAY_TUN, FLOOR_CLIENT_TUN = "10.78.0.1/24", "10.78.0.2/32"
FLOOR_ESP_PORT = 4600
# The idle-ping gates: (ratio, road case, its floor).
IDLE_PAIRS = (("esp_idle_ping_vs_floor", "road_esp", "floor_esp"),
              ("qxp_idle_ping_vs_floor", "road_qxp", "floor_tls"))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
    return int(m.group(1)) if m else 0


def zlib_alone(seconds=2.0):
    """Gbit/s of random input through deflate at the client's settings."""
    data = os.urandom(1 << 20)
    z = zlib.compressobj(-1, zlib.DEFLATED, -11, 5)
    done, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        for i in range(0, len(data), 16384):
            z.compress(data[i:i + 16384])
            z.flush(zlib.Z_SYNC_FLUSH)
        done += len(data)
    return done * 8 / (time.monotonic() - start) / 1e9


class Bench:
    def __init__(self, bin_dir, seconds):
        self.bin, self.seconds = os.path.abspath(bin_dir), seconds
        self.t = qxnetns.Topology("routed", route_intranet=False)
        cpus = sorted(os.sched_getaffinity(0))
        # Two CPUs for each side's program, the same for every case.
        self.client_cpus = ",".join(map(str, cpus[-2:])) if len(cpus) >= 6 else None
        self.gateway_cpus = ",".join(map(str, cpus[-4:-2])) if len(cpus) >= 6 else None
        self.procs = []
        self.road = None
        self.t_dir = None  # the logs' directory, made by main

    def pinned(self, side, argv):
        cpus = self.client_cpus if side == "client" else self.gateway_cpus
        return (["taskset", "-c", cpus] + argv) if cpus else argv

    def start(self, ns, argv, ready):
        return start_ready(self.t, ns, self.pinned(ns, argv), ready, self.procs)[0]

    def stop_all(self):
        # The road first: its session sees no device of a floor go away.
        if self.road:
            self.road.stop_host()
            self.road.gw.stop()
            self.road = None
        stop_programs(self.procs)

    def client_route(self, dev):
        self.t.run("client", ["ip", "route", "replace", "10.77.1.0/24", "dev", dev], check=True)

    def tun_up(self, ns, dev, cidr):
        self.t.sh(ns, "ip addr add %s dev %s && ip link set %s mtu 1400 up" % (cidr, dev, dev))

    # ---- the cases

    def floor(self, case, route=True):
        """Starts a floor at both ends; returns the two processes. route:
        the intranet is routed through it (else only pings bound to its
        device go there)."""
        g, c = self.t.addr["gateway"], self.t.addr["client"]
        if case == "floor_esp":
            fwd = os.path.join(self.bin, "naive_esp_fwd")
            gw = self.start("gateway", naive_esp_argv(fwd, True, FLOOR_DEV, FLOOR_GATEWAY_TUN,
                                                      g, c, 2, 2, FLOOR_ESP_PORT), "READY")
            cl = self.start("client", naive_esp_argv(fwd, False, FLOOR_DEV, FLOOR_CLIENT_TUN,
                                                     c, g, 2, 2, FLOOR_ESP_PORT), "READY")
        else:
            mode = "tls" if case == "floor_tls" else "tls-grouped"
            prog = os.path.join(self.bin, "tunnel_floor")
            gw = self.start("gateway", [prog, "--mode", mode, "--tun", FLOOR_DEV, "--listen",
                                        g + ":8443"], "LISTENING")
            self.tun_up("gateway", FLOOR_DEV, FLOOR_GATEWAY_TUN)
            cl = self.start("client", [prog, "--mode", mode, "--tun", FLOOR_DEV, "--connect",
                                       g + ":8443"], "READY")
            self.tun_up("client", FLOOR_DEV, FLOOR_CLIENT_TUN)
        if route:
            self.client_route(FLOOR_DEV)
        return cl.pid, gw.pid

    def road_case(self, case, host="session_host"):
        config = "split_esp.conf" if case == "road_esp" else "split.conf"
        gw_args = ["--gzip"] if case == "road_qxp_gzip" else []
        r = e2e_rig.Road(self.bin, config=config, gateway_args=gw_args, host_log_level=20,
                         services=False, start_host=False)
        r.t = self.t
        r.dir = self.t_dir
        r.gw = e2e_rig.Program(self.t, "gateway", "qxgw", self.pinned("gateway", [
            os.path.join(self.bin, "qxgw"), "--config", r.config, "--tun-addr",
            e2e_rig.GATEWAY_TUN, "--listen", self.t.addr["gateway"] + ":443", "--dsid", r.dsid,
            "--log-level", "20"] + gw_args), os.path.join(self.t_dir, "qxgw.log")).wait_ready()
        r.host = e2e_rig.Program(self.t, "client", "session_host", self.pinned("client", [
            os.path.join(self.bin, host), "--port", str(e2e_rig.CONTROL_PORT), "--log-level",
            "20"]), os.path.join(self.t_dir, "session_host.log")).wait_ready()
        self.road = r
        ui = r.up_tunnel(log_level=None)
        if case == "road_esp":
            deadline = time.monotonic() + e2e_rig.ESP_CHECK_SECONDS + e2e_rig.LOAD_MARGIN
            while r.gateway_stats()["esp"] != 1:
                if time.monotonic() > deadline:
                    raise RuntimeError("no ESP: " + r.gateway("stats"))
                self.ping(5, 0.05)
        return ui, r.host.pid(), r.gw.pid()

    # ---- measurements

    def iperf(self, reverse, seconds=None):
        seconds = seconds or self.seconds
        argv = ["iperf3", "-c", INTRANET, "-t", str(seconds), "-O", "1", "-J"]
        if reverse:
            argv.append("-R")
        r = self.t.run("client", argv, check=False, timeout=seconds + 30)
        self.iperf_server_done()
        try:
            return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e9
        except (ValueError, KeyError):
            raise RuntimeError("iperf3 failed: %s %s" % (r.stdout[-300:], r.stderr[-300:]))

    def iperf_server_done(self, seconds=10):
        """Waits (at most `seconds`) until the iperf3 server has no test
        connection open. The client may end while the server's last words
        still wait behind a reverse test's backlog; a tunnel stopped then
        leaves the server holding the test, busy for every later one."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            r = self.t.run("intranet", ["ss", "-Htn", "state", "established", "state",
                                        "close-wait", "( sport = :5201 )"], check=False)
            if not r.stdout.strip():
                return
            time.sleep(0.05)

    def ping(self, count, interval, dev=None):
        """Round trips in ms to the intranet host; dev: through this device
        whatever the routes say."""
        bound = ["-I", dev] if dev else []
        r = self.t.run("client", ["ping", "-n", "-c", str(count), "-i", str(interval), "-W", "1"] +
                       bound + [INTRANET], check=False, timeout=count * interval + 20)
        return [float(x) for x in re.findall(r"time=([\d.]+) ms", r.stdout)] or [1000.0]

    def idle_pair(self, road, floor, rounds, count):
        """The road case and its floor up side by side, idle pings through
        each in alternating rounds of `count` (the order swapped every
        round), so that both see the same state of a shared machine.
        Returns each round's medians: [(road, floor), ...]."""
        ui = None
        try:
            self.floor(floor, route=False)
            ui = self.road_case(road)[0]
            self.ping(3, 0.05)
            self.ping(3, 0.05, FLOOR_DEV)
            medians = []
            for i in range(rounds):
                got = {}
                for dev in (None, FLOOR_DEV) if i % 2 == 0 else (FLOOR_DEV, None):
                    got[dev] = statistics.median(self.ping(count, 0.01, dev))
                medians.append((got[None], got[FLOOR_DEV]))
            return medians
        finally:
            if ui:
                ui.close_socket()
            self.stop_all()

    def measure(self, case):
        ui = None
        try:
            if case in FLOOR_CASES:
                pids = self.floor(case)
            else:
                ui, hp, gp = self.road_case(case)
                pids = (hp, gp)
            self.ping(3, 0.05)  # warm
            idle = self.ping(100, 0.01)
            before = [cpu_seconds(p) for p in pids]
            up = self.iperf(False)
            loaded = []
            t = threading.Thread(target=lambda: loaded.extend(self.ping(int(self.seconds * 20),
                                                                        0.05)))
            t.start()
            down = self.iperf(True)
            t.join()
            used = [cpu_seconds(p) - b for p, b in zip(pids, before)]
            return {"up": up, "down": down, "idle": idle, "idle_median": statistics.median(idle),
                    "idle_max": max(idle), "load_p50": statistics.median(loaded),
                    "load_p99": sorted(loaded)[int(len(loaded) * 0.99) - 1],
                    "cpu_client": used[0], "cpu_gateway": used[1]}
        finally:
            if ui:
                ui.close_socket()
            self.stop_all()

    def allocations_and_memory(self, case, memory_seconds):
        """Allocations per packet of the session host, each direction, and
        its resident memory at the start and the end of a long run."""
        ui, hp, gp = self.road_case(case, host="session_host_counted")
        try:
            self.iperf(False, 2)  # warm-up: buffers and pools at their size

            def sample():
                allocs = int(self.road.host.command("allocs").split()[1])
                info = ui.get_info()
                return allocs, info[2], info[1]  # read from tun, written to tun

            out = {}
            for name, reverse in (("up", False), ("down", True)):
                a0, r0, w0 = sample()
                self.iperf(reverse, 3)
                a1, r1, w1 = sample()
                # Per packet the tunnel carried in the iperf direction.
                packets = (r1 - r0) if not reverse else (w1 - w0)
                out["allocs_per_packet_" + name] = (a1 - a0) / max(packets, 1)
            if memory_seconds:
                rss = []
                t = threading.Thread(target=lambda: self.iperf(False, memory_seconds))
                t.start()
                time.sleep(5)
                while t.is_alive():
                    rss.append(rss_kib(hp))
                    time.sleep(2)
                t.join()
                out["rss_growth_kib"] = rss[-1] - rss[0] if len(rss) > 1 else 0
            return out
        finally:
            ui.close_socket()
            self.stop_all()


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("tunnel_bench: needs root", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    smoke = "--smoke" in argv
    reps = 1 if smoke else int(argv[argv.index("--reps") + 1]) if "--reps" in argv else 3
    seconds = 2 if smoke else int(argv[argv.index("--seconds") + 1]) if "--seconds" in argv else 5
    bench = Bench(argv[0], seconds)
    results = {}
    idle_ratios = {}  # per idle pair: per repetition, each round's ratio
    bench.t_dir = tempfile.mkdtemp(prefix="qx-bench-")
    bench.t.up()
    try:
        bench.t.start_services()
        cases = list(ROAD_CASES + FLOOR_CASES)
        if "--cases" in argv:
            wanted = argv[argv.index("--cases") + 1].split(",")
            unknown = [c for c in wanted if c not in cases]
            if unknown:
                raise SystemExit("tunnel_bench: unknown cases " + ",".join(unknown))
            cases = wanted
        pairs = [p for p in IDLE_PAIRS if p[1] in cases and p[2] in cases]
        rounds, count = (2, 20) if smoke else (8, 50)
        for rep in range(reps):
            random.shuffle(cases)
            for case in cases:
                r = bench.measure(case)
                if case == "road_qxp_gzip":
                    # Its baseline right beside it, in the same state of
                    # the machine.
                    r["zlib"] = zlib_alone(0.5 if smoke else 3.0)
                    print("rep %d zlib alone at the client's settings: %.3f Gbit/s" % (
                        rep, r["zlib"]), flush=True)
                results.setdefault(case, []).append(r)
                print("rep %d %-18s up %.3f down %.3f Gbit/s; idle ping %.3f ms (max %.2f), "
                      "under load p50 %.2f p99 %.2f ms; cpu client %.2f s gateway %.2f s" % (
                          rep, case, r["up"], r["down"], r["idle_median"], r["idle_max"],
                          r["load_p50"], r["load_p99"], r["cpu_client"], r["cpu_gateway"]),
                      flush=True)
            for name, road, floor in pairs if rep % 2 == 0 else pairs[::-1]:
                m = bench.idle_pair(road, floor, rounds, count)
                ratios = [r / f for r, f in m]
                idle_ratios.setdefault(name, []).append(ratios)
                print("rep %d idle %s / %s: %.3f / %.3f ms (median of the rounds), per round %s; "
                      "ratio %.3f (median of the rounds)" % (
                          rep, road, floor, statistics.median(r for r, _ in m),
                          statistics.median(f for _, f in m),
                          " ".join("%.2f" % x for x in ratios), statistics.median(ratios)),
                      flush=True)
        mem = {}
        for case in ("road_esp", "road_qxp") if {"road_esp", "road_qxp"} <= set(cases) else ():
            mem[case] = bench.allocations_and_memory(case, 0 if smoke or case != "road_qxp"
                                                     else 30)
            print("%s: %s" % (case, json.dumps(mem[case])), flush=True)
    finally:
        bench.stop_all()
        bench.t.down()
        shutil.rmtree(bench.t_dir, ignore_errors=True)
    def med(case, key):
        return statistics.median(r[key] for r in results[case])

    def med_ratio(case, key, base):
        """The median over the repetitions of key / base, each repetition's
        pair measured side by side."""
        return statistics.median(r[key] / r[base] for r in results[case])

    def p99(values):
        ordered = sorted(values)
        return ordered[max(0, int(len(ordered) * 0.99) - 1)]

    print()
    print("%-18s %8s %8s %10s %10s" % ("case", "up", "down", "ping med", "ping max"))
    for case in [c for c in ROAD_CASES + FLOOR_CASES if c in results]:
        print("%-18s %8.3f %8.3f %10.3f %10.2f" % (
            case, med(case, "up"), med(case, "down"), med(case, "idle_median"),
            max(r["idle_max"] for r in results[case])))
    print()
    gates = []

    alloc_gates = []

    def ratio(name, value, op=None, target=None):
        if op is None:
            print("RATIO tunnel_bench %s %.3f reported" % (name, value))
            return
        print("RATIO tunnel_bench %s %.3f %s%s" % (name, value, op, target))
        met = value >= target if op == ">=" else value <= target
        gates.append(met)
        if name.startswith("allocs_per_packet_"):
            alloc_gates.append(met)
            if not met:
                print("ALLOCATES %s %.3f per packet" % (name, value))

    def ratio_of(name, cases, value, op=None, target=None):
        """A ratio over these cases, when all of them ran; value is called
        only then."""
        if all(c in results or c in mem for c in cases):
            ratio(name, value(), op, target)

    for d in ("up", "down"):
        ratio_of("esp_vs_floor_esp_" + d, ("road_esp", "floor_esp"),
                 lambda: med("road_esp", d) / med("floor_esp", d), ">=", 1.05)
        ratio_of("qxp_vs_floor_tls_" + d, ("road_qxp", "floor_tls"),
                 lambda: med("road_qxp", d) / med("floor_tls", d), ">=", 1.2)
        ratio_of("qxp_vs_floor_tls_grouped_" + d, ("road_qxp", "floor_tls_grouped"),
                 lambda: med("road_qxp", d) / med("floor_tls_grouped", d))
    ratio_of("qxp_gzip_vs_zlib_up", ("road_qxp_gzip",),
             lambda: med_ratio("road_qxp_gzip", "up", "zlib"), ">=", 0.7)
    ratio_of("qxp_gzip_vs_zlib_down", ("road_qxp_gzip",),
             lambda: med_ratio("road_qxp_gzip", "down", "zlib"))
    # The idle-ping gates. Where QXP's idle ping waits that the floor's does
    # not (perf traces of the devices and of the programs' threads, road and
    # floor side by side): 0.1-0.18 ms over floor_tls's 0.4-0.5 ms on a
    # quiet machine, 0.02-0.1 ms over 0.2-0.3 ms on a loaded one, nearly
    # all at the client's two hand-offs between threads. Out, the event-loop
    # thread frames the packet, announces the write's completion and wakes
    # the QXP worker through the socket pair (11-20 us), the worker waits
    # for a CPU (9-20 us) and runs one more pass before its TLS write (9-18
    # us over the floor's write). Back, the worker queues the read's
    # completion and wakes the loop thread through the other socket pair,
    # which takes it and writes the tun (11-30 us over the floor). qxgw
    # adds up to 25 us over the floor's gateway. No timer, Nagle
    # (TCP_NODELAY at both ends), delayed ACK or poll time-out takes part.
    # The hand-offs are the design's; measured so, the ratio was 1.21-1.44
    # per run (highest on a quiet machine) and 1.5 holds.
    for name, _, _ in IDLE_PAIRS:
        if name in idle_ratios:
            ratio(name, statistics.median(x for rep in idle_ratios[name] for x in rep), "<=", 1.5)
    # No idle ping waits long: the 99th percentile of every idle ping of
    # the case (100 a repetition) is gated. A wait the code makes (a timer,
    # a deferred flush) would delay many of them; the slowest single one is
    # a hiccup of a shared machine's scheduler (35 ms seen once), so it is
    # only reported.
    for case in ROAD_CASES:
        ratio_of("idle_ping_p99_ms_" + case, (case,),
                 lambda: p99(x for r in results[case] for x in r["idle"]), "<=", 20)
        ratio_of("idle_ping_max_ms_" + case, (case,),
                 lambda: max(r["idle_max"] for r in results[case]))
    if mem:
        ratio("allocs_per_packet_esp_up", mem["road_esp"]["allocs_per_packet_up"], "<=", 0.05)
        ratio("allocs_per_packet_esp_down", mem["road_esp"]["allocs_per_packet_down"], "<=",
              0.05)
        ratio("allocs_per_packet_qxp_send", mem["road_qxp"]["allocs_per_packet_up"], "<=", 1.05)
        ratio("allocs_per_packet_qxp_receive", mem["road_qxp"]["allocs_per_packet_down"])
        if "rss_growth_kib" in mem["road_qxp"]:
            ratio("rss_growth_kib_30s", mem["road_qxp"]["rss_growth_kib"], "<=", 1024)
    if smoke:
        # Allocation checks hold in the smoke run too; the speeds do not.
        return 0 if all(alloc_gates) else 1
    return 0 if all(gates) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
