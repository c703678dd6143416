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
     make. Frames are written through tests/e2e/ui_client.py's codec.
     With --reset the child writes the burst uncorked, waits until it has
     left its socket and ends the connection with a reset (SO_LINGER 0);
  3. once /proc/net/tcp lists the client's end as closed (FIN_WAIT2 or
     TIME_WAIT; with --reset: no longer listed) the service continues
     (SIGCONT). With --taker-uid a socket of that user's first connects
     from the client's port (the kernel records the file-system uid of a
     socket's maker as its owner); once the service runs again it opens a
     session on that connection (ui_client's open), closes the session and
     its socket. What comes at once (the burst leaving the client's socket,
     the replies to the taker) is waited for up to a busy machine's margin
     (LOAD_MARGIN, tests/support/load_margin.h);
  4. the round ends when the service has let go of the connection: no
     socket of its port with that client port is listed any more, or only
     in TIME_WAIT (5 s at most).
The service is always continued again, also on an error or a signal.

Prints at the end, flushed:
    rounds=N closed-first=N let-go=N [taker-served=N]
closed-first: rounds whose client was closed (or reset) before the service
ran again; let-go: rounds whose connection the service then ended;
taker-served: rounds whose taker got its session opened (status 0).
"""
import argparse
import ctypes
import fcntl
import os
import signal
import socket
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from child_end import LOAD_MARGIN, await_pid, read_line  # noqa: E402
from ui_client import (OPEN, CLOSE, CONNECT, SET_LOG_LEVEL, G_PARAMS, G_CONNECT,  # noqa: E402
                       ServiceClosed, Tlv, UiClient, encode_frame)

LOOPBACK_HEX = "0100007F"
ESTABLISHED, FIN_WAIT2, TIME_WAIT = 0x01, 0x05, 0x06
# The service's end of a connection it has let go: gone, or waiting out its
# time after the service closed first (as it does after a session's close).
LET_GO = (None, TIME_WAIT)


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


def unsent(s):
    """Bytes the socket s has not had acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def socket_of(uid):
    """A TCP socket whose owner is uid: made with that file-system uid."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.setfsuid(uid)
    try:
        if libc.setfsuid(uid) != uid:
            raise OSError("cannot take file-system uid %d" % uid)
        return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    finally:
        libc.setfsuid(0)


def taker_connects(a, port):
    """A socket of --taker-uid's connected from the client's port."""
    s = socket_of(a.taker_uid)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.connect(("127.0.0.1", a.port))
    return s


def taker_served(a, taker):
    """Whether the service opens a session on the taker's connection."""
    c = UiClient(0, sock=taker, timeout=LOAD_MARGIN)
    try:
        served = c.open() is not None
        if served:
            c.close()
        return served
    except (ServiceClosed, TimeoutError, OSError):
        return False
    finally:
        c.close_socket()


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
            if not a.reset:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            s.sendall(data)
            if a.reset:
                # Every byte has reached the service's end before the reset.
                if not wait_for(lambda: unsent(s) == 0, LOAD_MARGIN):
                    raise RuntimeError("the burst did not leave the socket")
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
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
    p.add_argument("--reset", action="store_true")
    p.add_argument("--taker-uid", type=int)
    a = p.parse_args(argv)

    data = burst(a)
    closed = (None,) if a.reset else (FIN_WAIT2, TIME_WAIT)
    closed_first = let_go = served = 0
    stop = lambda *_: sys.exit(1)  # noqa: E731
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, stop)
    for _ in range(a.rounds):
        taker = None
        os.kill(a.service_pid, signal.SIGSTOP)
        try:
            port = client_round(a, data)
            if port is not None and wait_for(lambda: tcp_state(port, a.port) in closed, 2):
                closed_first += 1
                if a.taker_uid is not None:
                    taker = taker_connects(a, port)
        finally:
            os.kill(a.service_pid, signal.SIGCONT)
        if taker is not None:
            served += taker_served(a, taker)
        if port is not None and wait_for(lambda: tcp_state(a.port, port) in LET_GO, 5):
            let_go += 1
    print("rounds=%d closed-first=%d let-go=%d" % (a.rounds, closed_first, let_go)
          + (" taker-served=%d" % served if a.taker_uid is not None else ""), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
