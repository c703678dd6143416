#!/usr/bin/python3
"""The service owner's plain client while another user storms the control
port, against the same client without the storm, in the same run.

    control_storm_bench.py BIN_DIR [--rounds N] [--seconds S] [--smoke]

BIN_DIR is a build's bin directory (qxsvc, qxgw): a set-uid copy of its
qxsvc runs in service mode (as the controller starts it) as the throw-away
user qxuser, in the client namespace of the road of tests/e2e/qxsvc_road.py.
Each round has two phases, their order alternating from round to round:

  calm   the owner's client (tests/control_peer/owner_tries.py: a plain
         connect, the open request, its reply, close) tries every 0.5 s for
         S/3 seconds; nothing else connects;
  storm  the user qxother keeps 40 x 200 non-blocking connects to the port
         in flight, each one that completes closed and replaced
         (tests/control_peer/connect_storm.py), while the owner's client
         tries every 0.5 s for S seconds.

Prints each phase, then

    RATIO control_storm_bench <case> <value> <op><target>   (or "reported")

  served_share_storm        tries served / tries, in the storms          >=1
  within_2s_share_storm     tries served within 2 s / tries              >=0.95
  within_2s_storm_vs_calm   that share over the calm phases' share       >=0.95
  slowest_try_s_storm       the slowest try in the storms, seconds       <=5
  slowest_try_s_calm, median_try_ms_storm, median_try_ms_calm,
  median_try_storm_vs_calm, storm_connects_per_s                         reported
  resent_share_storm        tries whose connect took a second or more
                            (the kernel dropped a connection request and
                            the client sent it again) / tries            reported
  service_rss_growth_kib    the service's resident memory during the
                            storms, over its size 5 s into the first     <=1024
  service_fd_growth         its descriptors during the storms, over
                            those before (the owner lookups' socket, the
                            owner's client, a command's pipes while a
                            session ends)                                <=4

and exits 1 when a gated ratio misses. --smoke: one round of a small storm
(8 x 200 connects in flight) for 5 s, and only "every try served" and the
descriptors gated (the test command runs it). Defaults: 2 rounds, S = 30.
Needs root: without it the run is skipped (exit 77), and under CI=true it
fails.
"""
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import control_storm  # noqa: E402
from qxsvc_road import QxsvcRoad  # noqa: E402



def phase(road, svc, storming, seconds, processes):
    """The owner's tries for `seconds`, in a storm or not; the tries'
    result with "storm" (its counts) and "samples" ([(seconds since the
    start, (rss KiB, descriptors))])."""
    storm = control_storm.Storm(road, seconds + 2, processes=processes) if storming else None
    tries = control_storm.OwnerTries(road, seconds)
    start = time.monotonic()
    samples = []
    while tries.running():
        samples.append((time.monotonic() - start, control_storm.usage(svc.pid())))
        time.sleep(0.5)
    result = tries.result()
    result["storm"] = storm.result() if storm else None
    result["samples"] = samples
    return result


def option(argv, name, default):
    return int(argv[argv.index(name) + 1]) if name in argv else default


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("control_storm_bench: needs root", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    smoke = "--smoke" in argv
    rounds = 1 if smoke else option(argv, "--rounds", 2)
    seconds = 5 if smoke else option(argv, "--seconds", 30)
    processes = 8 if smoke else 40
    phases = {"calm": [], "storm": []}
    with QxsvcRoad(os.path.abspath(argv[0])) as road:
        svc = road.qxsvc([], env=[control_storm.NO_QUARANTINE])
        if not road.wait_listening(svc):
            raise RuntimeError("qxsvc does not listen: %s" % svc.err())
        # Refusals logged as a user interface would have the service log.
        control_storm.set_log_level(road, 10)
        fds_before = control_storm.usage(svc.pid())[1]
        for rnd in range(rounds):
            for kind in ("calm", "storm") if rnd % 2 == 0 else ("storm", "calm"):
                r = phase(road, svc, kind == "storm",
                          seconds if kind == "storm" else max(seconds // 3, 3), processes)
                phases[kind].append(r)
                print("round %d %-5s tries %d served %d within 2 s %d resent %d slowest %.3f s "
                      "median %.1f ms%s" % (
                          rnd, kind, r["tries"], r["served"], r["within2s"],
                          sum(c >= 1.0 for c in r["connect"]), r["slowest"],
                          statistics.median(r["took"]) * 1000 if r["took"] else 0,
                          "; storm: %(connected)d connects completed, %(failed)d failed"
                          % r["storm"] if r["storm"] else ""), flush=True)
        road.kill_as("qxuser", svc, signal.SIGTERM)
        svc.wait(30)

    def total(kind, key):
        return sum(r[key] for r in phases[kind])

    def share(kind, key):
        return total(kind, key) / max(total(kind, "tries"), 1)

    def took(kind):
        return [t for r in phases[kind] for t in r["took"]] or [0.0]

    storms = phases["storm"]
    later = [u for r in storms for at, u in r["samples"] if r is not storms[0] or at >= 5]
    first = next((u for at, u in storms[0]["samples"] if at >= 5), later[0] if later else None)
    rss_growth = max(u[0] for u in later) - first[0] if first else 0
    fd_growth = max(u[1] for r in storms for _, u in r["samples"]) - fds_before
    connects = sum(r["storm"]["connected"] for r in storms)

    gates, smoke_gates = [], []
    print()

    def ratio(name, value, op=None, target=None, in_smoke=False):
        if op is None:
            print("RATIO control_storm_bench %s %.3f reported" % (name, value))
            return
        print("RATIO control_storm_bench %s %.3f %s%s" % (name, value, op, target))
        met = value >= target if op == ">=" else value <= target
        gates.append(met)
        if in_smoke:
            smoke_gates.append(met)

    ratio("served_share_storm", share("storm", "served"), ">=", 1, in_smoke=True)
    ratio("within_2s_share_storm", share("storm", "within2s"), ">=", 0.95)
    ratio("within_2s_storm_vs_calm",
          share("storm", "within2s") / max(share("calm", "within2s"), 1e-9), ">=", 0.95)
    ratio("slowest_try_s_storm", max(took("storm")), "<=", 5)
    ratio("slowest_try_s_calm", max(took("calm")))
    ratio("median_try_ms_storm", statistics.median(took("storm")) * 1000)
    ratio("median_try_ms_calm", statistics.median(took("calm")) * 1000)
    ratio("median_try_storm_vs_calm",
          statistics.median(took("storm")) / max(statistics.median(took("calm")), 1e-6))
    ratio("storm_connects_per_s", connects / (seconds * len(storms)))
    ratio("resent_share_storm",
          sum(c >= 1.0 for r in storms for c in r["connect"]) / max(total("storm", "tries"), 1))
    ratio("service_rss_growth_kib", rss_growth, "<=", 1024)
    ratio("service_fd_growth", fd_growth, "<=", 4, in_smoke=True)
    if smoke:
        return 0 if all(smoke_gates) else 1
    return 0 if all(gates) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
