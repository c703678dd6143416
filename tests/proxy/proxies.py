#!/usr/bin/python3
"""HTTP proxies for tests, on 127.0.0.1 only, each started in its own
temporary directory and stopped (directory removed) when standard input
closes or SIGTERM arrives.

    proxies.py squid [--basic USER:PASSWORD] [--ntlm]
    proxies.py tinyproxy
    proxies.py scripted --script FILE [--log FILE]

Each prints "PORT <port>" and then "READY" once the proxy accepts
connections. Used from Python, start_squid()/start_tinyproxy()/
ScriptedProxy give the same proxies as objects with .port and .stop().

Stopping: the daemon gets SIGTERM and DAEMON_STOP_SECONDS plus the load
margin to end, then SIGKILL; its directory goes within 5 s after that. A
daemon that had to be killed is named on standard error and the program
exits with status 1, otherwise with 0. A SIGTERM only wakes the main
thread, which then stops the proxy once: a SIGTERM that comes while the
end of standard input already stops it changes nothing.

squid: Basic credentials are checked by basic_ncsa_auth against an htpasswd
file made here with `openssl passwd -apr1`; --ntlm runs squid's NTLM test
helper ntlm_fake_auth (a real three-message exchange; it accepts any
answer). Every CONNECT needs credentials when one of them is given.

scripted: a proxy that does exactly what a JSON script says, for the
misbehaviours that real proxies won't show. The script is a list with one
entry per accepted connection (the last entry repeats); each entry is a
list of actions, run in order:
  {"read": true}                read one request header block (logged)
  {"send": "text"}              send the text (JSON escapes, e.g. \\r\\n)
  {"trickle": "text", "interval": 0.2}   one byte per interval
  {"tunnel": true}              connect to the requested 127.0.0.1 port and
                                relay both ways until either side closes
  {"hold": seconds}             keep the connection open, reading
  {"close": true}               close the connection
With --log, every request header block read is appended as one JSON line
{"conn": <connection index>, "request": "<text>"}.
"""
import argparse
import json
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from child_end import LOAD_MARGIN, ChildNotEnded, stop_process  # noqa: E402

# What squid (shutdown_lifetime 0) and tinyproxy need to end after SIGTERM
# on a quiet machine; the load margin comes on top.
DAEMON_STOP_SECONDS = 5


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Daemon:
    """A proxy program in its own temporary directory."""

    def __init__(self, directory, proc, port):
        self.dir, self.proc, self.port = directory, proc, port

    def stop(self):
        """Ends the daemon and removes its directory; False (with a line on
        standard error) when the daemon had to be killed."""
        ended = True
        try:
            stop_process(self.proc, os.path.basename(self.proc.args[0]),
                         DAEMON_STOP_SECONDS + LOAD_MARGIN)
        except ChildNotEnded as e:
            sys.stderr.write("proxies.py: %s\n" % e)
            ended = False
        # Helpers the daemon started (squid's authenticators) may still be
        # writing into the directory for a moment after it ended.
        for _ in range(50):
            shutil.rmtree(self.dir, ignore_errors=True)
            if not os.path.exists(self.dir):
                break
            time.sleep(0.1)
        return ended


def _run_user():
    """Unprivileged user the daemons drop to when we are root."""
    for name in ("proxy", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    return None


def _prepare_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    user = _run_user() if os.geteuid() == 0 else None
    if user:
        os.chown(d, user.pw_uid, user.pw_gid)
    return d, user


def _daemon_env(d):
    """The daemon's environment: its temporary files go to its own
    directory, which the user it drops to owns."""
    env = dict(os.environ)
    env["TMPDIR"] = d
    return env


def start_squid(basic=None, ntlm=False, tries=3):
    for _ in range(tries):
        d, user = _prepare_dir("squid_")
        port = free_port()
        lines = [
            "http_port 127.0.0.1:%d" % port,
            "pid_filename none",
            "cache_log %s/cache.log" % d,
            "access_log %s/access.log" % d,
            "coredump_dir %s" % d,
            "cache deny all",
            "shutdown_lifetime 0 seconds",
            "dns_nameservers 127.0.0.1",
            "visible_hostname squid.test",
            "pinger_enable off",
            "acl localnet src 127.0.0.0/8",
            "acl CONNECT method CONNECT",
            "acl local_dst dst 127.0.0.0/8",
            "http_access deny !local_dst",
        ]
        if user:
            lines.append("cache_effective_user %s" % user.pw_name)
        if basic:
            name, password = basic.split(":", 1)
            hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                                    capture_output=True).stdout.decode().strip()
            with open(os.path.join(d, "passwd"), "w") as f:
                f.write("%s:%s\n" % (name, hashed))
            lines += ["auth_param basic program /usr/lib/squid/basic_ncsa_auth %s/passwd" % d,
                      "auth_param basic children 2",
                      "auth_param basic realm test"]
        if ntlm:
            lines += ["auth_param ntlm program /usr/lib/squid/ntlm_fake_auth",
                      "auth_param ntlm children 2"]
        if basic or ntlm:
            lines += ["acl authed proxy_auth REQUIRED", "http_access allow localnet authed"]
        else:
            lines += ["http_access allow localnet"]
        lines += ["http_access deny all"]
        conf = os.path.join(d, "squid.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        if user:
            for name in os.listdir(d):
                os.chown(os.path.join(d, name), user.pw_uid, user.pw_gid)
        proc = subprocess.Popen(["/usr/sbin/squid", "-N", "-f", conf], cwd=d, env=_daemon_env(d),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(d, "stderr.log"), "w"))
        if wait_port(port, proc):
            return Daemon(d, proc, port)
        sys.stderr.write(open(os.path.join(d, "stderr.log")).read())
        Daemon(d, proc, port).stop()
    raise RuntimeError("squid did not start")


def start_tinyproxy(tries=3):
    for _ in range(tries):
        d, user = _prepare_dir("tinyproxy_")
        port = free_port()
        lines = ["Port %d" % port, "Listen 127.0.0.1", "Timeout 60", "MaxClients 20",
                 "Allow 127.0.0.1", "LogFile \"%s/tinyproxy.log\"" % d, "LogLevel Info"]
        if user:
            lines += ["User %s" % user.pw_name, "Group %d" % user.pw_gid]
        conf = os.path.join(d, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        proc = subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c", conf], cwd=d, env=_daemon_env(d),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if wait_port(port, proc):
            return Daemon(d, proc, port)
        Daemon(d, proc, port).stop()
    raise RuntimeError("tinyproxy did not start")


class ScriptedProxy:
    def __init__(self, script, log=None):
        self.script, self.log = script, log
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        self.listener.close()
        return True

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                index = self.count
                self.count += 1
            actions = self.script[min(index, len(self.script) - 1)]
            threading.Thread(target=self._serve, args=(conn, index, actions),
                             daemon=True).start()

    def _record(self, index, text):
        if not self.log:
            return
        with self.lock, open(self.log, "a") as f:
            f.write(json.dumps({"conn": index, "request": text}) + "\n")

    def _serve(self, conn, index, actions):
        pending = b""
        target = None
        try:
            for a in actions:
                if a.get("read"):
                    while b"\r\n\r\n" not in pending:
                        chunk = conn.recv(4096)
                        if not chunk:
                            return
                        pending += chunk
                    block, pending = pending.split(b"\r\n\r\n", 1)
                    text = block.decode("latin-1")
                    self._record(index, text)
                    parts = text.split(" ", 2)
                    if len(parts) > 1 and parts[0] == "CONNECT":
                        target = parts[1]
                elif "send" in a:
                    conn.sendall(a["send"].encode("latin-1"))
                elif "trickle" in a:
                    for ch in a["trickle"].encode("latin-1"):
                        conn.sendall(bytes([ch]))
                        time.sleep(a.get("interval", 0.1))
                elif a.get("tunnel"):
                    self._tunnel(conn, target, pending)
                    return
                elif "hold" in a:
                    conn.settimeout(a["hold"])
                    try:
                        while conn.recv(4096):
                            pass
                    except OSError:
                        pass
                elif a.get("close"):
                    return
        except OSError:
            pass
        finally:
            conn.close()

    @staticmethod
    def _tunnel(conn, target, pending):
        host, _, port = target.rpartition(":")
        if host.strip("[]") not in ("127.0.0.1", "localhost", "::1"):
            return  # loopback only
        up = socket.create_connection((host.strip("[]"), int(port)))
        if pending:
            up.sendall(pending)
        try:
            while True:
                ready, _, _ = select.select([conn, up], [], [])
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (up if s is conn else conn).sendall(data)
        finally:
            up.close()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="kind", required=True)
    sq = sub.add_parser("squid")
    sq.add_argument("--basic")
    sq.add_argument("--ntlm", action="store_true")
    sub.add_parser("tinyproxy")
    sc = sub.add_parser("scripted")
    sc.add_argument("--script", required=True)
    sc.add_argument("--log")
    args = p.parse_args()

    if args.kind == "squid":
        proxy = start_squid(args.basic, args.ntlm)
    elif args.kind == "tinyproxy":
        proxy = start_tinyproxy()
    else:
        with open(args.script) as f:
            proxy = ScriptedProxy(json.load(f), args.log)
    woken = wake_on_sigterm()
    print("PORT %d" % proxy.port)
    print("READY", flush=True)
    wait_for_end(woken)
    # Stopping once: a SIGTERM that comes now changes nothing (the
    # interpreter leaves an ignored signal ignored up to its exit).
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.exit(0 if proxy.stop() else 1)


def wake_on_sigterm():
    """A descriptor that becomes readable when SIGTERM comes. The handler
    itself does nothing, so a SIGTERM can never run the stop in the middle
    of another (which once left the process waiting for ever for a lock
    that its interrupted frame held)."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    signal.set_wakeup_fd(w, warn_on_full_buffer=False)
    signal.signal(signal.SIGTERM, lambda *_: None)
    return r


def wait_for_end(woken):
    """Until standard input closes, SIGTERM comes or SIGINT."""
    try:
        while True:
            ready, _, _ = select.select([sys.stdin.fileno(), woken], [], [])
            if woken in ready or not os.read(sys.stdin.fileno(), 4096):
                return
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
