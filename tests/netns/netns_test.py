#!/usr/bin/python3
"""The end-to-end rig proves itself: the namespaces come up in each variant,
traffic takes the routes it should, the intranet's services answer, the
host snapshot sees changes and sees them undone, and nothing is left on the
real host afterwards, also when the harness is killed.

Needs root; without it the test is skipped (exit 77), under CI=true it fails.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import hoststate  # noqa: E402
import qxnetns  # noqa: E402

PY = "/usr/bin/python3"
# What the rig needs to bring the namespaces and their services up on a
# quiet machine, plus the load margin.
UP_SECONDS = 30 + qxnetns.LOAD_MARGIN

# One DNS question (type A), printed answer addresses; written here from the
# message format so that the rig needs no resolver tool.
DNS_QUERY = r"""
import socket, struct, sys
name, server = sys.argv[1], sys.argv[2]
q = struct.pack(">HHHHHH", 0x5158, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
q += struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
s.sendto(q, (server, 53)); r = s.recv(512)
count = struct.unpack(">H", r[6:8])[0]; pos = len(q)
for _ in range(count):
    pos += 2 if r[pos] >= 0xC0 else r.index(b"\0", pos) + 1 - pos
    t, c, ttl, n = struct.unpack(">HHIH", r[pos:pos + 10]); pos += 10
    if t == 1: print(socket.inet_ntoa(r[pos:pos + n]))
    pos += n
"""

HTTP_GET = "import urllib.request,sys; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode(), end='')"

# A CONNECT through the proxy; prints the status line.
CONNECT = r"""
import base64, socket, sys
proxy, target, cred = sys.argv[1], sys.argv[2], sys.argv[3]
host, port = proxy.split(":")
s = socket.create_connection((host, int(port)), timeout=5)
req = "CONNECT %s HTTP/1.1\r\nHost: %s\r\n" % (target, target)
if cred != "-":
    req += "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(cred.encode()).decode()
s.sendall((req + "\r\n").encode())
print(s.recv(4096).decode().split("\r\n")[0])
"""


def ours_in_tmp():
    """Directories of ours left in TMPDIR (/tmp when unset) by a harness
    that is gone (other harnesses may be running at the same time)."""
    left = []
    for name in os.listdir(tempfile.gettempdir()):
        if name.startswith(qxnetns.TMP_PREFIX):
            owner = name[len(qxnetns.TMP_PREFIX):].split("-", 1)[0]
            if not (owner.isdigit() and qxnetns._alive(int(owner))):
                left.append(name)
    return sorted(left)


def pidns_members(inode):
    """PIDs of processes that live in the pid namespace with this inode."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/ns/pid" % entry) == inode:
                    found.append(int(entry))
            except OSError:
                pass
    return found


class RigTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host_before = hoststate.snapshot()

    def assertHostUntouched(self):
        self.assertEqual(hoststate.diff(self.host_before, hoststate.snapshot()), [])
        self.assertEqual(ours_in_tmp(), [])

    def test_routed_traffic_services_and_snapshot(self):
        with qxnetns.Topology(route_intranet=True) as t:
            t.start_services()
            client_before = hoststate.snapshot(t.pids["client"])
            ping = t.run("client", ["ping", "-c", "2", "-i", "0.2", "-W", "2",
                                    t.addr["intranet"]], check=False)
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
            # The path really goes through the router and the gateway.
            trace = t.run("client", [qxnetns.IP, "route", "get", t.addr["intranet"]]).stdout
            self.assertIn("via 198.18.7.254", trace)
            dns = t.run("client", [PY, "-c", DNS_QUERY, qxnetns.WEB_NAME, t.addr["dns"]])
            self.assertEqual(dns.stdout.split(), [t.addr["intranet"]])
            web = t.run("client", [PY, "-c", HTTP_GET, "http://%s/" % t.addr["intranet"]])
            self.assertEqual(web.stdout, qxnetns.WEB_TEXT)
            iperf = t.run("client", ["iperf3", "-c", t.addr["intranet"], "-n", "20M"])
            self.assertIn("receiver", iperf.stdout)
            hosts = t.run("client", ["cat", "/etc/hosts"]).stdout
            self.assertIn("198.18.10.2 gw.qx.test", hosts)

            # The snapshot sees what a session would change, and its undoing.
            t.sh("client", "ip route add 10.77.9.0/24 via 198.18.7.254 && "
                           "mv /etc/resolv.conf /etc/crvn-qx-resolv.conf && "
                           "printf 'nameserver 10.77.1.10\\n' > /etc/resolv.conf")
            changed = hoststate.diff(client_before, hoststate.snapshot(t.pids["client"]))
            self.assertTrue(any("10.77.9.0/24" in line for line in changed), changed)
            self.assertTrue(any(line.startswith("leftovers") for line in changed), changed)
            self.assertTrue(any("/etc/resolv.conf" in line for line in changed), changed)
            t.sh("client", "ip route del 10.77.9.0/24 && "
                           "mv /etc/crvn-qx-resolv.conf /etc/resolv.conf")
            self.assertEqual(hoststate.diff(client_before, hoststate.snapshot(t.pids["client"])),
                             [])
            # None of it reached the real host.
            self.assertEqual(hoststate.diff(self.host_before, hoststate.snapshot()), [])
            inits = dict(t.inits)
        for pid in list(t.pids.values()) + list(inits.values()):
            self.assertFalse(qxnetns._alive(pid), pid)
        self.assertHostUntouched()

    def test_without_route_the_intranet_is_unreachable(self):
        with qxnetns.Topology() as t:
            ping = t.run("client", ["ping", "-c", "1", "-W", "1", t.addr["intranet"]],
                         check=False)
            self.assertNotEqual(ping.returncode, 0)
            self.assertEqual(t.run("client", ["ping", "-c", "1", "-W", "2",
                                              t.addr["gateway"]], check=False).returncode, 0)
        self.assertHostUntouched()

    def test_proxy_router_passes_only_authorised_connects(self):
        with qxnetns.Topology("proxy", proxy_user="qxuser", proxy_password="s3cret") as t:
            proxy = t.env()["QX_NETNS_PROXY"]
            target = "%s:443" % t.addr["gateway"]
            t.start("gateway", "listener", [PY, "-c",
                    "import socket,time; l=socket.socket(); l.bind(('198.18.10.2',443)); "
                    "l.listen(4); time.sleep(60)"])
            t.wait_listening("gateway", "tcp", target, t.services[-1].proc)
            good = t.run("client", [PY, "-c", CONNECT, proxy, target, "qxuser:s3cret"])
            self.assertIn(" 200 ", good.stdout)
            bad = t.run("client", [PY, "-c", CONNECT, proxy, target, "qxuser:wrong"])
            self.assertIn(" 407 ", bad.stdout)
            # The router forwards nothing: only CONNECT passes.
            self.assertNotEqual(t.run("client", ["ping", "-c", "1", "-W", "1",
                                                 t.addr["gateway"]], check=False).returncode, 0)
        self.assertHostUntouched()

    def test_onlink_gateway(self):
        with qxnetns.Topology("onlink") as t:
            self.assertNotIn("router", t.pids)
            route = t.run("client", [qxnetns.IP, "route", "show", "default"]).stdout
            self.assertIn("via 198.18.10.2 dev c0", route)
            self.assertEqual(t.run("client", ["ping", "-c", "1", "-W", "2",
                                              t.addr["gateway"]], check=False).returncode, 0)
        self.assertHostUntouched()

    def _held(self):
        proc = subprocess.Popen([PY, os.path.join(HERE, "qxnetns.py"), "up", "--services",
                                 "--route-intranet"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        env = {}
        # The harness prints its exports and READY, or ends.
        while True:
            line = qxnetns.read_line(proc.stdout, UP_SECONDS, "qxnetns.py up's READY")
            if not line or line.strip() == "READY":
                break
            key, _, value = line[len("export "):].strip().partition("=")
            env[key] = value
        self.assertIn("QX_NETNS_INTRANET_INIT_PID", env)
        return proc, env

    def _assert_all_gone(self, env, pidns):
        deadline = time.monotonic() + qxnetns.LOAD_MARGIN
        while time.monotonic() < deadline:
            left = [p for p in (int(v) for k, v in env.items() if k.endswith("_PID"))
                    if qxnetns._alive(p)]
            members = pidns_members(pidns)
            if not left and not members:
                break
            time.sleep(0.05)
        self.assertEqual(left, [])
        self.assertEqual(members, [])  # dnsmasq, iperf3, http.server went too
        self.assertHostUntouched()

    def test_killed_harness_leaves_nothing(self):
        proc, env = self._held()
        pidns = os.readlink("/proc/%s/ns/pid" % env["QX_NETNS_INTRANET_INIT_PID"])
        self.assertGreaterEqual(len(pidns_members(pidns)), 4)  # init and three services
        qxnetns.kill_process(proc, "qxnetns.py up")
        proc.stdout.close()
        proc.stdin.close()
        self._assert_all_gone(env, pidns)

    def test_terminated_harness_tears_down(self):
        proc, env = self._held()
        pidns = os.readlink("/proc/%s/ns/pid" % env["QX_NETNS_INTRANET_INIT_PID"])
        # A command in a held topology, through the CLI's exec.
        r = subprocess.run([PY, os.path.join(HERE, "qxnetns.py"), "exec", "gateway", "--",
                            qxnetns.IP, "-br", "addr", "show", "g0"],
                           env=dict(os.environ, **env), capture_output=True, text=True)
        self.assertIn("198.18.10.2/24", r.stdout)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 128 + signal.SIGTERM)
        proc.stdout.close()
        proc.stdin.close()
        self._assert_all_gone(env, pidns)

    def test_run_in_netns_runs_a_program_in_the_client(self):
        probe = ("import os,subprocess,sys; e=os.environ; "
                 "assert 'c0' in subprocess.run(['ip','-br','link'],capture_output=True,"
                 "text=True).stdout; "
                 "assert 'gw.qx.test' in open('/etc/hosts').read(); "
                 "g=subprocess.run(['nsenter','-t',e['QX_NETNS_GATEWAY_PID'],'-n','ip','-br',"
                 "'addr','show','g0'],capture_output=True,text=True).stdout; "
                 "assert '198.18.10.2' in g, g; sys.exit(7)")
        r = subprocess.run([os.path.join(HERE, "run_in_netns"), "--", PY, "-c", probe],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 7, r.stderr)
        self.assertHostUntouched()


def main():
    if os.geteuid() != 0:
        print("netns rig: needs root")
        return 1 if os.environ.get("CI") == "true" else 77
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
