#!/usr/bin/python3
"""The main job: a real tunnel between network namespaces, as a person would
watch it.

    main_job.py BUILD_DIR

Brings the namespaces up (a client with its own /etc, a router, the
gateway, an intranet with a DNS server, a web page and iperf3), starts the
test gateway and the service side (the session host) of BUILD_DIR, and a
user interface asks for a tunnel: first over TLS (QXP), then with ESP. Each
time it pings the intranet, looks a name up through the tunnel's DNS,
fetches the intranet's page, measures one TCP flow each way with iperf3,
prints the service's statistics and disconnects. Then it tears everything
down and compares the host's routes, links, addresses, firewall rules,
resolver and hosts files with the snapshot taken before. The service's and
the gateway's logs are kept in QX_ROAD_LOG_DIR (default
$HOME/.corvane_networks/quexa/). Exit status 0 when all of it worked. Needs
root; nothing is done outside the namespaces it makes.
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_rig import INTRANET, Road, RoadError  # noqa: E402

WEB = "web.intra.test"


def say(text=""):
    print(text, flush=True)


def iperf(road, reverse, seconds=3):
    argv = ["iperf3", "-c", INTRANET, "-t", str(seconds), "-J"] + (["-R"] if reverse else [])
    r = road.run("client", argv, timeout=seconds + 30)
    try:
        end = json.loads(r.stdout)["end"]
        return end["sum_received"]["bits_per_second"] / 1e9
    except (ValueError, KeyError):
        return None


def session(road, label, checks):
    say("== tunnel over %s" % label)
    started = time.monotonic()
    ui = road.up_tunnel(log_level=30)
    say("   up after %.2f s (connect request to the service's 109)" % (time.monotonic() - started))
    if label == "ESP":
        deadline = time.monotonic() + 10
        while road.gateway_stats()["esp"] != 1 and time.monotonic() < deadline:
            road.ping(count=1, wait=1)
    sent, got, rtts = road.ping(count=5, interval=0.2)
    checks.append(got == sent)
    rtt = ("min/median/max %.2f/%.2f/%.2f ms" % (min(rtts), sorted(rtts)[len(rtts) // 2],
                                                  max(rtts))) if rtts else "no reply"
    say("   ping %s: %d of %d answered, %s" % (INTRANET, got, sent, rtt))
    addr = road.lookup("web")
    checks.append(addr == INTRANET)
    say("   name 'web' (search suffix intra.test, the intranet's DNS): %s" % addr)
    page = road.fetch("http://%s/" % WEB)
    checks.append(page == "quexa intranet\n")
    say("   page http://%s/: %r" % (WEB, page))
    up, down = iperf(road, False), iperf(road, True)
    checks.append(up is not None and down is not None)
    say("   iperf3, one TCP flow: %s Gbit/s up, %s Gbit/s down" % (
        "%.2f" % up if up else "-", "%.2f" % down if down else "-"))
    info = ui.get_info()
    checks.append(info[14] == label.split()[0].replace("QXP", "SSL"))
    say("   statistics: transport %s, %s, compression %s; %d packets (%d bytes) into the "
        "tunnel, %d packets (%d bytes) out; %d dropped" % (
            info[14], info[12], info[13], info[2], info[4], info[1], info[3], info[8]))
    status, groups = ui.get_cfg()
    say("   configuration: status %d, groups %s" % (
        status, ", ".join(str(g) for g, _ in groups)))
    reason = ui.disconnect()
    checks.append(reason == 0)
    say("   disconnected with reason %s" % reason)


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("main job: needs root (it makes network namespaces)", file=sys.stderr)
        return 77 if os.environ.get("CI") != "true" else 1
    build = os.path.abspath(argv[0])
    logdir = os.environ.get("QX_ROAD_LOG_DIR") or os.path.join(
        os.path.expanduser("~"), ".corvane_networks", "quexa")
    checks = []
    road = Road(build)
    say("== the road: client -> router -> gateway -> intranet, in private namespaces")
    try:
        road.up()
        say("   test gateway on %s:443, certificate pin sha256:%s..." % (
            road.t.addr["gateway"], road.gw.values["PIN"][:16]))
        session(road, "QXP (TLS)", checks)
        road.gateway("config " + os.path.join(HERE, "configs", "split_esp.conf"))
        session(road, "ESP", checks)
        logs = road.logs()
    except (RoadError, OSError) as e:
        say("FAILED: %s" % e)
        checks.append(False)
        logs = road.logs() if road.dir else {}
    finally:
        road.down()
    say("== torn down")
    if road.host_diff is None:
        checks.append(False)
        say("   host state: not compared")
    elif road.host_diff:
        checks.append(False)
        say("   host state differs from before:")
        for line in road.host_diff:
            say("     " + line)
    else:
        say("   host state: routes, links, addresses, iptables and ip6tables rules, "
            "/etc/resolv.conf and /etc/hosts are as before")
    try:
        os.makedirs(logdir, mode=0o700, exist_ok=True)
        for name, target in (("session_host.log", "road-service.log"),
                             ("qxgw.log", "road-gateway.log")):
            if name in logs:
                with open(os.path.join(logdir, target), "w") as f:
                    f.write(logs[name])
        say("   logs in %s (road-service.log, road-gateway.log)" % logdir)
    except OSError as e:
        say("   logs not kept: %s" % e)
    ok = all(checks)
    say("MAIN JOB %s" % ("PASSED" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
