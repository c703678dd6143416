#!/usr/bin/python3
"""The service owner's plain client, trying again and again: for testing
how promptly the owner is served (while another user storms the port).

Run as root; the program drops to --uid (its own group, no others). One
try: a plain blocking connect to 127.0.0.1:--port (the kernel's own SYN
retries, nothing of its own), the open request (100), the wait for its
reply (107) with status 0, close. A try starts every --every seconds (or
at once when the last one took longer) until --seconds have passed; a
try that is not served within --limit seconds counts as not served.

Prints one line per try, then the summary (each flushed):

    try at=S connect=S|- took=S served|closed|refused|timeout
    tries=N served=N within2s=N slowest=S

at: seconds from the start; connect: from the start of the try to the
connection ("-": none); took: to the reply (or the failure); closed: the
service ended the connection before the reply; refused: the open reply
came with another status.
"""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ui_client import ServiceClosed, UiClient  # noqa: E402


def one_try(port, limit):
    """(seconds to the connection, seconds to the reply, outcome) of one
    try; both seconds count from its start, the first is None without a
    connection."""
    started = time.monotonic()
    connected = None
    outcome = "timeout"
    c = None
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(limit)
        s.connect(("127.0.0.1", port))
        connected = time.monotonic() - started
        left = limit - connected
        c = UiClient(port, timeout=max(left, 0.001), sock=s)
        outcome = "served" if c.open() is not None else "refused"
    except ServiceClosed:
        outcome = "closed"
    except (TimeoutError, socket.timeout):
        outcome = "timeout"
    except ConnectionError:
        outcome = "closed"
    finally:
        if c is not None:
            c.sock.close()
    return connected, time.monotonic() - started, outcome


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=4242)
    p.add_argument("--uid", type=int, required=True)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--every", type=float, default=0.5)
    p.add_argument("--limit", type=float, default=20)
    a = p.parse_args(argv)

    os.setgroups([])
    os.setresgid(a.uid, a.uid, a.uid)
    os.setresuid(a.uid, a.uid, a.uid)
    start = time.monotonic()
    tries = served = within2 = 0
    slowest = 0.0
    next_at = start
    while next_at - start < a.seconds:
        time.sleep(max(0.0, next_at - time.monotonic()))
        at = time.monotonic() - start
        connected, took, outcome = one_try(a.port, a.limit)
        tries += 1
        slowest = max(slowest, took)
        if outcome == "served":
            served += 1
            within2 += took <= 2.0
        print("try at=%.3f connect=%s took=%.4f %s" % (
            at, "-" if connected is None else "%.4f" % connected, took, outcome), flush=True)
        next_at += a.every
        next_at = max(next_at, time.monotonic())
    print("tries=%d served=%d within2s=%d slowest=%.3f" % (tries, served, within2, slowest),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
