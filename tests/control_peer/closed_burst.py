#!/usr/bin/python3
"""Clients of the control channel that are gone before the service takes
their connections, for testing the service's owner check.

Run as root, beside a running service whose pid is given. Each round:
  1. the service is stopped (SIGSTOP), so it cannot take the connection;
  2. a child, running as --uid with its own group and no others, connects
     to 127.0.0.1:--port, corks its socket (TCP_CORK), writes one burst and
     closes it. The burst: open (100), log level --level (124), connect
     (102) with --host, --cookie and --pin, close (101), then --padding
     zero bytes; the requests after open go to the session open would
     make. Frames are written through tests/e2e/ui_client.py's codec;
  3. once /proc/net/tcp lists the client's end as closed (FIN_WAIT2 or
     TIME_WAIT) the service continues (SIGCONT);
  4. the round ends when the service has let go of the connection: no
     socket of its port with that client port is listed any more (5 s at
     most).
The service is always continued again, also on an error or a signal.

Prints at the end, flushed:
    rounds=N closed-first=N let-go=N
closed-first: rounds whose client was closed before the service ran again;
let-go: rounds whose connection the service then ended.
"""
import argparse
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from child_end import LOAD_MARGIN, await_pid, read_line  # noqa: E402
from ui_client import (OPEN, CLOSE, CONNECT, SET_LOG_LEVEL, G_PARAMS, G_CONNECT,  # noqa: E402
                       Tlv, encode_frame)

LOOPBACK_HEX = "0100007F"
ESTABLISHED, FIN_WAIT2, TIME_WAIT = 0x01, 0x05, 0x06


# The service numbers the exchanges of each connection from 1: the session
# that open makes is exchange 1 of a new connection, so a client that never
# reads the open reply can still address it.
SESSION = 1


def burst(a):
    connect = Tlv().group(G_CONNECT).string(1, a.host).string(2, a.cookie).string(10, a.pin)
    level = Tlv().group(G_PARAMS).int32(0, a.level)
    return (encode_frame(OPEN, 1, 0)
            + encode_frame(SET_LOG_LEVEL, 1, SESSION, level.bytes())
            + encode_frame(CONNECT, 1, SESSION, connect.bytes())
            + encode_frame(CLOSE, 1, SESSION)
            + bytes(a.padding))


def tcp_state(local_port, remote_port):
    """The state /proc/net/tcp lists for 127.0.0.1:local -> 127.0.0.1:remote,
    or None."""
    want = "%s:%04X %s:%04X" % (LOOPBACK_HEX, local_port, LOOPBACK_HEX, remote_port)
    with open("/proc/net/tcp") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 3 and "%s %s" % (fields[1], fields[2]) == want:
                return int(fields[3], 16)
    return None


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.002)
    return condition()


def client_round(a, data):
    """Forks the client; returns its port (None when it failed)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            os.setgroups([])
            os.setresgid(a.uid, a.uid, a.uid)
            os.setresuid(a.uid, a.uid, a.uid)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.connect(("127.0.0.1", a.port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            s.sendall(data)
            os.write(w, b"%d\n" % s.getsockname()[1])
            s.close()
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    # It connects and writes at once; the margin is for a busy machine.
    with os.fdopen(r, "rb") as f:
        text = read_line(f, LOAD_MARGIN, "the burst client's port").strip()
    status = await_pid(pid, "the burst client", LOAD_MARGIN)
    return int(text) if status == 0 and text else None


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=4242)
    p.add_argument("--service-pid", type=int, required=True)
    p.add_argument("--uid", type=int, required=True)
    p.add_argument("--rounds", type=int, default=50)
    p.add_argument("--level", type=int, default=50)
    p.add_argument("--host", default="gw.attacker.test")
    p.add_argument("--cookie", default="DSID=0123456789abcdef")
    p.add_argument("--pin", default="0" * 64)
    p.add_argument("--padding", type=int, default=1500)
    a = p.parse_args(argv)

    data = burst(a)
    closed_first = let_go = 0
    stop = lambda *_: sys.exit(1)  # noqa: E731
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, stop)
    for _ in range(a.rounds):
        os.kill(a.service_pid, signal.SIGSTOP)
        try:
            port = client_round(a, data)
            if port is not None and wait_for(
                    lambda: tcp_state(port, a.port) in (FIN_WAIT2, TIME_WAIT), 2):
                closed_first += 1
        finally:
            os.kill(a.service_pid, signal.SIGCONT)
        if port is not None and wait_for(lambda: tcp_state(a.port, port) is None, 5):
            let_go += 1
    print("rounds=%d closed-first=%d let-go=%d" % (a.rounds, closed_first, let_go), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
