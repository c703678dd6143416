#!/usr/bin/python3
"""Another user's connection storm against the control channel, for testing
that the service's owner is still served promptly.

Run as root; each of --processes children drops to --uid (its own group,
no others) and keeps --in-flight non-blocking connects to 127.0.0.1:--port
in flight: each one that completes (or fails) is closed at once and
replaced by a new one, until --seconds have passed. Once every child has
its connects in flight the program prints "storming" (flushed); at the
end, or when it gets SIGTERM or SIGINT (then after ending its children):

    connected=N failed=N

connected: connects that completed; failed: those that ended in an error
(refused, reset, out of ports). Nothing is written on a connection, unless
--write HEX is given: then each connect that completes writes those bytes
at once. With --reset a completed connection is ended by a reset (SO_LINGER
0) rather than closed.
"""
import argparse
import ctypes
import errno
import os
import select
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from child_end import LOAD_MARGIN, await_pid, read_line  # noqa: E402

PR_SET_PDEATHSIG = 1


def child(a, report, parent):
    """One storming process; writes "connected failed" to the pipe report."""
    # Ends with the program, however that ends.
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        return
    os.setgroups([])
    os.setresgid(a.uid, a.uid, a.uid)
    os.setresuid(a.uid, a.uid, a.uid)
    ep = select.epoll()
    pending = {}
    counts = [0, 0]
    target = ("127.0.0.1", a.port)

    def start():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(target)
        if err not in (0, errno.EINPROGRESS):
            counts[1] += 1
            s.close()
            return False
        pending[s.fileno()] = s
        ep.register(s.fileno(), select.EPOLLOUT)
        return True

    def finish(fd):
        s = pending.pop(fd)
        ep.unregister(fd)
        failed = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0
        counts[failed] += 1
        if not failed:
            if a.write:
                try:
                    s.send(a.write)
                except OSError:
                    pass
            if a.reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    deadline = time.monotonic() + a.seconds
    while len(pending) < a.in_flight and time.monotonic() < deadline:
        if not start():
            time.sleep(0.001)
    os.write(report, b"ready\n")
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        for fd, _ in ep.poll(min(left, 0.5)):
            finish(fd)
        while len(pending) < a.in_flight and start():
            pass
    for fd in list(pending):
        pending.pop(fd).close()
    os.write(report, b"%d %d\n" % (counts[0], counts[1]))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=4242)
    p.add_argument("--uid", type=int, required=True)
    p.add_argument("--processes", type=int, default=40)
    p.add_argument("--in-flight", type=int, default=200)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--write", type=bytes.fromhex, default=b"")
    p.add_argument("--reset", action="store_true")
    a = p.parse_args(argv)

    children = []
    reads = []
    parent = os.getpid()
    for _ in range(a.processes):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(r)
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                child(a, w, parent)
                code = 0
            finally:
                os._exit(code)
        os.close(w)
        children.append(pid)
        reads.append(os.fdopen(r))

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        raise SystemExit(1)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # The children's lines come within their --seconds; the margin is for
    # a busy machine.
    bound = a.seconds + LOAD_MARGIN
    try:
        for f in reads:
            if read_line(f, bound, "a storming child's ready") != "ready\n":
                stop()
        print("storming", flush=True)
        connected = failed = 0
        for f in reads:
            words = read_line(f, bound, "a storming child's counts").split()
            if len(words) == 2:
                connected += int(words[0])
                failed += int(words[1])
    finally:
        for pid in children:
            try:
                await_pid(pid, "a storming child", LOAD_MARGIN)
            except ChildProcessError:
                pass
    print("connected=%d failed=%d" % (connected, failed), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
