#!/usr/bin/python3
"""The main job: the whole road from the command line, between network
namespaces, as a person would watch it.

    main_job.py BIN_DIR

BIN_DIR is the bin directory of a build tree (build-release/bin, say).
Brings the namespaces up (a client with its own /etc and users, a router,
the gateway, an intranet with a DNS server and a web page), starts the test
gateway of BIN_DIR serving the web sign-in and the tunnel on port 443, and
installs the build's programs with its install step (`cmake --install` of
the build tree, DESTDIR a staging directory of the job). A user of the
client runs the installed set-uid root qxsvc as the command-line client:
qxsvc checks the gateway, signs in with a user and password, brings the
tunnel up; the job pings the intranet, looks a name up through the
tunnel's DNS and fetches the intranet's page through it; the user signs
out (the SIGQUIT a user interface sends at sign-out) and qxsvc gives the
host back and ends. Then everything is torn down and the host's routes,
links, addresses, firewall rules, resolver and hosts files are compared
with the snapshot taken before. qxsvc's and the gateway's logs are kept in QX_ROAD_LOG_DIR (default
$HOME/.corvane_networks/quexa/). Exit status 0 when all of it worked.
Needs root; nothing is done outside the namespaces it makes.
"""
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_rig import INTRANET, RoadError  # noqa: E402
from qxsvc_road import SIGNIN_PASSWORD, SIGNIN_USER, QxsvcRoad  # noqa: E402

WEB = "web.intra.test"


def say(text=""):
    print(text, flush=True)


def command_line(road, svc):
    return "qxsvc " + " ".join("***" if prev == "-p" else a
                               for prev, a in zip([""] + svc.args, svc.args))


def the_road(road, checks):
    say("== qxsvc, set-uid root, run by the user qxuser (uid 54321)")
    say("   installed by the build's install step: %s" % road.program)
    started = time.monotonic()
    svc = road.qxsvc(["-h", road.GATEWAY, "-u", SIGNIN_USER, "-p", SIGNIN_PASSWORD, "-f",
                      road.certificate_for("qxuser"), "-L", "3"])
    say("   $ " + command_line(road, svc))
    road.wait_tunnel(svc)
    say("   tunnel up after %.2f s (start to the tunnel's connect reply)"
        % (time.monotonic() - started))
    for line in svc.out().splitlines():
        say("   qxsvc: " + line)
    owner = svc.status_line()
    checks.append(owner is not None and owner[:3] == ["0", "0", "54321"])
    say("   qxsvc's uids (real, effective, saved): %s" % " ".join((owner or ["?"] * 3)[:3]))
    logins = road.logins()
    upgrades = road.front_command("upgrades")
    checks.append(len(logins) == 1 and upgrades and all(ok for _, ok in upgrades))
    say("   gateway: %d sign-in, tunnel upgrades (service, DSID of that sign-in) %s"
        % (len(logins), upgrades))
    routes = [l for l in road.routes().splitlines() if "tun" in l]
    say("   routes through the tunnel: %s" % "; ".join(routes))
    sent, got, rtts = road.ping(count=5, interval=0.2, answered=True)
    checks.append(got == 5)
    rtt = ("min/median/max %.2f/%.2f/%.2f ms" % (min(rtts), sorted(rtts)[len(rtts) // 2],
                                                  max(rtts))) if rtts else "no reply"
    say("   ping %s: %d of %d answered, %s" % (INTRANET, got, sent, rtt))
    addr = road.lookup("web")
    checks.append(addr == INTRANET)
    say("   name 'web' (search suffix intra.test, the intranet's DNS): %s" % addr)
    page = road.fetch("http://%s/" % WEB)
    checks.append(page == "quexa intranet\n")
    say("   page http://%s/: %r" % (WEB, page))
    say("== sign-out: the user sends qxsvc SIGQUIT")
    checks.append(road.kill_as("qxuser", svc, signal.SIGQUIT))
    status = svc.wait(30)
    checks.append(status == 0)
    say("   qxsvc ended with status %s" % status)
    log = road.log_of("qxuser")
    checks.append("received onDisconnect with reason = 0" in log)
    checks.append(road.wait_tun_gone())
    say("   tunnel gone; disconnect reason %s" % (
        "0" if "received onDisconnect with reason = 0" in log else "?"))
    return log



def write_private(path, text):
    """Writes a log readable by its owner only (mode 0600), also over an
    older copy of another mode; a link in its place is not followed."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o600)
    with os.fdopen(fd, "w") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(text)

def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("main job: needs root (it makes network namespaces)", file=sys.stderr)
        return 77 if os.environ.get("CI") != "true" else 1
    build = os.path.abspath(argv[0])
    tree = os.path.dirname(build)
    if not os.path.exists(os.path.join(tree, "cmake_install.cmake")):
        print("main job: %s is not the bin directory of a build tree (no %s to install "
              "from)" % (build, os.path.join(tree, "cmake_install.cmake")), file=sys.stderr)
        return 2
    logdir = os.environ.get("QX_ROAD_LOG_DIR") or os.path.join(
        os.path.expanduser("~"), ".corvane_networks", "quexa")
    checks = []
    road = QxsvcRoad(build, install_from=tree)
    say("== the road: client -> router -> gateway -> intranet, in private namespaces")
    logs = {}
    try:
        road.up()
        say("   test gateway on %s:443 (sign-in and tunnel), certificate SHA-256 %s..." % (
            road.t.addr["gateway"], road.pin("SHA256")[:12]))
        logs["qxsvc.log"] = the_road(road, checks)
        logs.update(road.logs())
    except (RoadError, OSError) as e:
        say("FAILED: %s" % e)
        checks.append(False)
        if road.dir:
            logs["qxsvc.log"] = road.log_of("qxuser")
            logs.update(road.logs())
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
        for name, target in (("qxsvc.log", "road-qxsvc.log"), ("qxgw.log", "road-gateway.log"),
                             ("web_front.log", "road-front.log")):
            if name in logs:
                path = os.path.join(logdir, target)
                write_private(path, logs[name])
                if os.stat(path).st_mode & 0o777 != 0o600:
                    checks.append(False)
                    say("   %s is not mode 0600" % path)
        say("   logs in %s (road-qxsvc.log, road-gateway.log, road-front.log)" % logdir)
    except OSError as e:
        say("   logs not kept: %s" % e)
    ok = all(checks)
    say("MAIN JOB %s" % ("PASSED" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
