#!/usr/bin/python3
"""Another user's connection loop against the control channel, for testing
that refused clients cannot fill the service owner's log.

Run as root; the program drops to --uid (its own group, no others) before
the first connection. It makes --count connections to 127.0.0.1:--port one
after the other and holds each until the service ends it, so that the
service sees every client connected and open and refuses it for its uid.

Prints at the end, flushed:
    connections=N refused=N
refused: connections the service ended without sending a byte.
"""
import argparse
import os
import socket
import sys


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=4242)
    p.add_argument("--uid", type=int, required=True)
    p.add_argument("--count", type=int, default=5000)
    a = p.parse_args(argv)

    os.setgroups([])
    os.setresgid(a.uid, a.uid, a.uid)
    os.setresuid(a.uid, a.uid, a.uid)
    connections = refused = 0
    for _ in range(a.count):
        with socket.create_connection(("127.0.0.1", a.port), timeout=10) as s:
            connections += 1
            try:
                refused += s.recv(1) == b""
            except ConnectionResetError:
                refused += 1
    print("connections=%d refused=%d" % (connections, refused), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
