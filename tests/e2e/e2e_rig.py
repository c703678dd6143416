#!/usr/bin/python3
"""The real road for end-to-end tests, the main job and the benchmark: the
namespaces of tests/netns (client with a private /etc, router, gateway,
intranet with DNS, iperf3 and a web page), the test gateway (qxgw) in the
gateway namespace with its own tun device, the session host (the service
side: acceptor and sessions) in the client namespace, user interfaces that
talk to it from inside the client namespace, and the host-state snapshot
taken before and compared after.

    with Road(build_dir, config="split.conf") as road:
        ui = road.ui()                       # a UiClient in the client netns
        ui.open(); ui.connect(**road.connect_args())
        ui.wait(109, 20)
        road.ping("10.77.1.10")
        road.gateway("stats")                # the test gateway's commands
    # leaving: the session host and the gateway end, the host state is
    # compared with the snapshot (road.host_diff), the namespaces go.

Every process is started inside a namespace's pid namespace and dies with
its anchor; logs live in a private directory that is removed at the end
(road.logs() reads them first). Needs root.
"""
import contextlib
import ctypes
import datetime
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "netns"))
sys.path.insert(0, HERE)
import hoststate  # noqa: E402
import qxnetns  # noqa: E402
from child_end import await_pid, kill_process, read_line  # noqa: E402,F401
from ui_client import UiClient  # noqa: E402

CONFIGS = os.path.join(HERE, "configs")
GATEWAY_TUN = "10.77.0.1/24"
CLIENT_TUN = "10.77.0.2"
INTRANET = "10.77.1.10"
CONTROL_PORT = 4242
# The product's own bounds, which the rows' time limits are made of
# (session/session.h, session/routemon.h, tests/e2e/configs/split_esp.conf).
ATTEMPT_SECONDS = 10     # IpsecSession::kReconnectAttemptSeconds: one reconnect attempt
RETRY_SECONDS = 2        # IpsecSession::kRetrySeconds: between two attempts
ROUTE_CHECK_SECONDS = 5  # RouteMonitorBase::kPollSeconds: the check of the routes
ESP_CHECK_SECONDS = 5    # split_esp.conf: the keep-alive check, 5 retries 1 s apart
ESP_IDLE_SECONDS = 5     # split_esp.conf: a keep-alive check after 5 idle seconds
LOAD_MARGIN = qxnetns.LOAD_MARGIN  # what a busy machine adds on top of them
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class RoadError(RuntimeError):
    pass


def read_text(path):
    """A file's text (undecodable bytes replaced); "" when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def netns_socket(pid, port, timeout=10.0):
    """A TCP socket connected to 127.0.0.1:port inside the network namespace
    of pid (made on a thread of its own, which alone enters it)."""
    out = {}

    def work():
        try:
            fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(timeout)
            s.connect(("127.0.0.1", port))
            s.settimeout(None)
            out["sock"] = s
        except OSError as e:
            out["error"] = e

    t = threading.Thread(target=work)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["sock"]


class KernelEvents:
    """`ip -ts monitor link address route` in a namespace, from its start
    until stop(): what the kernel announced there, each event with its time
    (seconds since the epoch)."""

    STAMP = re.compile(r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)\] (.*)$")
    LINK = re.compile(r"^(?:Deleted )?(\d+): ([^:@ ]+)[^:]*: <([^>]*)>")

    def __init__(self, topology, ns, path):
        self.path = path
        # The devices there are already, and whether each is up.
        self._devices = {}
        for line in topology.run(ns, ["ip", "-o", "link", "show"]).stdout.splitlines():
            link = self.LINK.match(line)
            if link:
                self._devices[link.group(1)] = "UP" in link.group(3).split(",")
        self._out = open(path, "wb")
        self.proc = topology.popen(ns, ["ip", "-ts", "monitor", "link", "address", "route"],
                                   stdout=self._out, stderr=subprocess.STDOUT)
        # The monitor's netlink socket is open once it has started; a
        # change made before that would not be seen.
        time.sleep(0.5)

    def events(self):
        """[(time, text)] in order; an event's continuation lines are left out."""
        out = []
        for line in read_text(self.path).splitlines():
            m = self.STAMP.match(line)
            if m:
                stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f")
                out.append((stamp.timestamp(), m.group(2)))
        return out

    def set_up_since(self, moment):
        """The events at or after `moment` that set something up: an address
        or a route added, a device that was not there before, or one brought
        up. What giving back shows (deletions, a device going down before it
        goes) is not among them."""
        up = dict(self._devices)  # the devices known so far: up?
        found = []
        for when, text in self.events():
            link = self.LINK.match(text)
            deleted = text.startswith("Deleted ")
            if when >= moment and not deleted:
                brought_up = link and "UP" in link.group(3).split(",") and not up.get(
                    link.group(1), False)
                if not link or link.group(1) not in up or brought_up:
                    found.append(text)
            if link:
                if deleted:
                    up.pop(link.group(1), None)
                else:
                    up[link.group(1)] = "UP" in link.group(3).split(",")
        return found

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._out.close()


class RoadTest(unittest.TestCase):
    """Rows on a road, each ending with the host state compared."""

    maxDiff = None

    def assertRestored(self, road, allowed=()):
        """The host state is as before, but for lines holding one of allowed."""
        diff = [d for d in road.host_diff or [] if not any(a in d for a in allowed)]
        self.assertEqual([], diff, "the host was not given back")


def run_tests(case, names):
    """Runs the tests of case named (test_...) verbosely; 0 when all passed."""
    suite = unittest.TestSuite(case(n) for n in names)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


class Program:
    """A test program in a namespace: KEY value lines up to READY on its
    standard output, command lines on its standard input, its standard error
    in a log file."""

    def __init__(self, topology, ns, name, argv, log_path):
        self.name, self.log_path = name, log_path
        self.log = open(log_path, "wb")
        self.service = topology.start(ns, name, argv, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=self.log)
        self.proc = self.service.proc
        self.values = {}
        self._lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self._lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._lines.append(None)
            self._cond.notify_all()

    def next_line(self, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    return ""
                self._cond.wait(left)
            line = self._lines.pop(0)
        if line is None:
            with self._cond:
                self._lines.insert(0, None)
            raise RoadError("%s ended; its log:\n%s" % (self.name, self.log_text()[-3000:]))
        return line

    def wait_ready(self, timeout=30):
        while True:
            line = self.next_line(timeout)
            if not line:
                raise RoadError("%s did not start; its log:\n%s" % (self.name,
                                                                   self.log_text()[-3000:]))
            if line == "READY":
                return self
            key, _, value = line.partition(" ")
            self.values[key] = value

    def command(self, line, timeout=10):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        return self.next_line(timeout)

    def pid(self):
        """The program's PID as the host sees it."""
        return self.service.inner_pid()

    def close_input(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        self.close_input()
        if self.wait(10) is None:
            self.service.stop()
        self.log.close()

    def log_text(self):
        return read_text(self.log_path)


class Road:
    """One road: topology, gateway, session host. See the module's text."""

    def __init__(self, build_dir, config="split.conf", variant="routed", gateway_args=(),
                 host_args=(), proxy_user=None, proxy_password=None, services=True,
                 host_log_level=50, start_host=True):
        self.build = os.path.abspath(build_dir)
        self.config = config if os.path.isabs(config) else os.path.join(CONFIGS, config)
        self.variant = variant
        self.gateway_args = list(gateway_args)
        self.host_args = list(host_args)
        self.host_log_level = host_log_level
        self.services = services
        self.start_host_at_up = start_host
        self.dsid = secrets.token_hex(16)
        self.t = qxnetns.Topology(variant, route_intranet=False, proxy_user=proxy_user,
                                  proxy_password=proxy_password)
        self.dir = None
        self.gw = None
        self.host = None
        self.before = None
        self.host_diff = None
        self._uis = []

    # ---- up and down

    def up(self):
        self.dir = tempfile.mkdtemp(prefix="qx-road-")
        try:
            self.t.up()
            if self.services:
                self.t.start_services()
            self.set_up_client()
            self.before = hoststate.snapshot(self.t.pids["client"])
            self.start_programs()
        except BaseException:
            self.down()
            raise
        return self

    def set_up_client(self):
        """What the client namespace gets before the snapshot: nothing here."""

    def start_programs(self):
        """The programs of the road, once the snapshot is taken."""
        self.start_gateway()
        if self.start_host_at_up:
            self.start_host()

    def start_gateway(self):
        return self._start_gateway(["--listen", self.t.addr["gateway"] + ":443", "--dsid",
                                    self.dsid])

    def _start_gateway(self, where):
        """qxgw in the gateway namespace; where: its listening arguments."""
        argv = [os.path.join(self.build, "qxgw"), "--config", self.config, "--tun-addr",
                GATEWAY_TUN] + where + ["--log-level", "40",
                                        "--may-change-firewall"] + self.gateway_args
        self.gw = Program(self.t, "gateway", "qxgw", argv,
                          os.path.join(self.dir, "qxgw.log")).wait_ready()
        return self.gw

    def start_host(self):
        argv = [os.path.join(self.build, "session_host"), "--port", str(CONTROL_PORT),
                "--log-level", str(self.host_log_level)] + self.host_args
        n = len([f for f in os.listdir(self.dir) if f.startswith("session_host")])
        self.host = Program(self.t, "client", "session_host", argv,
                            os.path.join(self.dir, "session_host%s.log" % (n or ""))).wait_ready()
        return self.host

    def stop_host(self, timeout=30):
        """Ends the session host as the service ends (every session with
        reason 0) and waits for it."""
        if not self.host:
            return None
        for ui in self._uis:
            ui.close_socket()
        self._uis = []
        self.host.close_input()
        rc = self.host.wait(timeout)
        self.host.stop()
        return rc

    def down(self):
        try:
            if self.host:
                self.stop_host()
            if self.gw:
                self.gw.stop()
            if self.before is not None and self.t.pids.get("client"):
                try:
                    after = hoststate.snapshot(self.t.pids["client"])
                    self.host_diff = hoststate.diff(self.before, after)
                except (subprocess.SubprocessError, OSError, ValueError) as e:
                    self.host_diff = ["<the host state could not be read: %s>" % e]
        finally:
            self.t.down()
            if self.dir:
                shutil.rmtree(self.dir, ignore_errors=True)
                self.dir = None

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()
        return False

    # ---- the user interface

    def ui(self, timeout=20.0):
        ui = UiClient(CONTROL_PORT, timeout=timeout,
                      sock=netns_socket(self.t.pids["client"], CONTROL_PORT))
        self._uis.append(ui)
        return ui

    def pin(self):
        """The pin of the certificate the client meets at the gateway."""
        return self.gw.values["PIN"]

    def connect_args(self, **extra):
        a = {"host": qxnetns.GATEWAY_NAME, "cookie": "DSID=%s" % self.dsid, "pin": self.pin()}
        a.update(extra)
        return a

    def up_tunnel(self, timeout=30, log_level=50, **extra):
        """A user interface that opened, set the service's log level (None:
        left as it is), connected and saw 109."""
        ui = self.ui()
        if ui.open() is None:
            raise RoadError("open refused")
        if log_level is not None:
            ui.set_log_level(log_level)
        ui.connect(**self.connect_args(**extra))
        f = ui.wait((109, 110), timeout)
        if f is None or f.type != 109:
            raise RoadError("no tunnel (%s); session log:\n%s" % (
                f, self.host.log_text()[-4000:]))
        return ui

    # ---- the gateway and the namespaces

    def gateway(self, line):
        return self.gw.command(line)

    def gateway_stats(self):
        return json.loads(self.gateway("stats"))

    def run(self, ns, argv, timeout=60, check=False):
        return self.t.run(ns, argv, check=check, timeout=timeout)

    @contextlib.contextmanager
    def dead_path(self):
        """The router drops everything it would forward while the block
        runs: the client's packets to the gateway go unanswered."""
        rule = ["FORWARD", "-j", "DROP"]
        self.run("router", ["/usr/sbin/iptables", "-I"] + rule, check=True)
        try:
            yield
        finally:
            self.run("router", ["/usr/sbin/iptables", "-D"] + rule, check=True)

    def ping(self, addr=INTRANET, count=3, interval=0.2, wait=2, size=56, answered=False):
        """(sent, received, [rtt ms...]) of pings from the client. After its
        last request ping waits only two round trips for the replies still
        on their way, which a busy machine can overrun; with answered=True
        it goes on (sending as well) until `count` replies have come or what
        the requests, their wait and LOAD_MARGIN add up to has passed, for a
        row that wants to see the tunnel carry `count` round trips."""
        deadline = count * interval + wait + LOAD_MARGIN
        argv = ["ping", "-n", "-c", str(count), "-i", str(interval), "-W", str(wait), "-s",
                str(size)] + (["-w", str(int(deadline) + 1)] if answered else []) + [addr]
        r = self.run("client", argv, timeout=deadline + 10)
        rtts = [float(x) for x in re.findall(r"time=([\d.]+) ms", r.stdout)]
        m = re.search(r"(\d+) packets transmitted, (\d+) received", r.stdout)
        return (int(m.group(1)), int(m.group(2)), rtts) if m else (count, 0, [])

    def lookup(self, name):
        r = self.run("client", ["getent", "hosts", name], timeout=20)
        return r.stdout.split()[0] if r.returncode == 0 and r.stdout else None

    def fetch(self, url, timeout=10):
        code = ("import urllib.request,sys\n"
                "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=%d).read().decode())"
                % timeout)
        r = self.run("client", ["/usr/bin/python3", "-c", code, url], timeout=timeout + 10)
        return r.stdout if r.returncode == 0 else None

    def routes(self):
        return self.run("client", ["ip", "-4", "route", "show"]).stdout

    def wait_routes(self, cond, timeout):
        """Waits until cond(the client's routes) holds; False at the deadline."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond(self.routes()):
                return True
            time.sleep(0.1)
        return False

    def wait_tun_gone(self, timeout=15):
        return self.wait_routes(lambda routes: " tun" not in routes, timeout)

    def file(self, path):
        r = self.run("client", ["cat", path])
        return r.stdout if r.returncode == 0 else None

    def logs(self):
        out = {}
        for name in sorted(os.listdir(self.dir or "/nonexistent")):
            path = os.path.join(self.dir, name)
            if os.path.isfile(path):
                out[name] = read_text(path)
        return out
