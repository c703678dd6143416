#!/usr/bin/python3
"""ESP through the tunnel between two namespaces, against a minimal
forwarder measured in the same run.

    esp_tunnel_iperf.py BUILD_DIR [--reps N] [--seconds S] [--smoke]

Two namespaces on one veth link (MTU 1500): the client test program and the
test gateway (key management over TCP, the engine, real tun devices of MTU
1400) against bench/naive_esp_fwd on both ends (the landed codec, one packet
per system call, keys given on the command line). For each of AES-128-CBC +
HMAC-SHA1-96 and AES-256-CBC + HMAC-MD5-96, no compression, in interleaved
repetitions: iperf3 with one TCP flow each direction, the CPU seconds both
tunnel processes used per gigabyte carried, and the in-tunnel ping round
trip. Medians per case; prints

    RATIO esp_tunnel_iperf <case> <engine/forwarder> <op><target>

and exits 1 when a gated ratio misses (AES-128/SHA1: throughput >= 1.05 and
CPU per GB <= 1.0 each direction). --smoke: one short repetition, nothing
gated. Needs root (about three minutes with the defaults). Both tunnel
processes are pinned to CPUs of their own, the same for either
implementation.
"""
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
import qxnetns  # noqa: E402
from netns_programs import (LOAD_MARGIN, cpu_seconds, naive_esp_argv, read_line,  # noqa: E402
                            start_ready, stop_process, stop_programs)

CLIENT_TUN, GATEWAY_TUN = "10.77.2.2", "10.77.2.1"
SUITES = {"aes128_sha1": (2, 2), "aes256_md5": (5, 1)}


class Bench:
    def __init__(self, build, seconds):
        self.build, self.seconds = build, seconds
        self.t = qxnetns.Topology(variant="onlink")
        self.procs = []
        cpus = sorted(os.sched_getaffinity(0))
        self.cpus = (cpus[-1], cpus[-2]) if len(cpus) >= 4 else None

    def start(self, ns, argv, cpu, ready):
        if self.cpus:
            argv = ["taskset", "-c", str(cpu)] + argv
        return start_ready(self.t, ns, argv, ready, self.procs)

    def pid_of(self, p):
        # taskset execs the program: the PID stays.
        return p.pid

    def stop_all(self):
        stop_programs(self.procs)

    def tunnel(self, impl, suite):
        cipher, hmac = SUITES[suite]
        cpu_c, cpu_g = self.cpus or (0, 0)
        g, c = self.t.addr["gateway"], self.t.addr["client"]
        if impl == "engine":
            gw, line = self.start("gateway", [
                os.path.join(self.build, "bin", "kmp_esp_gateway"), "--listen", g + ":0",
                "--esp-addr", g, "--tun-addr", GATEWAY_TUN + "/24", "--client-addr", CLIENT_TUN,
                "--route", GATEWAY_TUN + "/32", "--log-level", "10",
                "--offer", "port=4500,cipher=%d,hmac=%d,idle=5,retries=3" % (cipher, hmac)],
                cpu_g, "PORT")
            port = int(line.split()[1])
            cl, _ = self.start("client", [
                os.path.join(self.build, "bin", "kmp_esp_client"), "--gateway",
                "%s:%d" % (g, port), "--log-level", "10"], cpu_c, "READY")
            # The offer's check (3 keep-alives a second apart) on a busy machine.
            deadline = time.monotonic() + 3 + qxnetns.LOAD_MARGIN
            while True:
                cl.stdin.write(b"status\n")
                cl.stdin.flush()
                status = read_line(cl.stdout, 3 + qxnetns.LOAD_MARGIN,
                                   "the client's status line").decode()
                if "esp=1" in status:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("the engine's tunnel did not reach ESP: " + status)
                time.sleep(0.2)
            return cl, gw
        fwd = os.path.join(self.build, "bin", "naive_esp_fwd")
        gw, _ = self.start("gateway", naive_esp_argv(fwd, True, "qxfwd0", GATEWAY_TUN + "/24",
                                                     g, c, cipher, hmac), cpu_g, "READY")
        cl, _ = self.start("client", naive_esp_argv(fwd, False, "qxfwd0", CLIENT_TUN + "/24",
                                                    c, g, cipher, hmac), cpu_c, "READY")
        return cl, gw

    def iperf(self, reverse, pids):
        argv = ["iperf3", "-c", GATEWAY_TUN, "-t", str(self.seconds), "-f", "m", "-J"]
        if reverse:
            argv.append("-R")
        before = sum(cpu_seconds(p) for p in pids)
        r = self.t.run("client", argv, check=False, timeout=self.seconds + 30)
        used = sum(cpu_seconds(p) for p in pids) - before
        import json
        try:
            data = json.loads(r.stdout)
            end = data["end"]["sum_received"]
            gbit = end["bits_per_second"] / 1e9
            gbytes = end["bytes"] / 1e9
        except (ValueError, KeyError):
            raise RuntimeError("iperf3 failed: %s %s" % (r.stdout[-300:], r.stderr[-300:]))
        return gbit, used / gbytes if gbytes else float("inf")

    def ping(self):
        r = self.t.run("client", ["ping", "-n", "-q", "-c", "20", "-i", "0.02", GATEWAY_TUN],
                       check=False)
        m = re.search(r"= [\d.]+/([\d.]+)/", r.stdout)
        return float(m.group(1)) if m else float("inf")

    def measure(self, impl, suite):
        cl, gw = self.tunnel(impl, suite)
        server = self.t.popen("gateway", ["iperf3", "-s", "-B", GATEWAY_TUN],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            pids = [self.pid_of(cl), self.pid_of(gw)]
            up = self.iperf(False, pids)
            down = self.iperf(True, pids)
            rtt = self.ping()
        finally:
            stop_process(server, "iperf3 -s", LOAD_MARGIN)
            self.stop_all()
        return {"up": up[0], "down": down[0], "cpu_up": up[1], "cpu_down": down[1], "rtt": rtt}


def main(argv):
    if os.geteuid() != 0:
        print("esp_tunnel_iperf: needs root", file=sys.stderr)
        return 77
    build = os.path.abspath(argv[0])
    smoke = "--smoke" in argv
    reps = 1 if smoke else int(argv[argv.index("--reps") + 1]) if "--reps" in argv else 5
    seconds = 2 if smoke else int(argv[argv.index("--seconds") + 1]) if "--seconds" in argv else 4
    bench = Bench(build, seconds)
    results = {}
    bench.t.up()
    try:
        for rep in range(reps):
            for suite in SUITES:
                # Alternate which goes first, so that drift hits both alike.
                order = ("engine", "naive") if rep % 2 == 0 else ("naive", "engine")
                for impl in order:
                    r = bench.measure(impl, suite)
                    results.setdefault((impl, suite), []).append(r)
                    print("rep %d %-6s %-11s up %.2f down %.2f Gbit/s, cpu %.2f/%.2f s/GB, "
                          "rtt %.3f ms" % (rep, impl, suite, r["up"], r["down"], r["cpu_up"],
                                           r["cpu_down"], r["rtt"]), flush=True)
    finally:
        bench.stop_all()
        bench.t.down()

    failed = False
    for suite in SUITES:
        def med(impl, key):
            return statistics.median(r[key] for r in results[(impl, suite)])
        print("%s medians: engine up %.2f down %.2f Gbit/s, forwarder up %.2f down %.2f Gbit/s; "
              "rtt %.3f vs %.3f ms" % (suite, med("engine", "up"), med("engine", "down"),
                                       med("naive", "up"), med("naive", "down"),
                                       med("engine", "rtt"), med("naive", "rtt")))
        gated = suite == "aes128_sha1" and not smoke
        for key, op, target in (("up", ">=", 1.05), ("down", ">=", 1.05),
                                ("cpu_up", "<=", 1.0), ("cpu_down", "<=", 1.0),
                                ("rtt", "<=", 1.5)):
            ratio = med("engine", key) / med("naive", key)
            name = "%s_%s" % ({"up": "throughput_up", "down": "throughput_down",
                               "cpu_up": "cpu_per_gb_up", "cpu_down": "cpu_per_gb_down",
                               "rtt": "ping_rtt"}[key], suite)
            print("RATIO esp_tunnel_iperf %s %.3f %s%s" % (name, ratio, op, target))
            ok = ratio >= target if op == ">=" else ratio <= target
            if gated and key != "rtt" and not ok:
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
