#!/usr/bin/python3
"""Network namespaces for end-to-end tests: a client, a router, a gateway and
an intranet, joined by veth links, on no interface of the real host.

    client  c0 198.18.7.1/24 ---- r0 198.18.7.254/24  router
            default via 198.18.7.254  r1 198.18.10.1/24 ---- g0 198.18.10.2/24  gateway
                                                      g1 10.77.1.1/24 ---- n0 10.77.1.10/24  intranet

Variants: "routed" (above; the router forwards), "proxy" (the router runs
squid on 198.18.7.254 ports 3128 and 80, and forwards nothing), "onlink" (no router: the
client's c0 198.18.10.7/24 sits on the gateway's link and its default route
goes via the gateway). With route_intranet the router also routes
10.77.0.0/16 to the gateway, so the intranet is reachable without a tunnel.

Every namespace is held by an anchor process, `unshare --net --mount --pid
--fork --kill-child sleep infinity`, started with PR_SET_PDEATHSIG so that
it dies with the harness; its pid namespace ends every process started in it
(services are started there), so nothing outlives the harness, not even
after SIGKILL. Links are made from inside one namespace with the peer put
straight into the other. The client's mount namespace has an overlay on
/etc whose upper layer is a tmpfs that no path of the host holds. Anchors,
services and commands are ended by PID only.

Module:
    with Topology(variant="routed", route_intranet=True) as t:
        t.start_services()                 # dnsmasq, iperf3 -s, http.server
        t.run("client", ["ping", "-c1", t.addr["intranet"]])
        env = t.env()                      # QX_NETNS_* for a test program
Command line:
    qxnetns.py up   [options]              hold it: prints "export ..." lines
                                           and READY; ends on EOF of stdin,
                                           SIGTERM or SIGINT
    qxnetns.py run  [options] -- CMD...    up, CMD in the client (net and
                                           mount) with QX_NETNS_* set, down;
                                           exits with CMD's status
    qxnetns.py exec NS [--mount] -- CMD... CMD in NS of a held topology
                                           (PIDs from QX_NETNS_*)
    options: --variant routed|proxy|onlink  --route-intranet  --services
             --proxy-user U --proxy-password P
"""
import argparse
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from child_end import LOAD_MARGIN, ChildNotEnded, kill_process, read_line  # noqa: E402,F401

NAMESPACES = ("client", "router", "gateway", "intranet")
TMP_PREFIX = "qx-netns-"
GATEWAY_NAME = "gw.qx.test"
GATEWAY_ADDR = "198.18.10.2"
WEB_NAME = "web.intra.test"
PROXY_PORT = 3128
# The port a proxy named without one is reached at.
PROXY_DEFAULT_PORT = 80
WEB_TEXT = "quexa intranet\n"
# LOAD_MARGIN (tests/support/child_end.py): what a machine shared with
# other work (load 70 on 8 cores) adds on top of a bound of the product's
# in the time limits of the rows that run here: they say what the product
# promises, not how fast a quiet machine is.

IP = "/usr/sbin/ip"
NSENTER = "/usr/bin/nsenter"
UNSHARE = "/usr/bin/unshare"

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with(parent_pid):
    """preexec_fn: the child gets SIGKILL when the harness's thread ends."""
    def set_pdeathsig():
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent_pid:
            os._exit(1)
    return set_pdeathsig


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _stop(proc, grace=3.0):
    """Ends one process we started, by its PID: SIGTERM, SIGKILL after
    `grace`; ChildNotEnded when it did not end within the load margin of
    that."""
    if proc.poll() is None:
        try:
            proc.terminate()
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            kill_process(proc, " ".join(proc.args[:2]) if isinstance(proc.args, list)
                         else str(proc.args))
        except ProcessLookupError:
            pass


def sweep_stale_dirs():
    """Empty directories that a killed harness may have left: only ours,
    only when empty, only when the harness that made it is gone (its PID is
    in the name; other harnesses run at the same time). They are made in
    TMPDIR (/tmp when it is unset)."""
    base = tempfile.gettempdir()
    for name in os.listdir(base):
        if not name.startswith(TMP_PREFIX):
            continue
        owner = name[len(TMP_PREFIX):].split("-", 1)[0]
        if owner.isdigit() and _alive(int(owner)):
            continue
        try:
            os.rmdir(os.path.join(base, name))
        except OSError:
            pass


class TopologyError(RuntimeError):
    pass


class Service:
    """A program running in a namespace's pid namespace."""

    def __init__(self, name, proc):
        self.name, self.proc = name, proc

    def inner_pid(self):
        """The program's PID (nsenter forks it into the pid namespace)."""
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = f.read().split()
            return int(kids[0]) if kids else None
        except OSError:
            return None

    def stop(self):
        pid = self.inner_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(3)
        except subprocess.TimeoutExpired:
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            _stop(self.proc)


class Topology:
    def __init__(self, variant="routed", route_intranet=False, proxy_user=None,
                 proxy_password=None):
        if variant not in ("routed", "proxy", "onlink"):
            raise ValueError("unknown variant %r" % variant)
        self.variant = variant
        self.route_intranet = route_intranet
        self.proxy_user, self.proxy_password = proxy_user, proxy_password
        self.anchors = {}   # namespace -> Popen of its unshare
        self.pids = {}      # namespace -> PID holding its net and mount namespaces
        self.inits = {}     # namespace -> PID 1 of its pid namespace
        self.services = []
        self.procs = []
        self.addr = {}
        self._up = False

    # ---- bringing it up

    def up(self):
        if os.geteuid() != 0:
            raise TopologyError("needs root")
        sweep_stale_dirs()
        try:
            names = [n for n in NAMESPACES if not (n == "router" and self.variant == "onlink")]
            for name in names:
                self._anchor(name)
            self._etc_overlay()
            self._links()
            self._settle()
            if self.variant == "proxy":
                self._squid()
            self._up = True
        except BaseException:
            self.down()
            raise
        return self

    def _anchor(self, name):
        proc = subprocess.Popen(
            [UNSHARE, "--net", "--mount", "--propagation", "private", "--pid", "--fork",
             "--kill-child", "sleep", "infinity"],
            preexec_fn=_die_with(os.getpid()), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, close_fds=True)
        self.anchors[name] = proc
        self.pids[name] = proc.pid
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise TopologyError("the %s namespace could not be made" % name)
            try:
                with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                    kids = f.read().split()
            except OSError:
                kids = []
            # The namespaces are made before the fork: once the child
            # exists, they do.
            if kids:
                self.inits[name] = int(kids[0])
                break
            time.sleep(0.005)
        else:
            raise TopologyError("the %s namespace did not start" % name)
        self.sh(name, "%s link set lo up" % IP)
        # A private /run for the programs started there (the service's lock
        # and firewall rules live under it in the client).
        self.run(name, ["mount", "-t", "tmpfs", "-o", "mode=0755,size=16m", "qx-run", "/run"])

    def _etc_overlay(self):
        # The overlay's upper layer lives on a tmpfs that is mounted on a
        # fresh directory only long enough to mount the overlay: the host
        # keeps no file or directory of it.
        d = tempfile.mkdtemp(prefix="%s%d-" % (TMP_PREFIX, os.getpid()))
        try:
            self.sh("client",
                    "mount -t tmpfs -o mode=0755,size=16m qx-etc-upper {d} && "
                    "mkdir {d}/upper {d}/work && "
                    "mount -t overlay qx-etc -o lowerdir=/etc,upperdir={d}/upper,"
                    "workdir={d}/work /etc && umount -l {d}".format(d=d))
        finally:
            try:
                os.rmdir(d)
            except FileNotFoundError:
                pass
        self.sh("client", "printf '%%s %%s\\n' %s %s >> /etc/hosts" % (GATEWAY_ADDR, GATEWAY_NAME))

    def _veth(self, a, a_if, b, b_if):
        self.run(a, [IP, "link", "add", a_if, "type", "veth", "peer", "name", b_if,
                     "netns", str(self.pids[b])])

    def _iface(self, ns, ifname, cidr):
        # The links' IPv6 link-local addresses are unique by construction:
        # without duplicate detection they (and their routes) are there at
        # once, so a snapshot taken right after up() stays what it is.
        self.sh(ns, "echo 0 > /proc/sys/net/ipv6/conf/%s/accept_dad" % ifname)
        self.run(ns, [IP, "addr", "add", cidr, "dev", ifname])
        self.run(ns, [IP, "link", "set", ifname, "up"])

    def _forward(self, ns, on):
        self.sh(ns, "echo %d > /proc/sys/net/ipv4/ip_forward" % (1 if on else 0))

    def _links(self):
        a = self.addr
        a.update(gateway="198.18.10.2", gateway_intranet="10.77.1.1",
                 intranet="10.77.1.10", dns="10.77.1.10")
        if self.variant == "onlink":
            a.update(client="198.18.10.7", next_hop="198.18.10.2")
            self._veth("client", "c0", "gateway", "g0")
            self._iface("client", "c0", "198.18.10.7/24")
            self._iface("gateway", "g0", "198.18.10.2/24")
        else:
            a.update(client="198.18.7.1", next_hop="198.18.7.254", router="198.18.7.254",
                     router_gateway_side="198.18.10.1")
            self._veth("client", "c0", "router", "r0")
            self._veth("router", "r1", "gateway", "g0")
            self._iface("client", "c0", "198.18.7.1/24")
            self._iface("router", "r0", "198.18.7.254/24")
            self._iface("router", "r1", "198.18.10.1/24")
            self._iface("gateway", "g0", "198.18.10.2/24")
            self._forward("router", self.variant == "routed")
            if self.route_intranet and self.variant == "routed":
                self.run("router", [IP, "route", "add", "10.77.0.0/16", "via", a["gateway"]])
            self.run("gateway", [IP, "route", "add", "default", "via", "198.18.10.1"])
        self.run("client", [IP, "route", "add", "default", "via", a["next_hop"]])
        self._veth("gateway", "g1", "intranet", "n0")
        self._iface("gateway", "g1", "10.77.1.1/24")
        self._iface("intranet", "n0", "10.77.1.10/24")
        self._forward("gateway", True)
        self.run("intranet", [IP, "route", "add", "default", "via", a["gateway_intranet"]])

    def _settle(self, seconds=5):
        """Waits until every link is up with its IPv6 link-local route."""
        deadline = time.monotonic() + seconds
        for ns in self.pids:
            while time.monotonic() < deadline:
                links = self.run(ns, [IP, "-o", "link", "show", "type", "veth"]).stdout
                names = [l.split(":")[1].strip().split("@")[0] for l in links.splitlines()]
                routes = self.run(ns, [IP, "-6", "route", "show", "table", "local"]).stdout
                if all(("dev %s " % n) in routes for n in names):
                    break
                time.sleep(0.02)

    # ---- running things in a namespace

    def nsenter(self, ns, mount=True, pidns=False, wd=None):
        """The nsenter prefix for a namespace: net and mount, and with pidns
        its pid namespace (the program then dies with the anchor)."""
        target = self.inits[ns] if pidns else self.pids[ns]
        argv = [NSENTER, "-t", str(target), "-n"]
        if mount:
            argv.append("-m")
        if pidns:
            argv.append("-p")
        argv.append("--wd=" + (wd or (os.getcwd() if mount else "/")))
        return argv + ["--"]

    def run(self, ns, argv, check=True, timeout=60, **kw):
        """Runs a command to its end; its output is captured as text."""
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        r = subprocess.run(self.nsenter(ns) + list(argv), timeout=timeout,
                           preexec_fn=_die_with(os.getpid()), **kw)
        if check and r.returncode != 0:
            raise TopologyError("%s in %s failed (%d): %s" % (
                " ".join(argv), ns, r.returncode, (r.stderr or "").strip()))
        return r

    def sh(self, ns, script, check=True):
        return self.run(ns, ["/bin/sh", "-c", script], check=check)

    def popen(self, ns, argv, pidns=False, wd=None, **kw):
        """Starts a command in the namespace (in directory wd, by default
        this process's); it is ended by down()."""
        proc = subprocess.Popen(self.nsenter(ns, pidns=pidns, wd=wd) + list(argv),
                                preexec_fn=_die_with(os.getpid()), **kw)
        self.procs.append(proc)
        return proc

    def start(self, ns, name, argv, **kw):
        """A service in the namespace's pid namespace."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(self.nsenter(ns, pidns=True, wd="/") + list(argv),
                                preexec_fn=_die_with(os.getpid()), **kw)
        service = Service(name, proc)
        self.services.append(service)
        return service

    def wait_listening(self, ns, proto, endpoint, proc, seconds=15):
        """Waits until something listens on endpoint ("addr:port")."""
        flag = "-Hltn" if proto == "tcp" else "-Hlun"
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise TopologyError("%s ended before it listened" % " ".join(proc.args[-3:]))
            out = self.run(ns, ["ss", flag], check=False).stdout
            if any(endpoint in line.split()[3:4] for line in out.splitlines()):
                return
            time.sleep(0.05)
        raise TopologyError("nothing listens on %s %s in %s" % (proto, endpoint, ns))

    # ---- services

    def start_services(self):
        """dnsmasq (web.intra.test -> 10.77.1.10), iperf3 -s and an HTTP
        server with one page, all on 10.77.1.10 in the intranet."""
        ip = self.addr["intranet"]
        dns = self.start("intranet", "dnsmasq", [
            "/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
            "--bind-interfaces", "--listen-address=" + ip, "--address=/%s/%s" % (WEB_NAME, ip),
            "--pid-file=", "--user=root", "--group=root", "--log-facility=/dev/null"])
        self.wait_listening("intranet", "udp", ip + ":53", dns.proc)
        iperf = self.start("intranet", "iperf3", ["/usr/bin/iperf3", "-s", "-B", ip])
        self.wait_listening("intranet", "tcp", ip + ":5201", iperf.proc)
        self.sh("intranet", "mkdir -p /run/qx-www && printf '%s' > /run/qx-www/index.html"
                % WEB_TEXT.replace("\n", "\\n"))
        web = self.start("intranet", "http.server", [
            "/usr/bin/python3", "-m", "http.server", "80", "--bind", ip,
            "--directory", "/run/qx-www"])
        self.wait_listening("intranet", "tcp", ip + ":80", web.proc)
        return [dns, iperf, web]

    def _squid(self):
        d = "/run/qx-squid"
        lines = [
            "http_port %s:%d" % (self.addr["router"], PROXY_PORT),
            "http_port %s:%d" % (self.addr["router"], PROXY_DEFAULT_PORT),
            "pid_filename none",
            "cache_log %s/cache.log" % d,
            "access_log %s/access.log" % d,
            "coredump_dir %s" % d,
            "cache deny all",
            "shutdown_lifetime 0 seconds",
            "visible_hostname router.qx.test",
            "pinger_enable off",
            "cache_effective_user proxy",
            "acl clients src 198.18.7.0/24",
            "acl gateways dst 198.18.10.0/24",
            "http_access deny !gateways",
        ]
        script = "mkdir -p {d} && ".format(d=d)
        if self.proxy_user:
            lines += ["auth_param basic program /usr/lib/squid/basic_ncsa_auth %s/passwd" % d,
                      "auth_param basic children 2", "auth_param basic realm qx",
                      "acl authed proxy_auth REQUIRED", "http_access allow clients authed"]
            hashed = subprocess.run(["openssl", "passwd", "-apr1", self.proxy_password or ""],
                                    check=True, capture_output=True, text=True).stdout.strip()
            script += "printf '%%s:%%s\\n' '%s' '%s' > %s/passwd && " % (
                self.proxy_user, hashed, d)
        else:
            lines.append("http_access allow clients")
        lines.append("http_access deny all")
        script += "printf '%%s\\n' %s > %s/squid.conf && chown -R proxy %s" % (
            " ".join("'%s'" % l for l in lines), d, d)
        self.sh("router", script)
        squid = self.start("router", "squid", ["/usr/sbin/squid", "-N", "-f", d + "/squid.conf"])
        for port in (PROXY_PORT, PROXY_DEFAULT_PORT):
            self.wait_listening("router", "tcp", "%s:%d" % (self.addr["router"], port),
                                squid.proc, seconds=30)

    # ---- what a test program gets

    def env(self):
        e = {"QX_NETNS_VARIANT": self.variant,
             "QX_NETNS_HELPER": os.path.abspath(__file__),
             "QX_NETNS_GATEWAY_HOST": GATEWAY_NAME,
             "QX_NETNS_WEB_NAME": WEB_NAME,
             "QX_NETNS_CLIENT_IF": "c0"}
        for ns in self.pids:
            e["QX_NETNS_%s_PID" % ns.upper()] = str(self.pids[ns])
            e["QX_NETNS_%s_INIT_PID" % ns.upper()] = str(self.inits[ns])
        for key, value in self.addr.items():
            e["QX_NETNS_%s_ADDR" % key.upper()] = value
        if self.variant == "proxy":
            e["QX_NETNS_PROXY"] = "%s:%d" % (self.addr["router"], PROXY_PORT)
            if self.proxy_user:
                e["QX_NETNS_PROXY_USER"] = self.proxy_user
                e["QX_NETNS_PROXY_PASSWORD"] = self.proxy_password or ""
        return e

    # ---- tearing down

    def down(self):
        """Ends everything, also past a process that does not end (each
        gets its bound); then ChildNotEnded names those that did not."""
        missing = []

        def bounded(end, *args):
            try:
                end(*args)
            except ChildNotEnded as e:
                missing.append(str(e))

        for proc in reversed(self.procs):
            bounded(_stop, proc)
        for service in reversed(self.services):
            bounded(service.stop)
        for name, proc in self.anchors.items():
            bounded(kill_process, proc, "the %s namespace's anchor" % name)
        # The pid namespaces' init processes die with their anchors; wait
        # until they are gone so that nothing of ours is left running.
        deadline = time.monotonic() + 5 + LOAD_MARGIN
        while any(_alive(p) for p in self.inits.values()) and time.monotonic() < deadline:
            time.sleep(0.01)
        missing += ["the %s namespace's init (pid %d) did not end within %d s of its anchor's"
                    % (name, p, 5 + LOAD_MARGIN) for name, p in self.inits.items() if _alive(p)]
        self.procs, self.services, self.anchors = [], [], {}
        self._up = False
        if missing:
            raise ChildNotEnded("; ".join(missing))

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()
        return False


# ---- command line

def _on_signal(signum, frame):
    raise SystemExit(128 + signum)


def _topology_from(a):
    return Topology(a.variant, a.route_intranet, a.proxy_user, a.proxy_password)


def _add_options(p):
    p.add_argument("--variant", choices=("routed", "proxy", "onlink"), default="routed")
    p.add_argument("--route-intranet", action="store_true")
    p.add_argument("--services", action="store_true")
    p.add_argument("--proxy-user")
    p.add_argument("--proxy-password")


def cmd_up(a):
    t = _topology_from(a)
    try:
        t.up()
        if a.services:
            t.start_services()
        for key, value in sorted(t.env().items()):
            print("export %s=%s" % (key, value))
        print("READY", flush=True)
        while sys.stdin.read(4096):
            pass
    finally:
        t.down()
    return 0


def cmd_run(a):
    if not a.command:
        raise SystemExit("run: no command")
    t = _topology_from(a)
    try:
        t.up()
        if a.services:
            t.start_services()
        env = dict(os.environ)
        env.update(t.env())
        rc = t.popen("client", a.command, env=env).wait()
        return 128 - rc if rc < 0 else rc
    finally:
        t.down()


def cmd_exec(a):
    key = "QX_NETNS_%s_%s" % (a.ns.upper(), "INIT_PID" if a.pidns else "PID")
    if key not in os.environ:
        raise SystemExit("exec: %s is not set (no topology held)" % key)
    argv = [NSENTER, "-t", os.environ[key], "-n"]
    if a.mount or a.pidns:
        argv.append("-m")
    if a.pidns:
        argv.append("-p")
    argv += ["--wd=" + os.getcwd(), "--"] + a.command
    os.execv(NSENTER, argv)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="verb", required=True)
    up = sub.add_parser("up", help="bring up and hold until stdin closes")
    _add_options(up)
    run = sub.add_parser("run", help="bring up, run a command in the client, tear down")
    _add_options(run)
    run.add_argument("command", nargs=argparse.REMAINDER)
    ex = sub.add_parser("exec", help="run a command in a namespace of a held topology")
    ex.add_argument("ns", choices=NAMESPACES)
    ex.add_argument("--mount", action="store_true")
    ex.add_argument("--pidns", action="store_true")
    ex.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args(argv)
    if getattr(a, "command", None) and a.command[0] == "--":
        a.command = a.command[1:]
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _on_signal)
    try:
        return {"up": cmd_up, "run": cmd_run, "exec": cmd_exec}[a.verb](a)
    except TopologyError as e:
        print("qxnetns: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
