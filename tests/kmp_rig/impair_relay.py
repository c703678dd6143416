#!/usr/bin/python3
"""A UDP relay that reorders and duplicates datagrams, for tunnel tests in
namespaces (the kernel here has no netem).

    impair_relay.py LISTEN_ADDR:PORT TARGET_ADDR:PORT [--swap] [--dup]

Datagrams from a client to LISTEN go to TARGET from a socket of the relay;
TARGET's answers go back to the client that sent last. --swap sends every
second datagram of a direction before the one held before it (a held
datagram leaves after 20 ms at the latest); --dup sends each twice. Prints
"READY" when it listens; ends with its standard input.
"""
import select
import socket
import sys
import time


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main(argv):
    listen, target = addr(argv[0]), addr(argv[1])
    swap, dup = "--swap" in argv, "--dup" in argv
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(listen)
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind((listen[0], 0))
    client = None
    held = {}  # socket -> (datagram, destination, since)
    print("READY", flush=True)

    def send(sock, data, to):
        for _ in range(2 if dup else 1):
            sock.sendto(data, to)

    while True:
        ready, _, _ = select.select([front, back, sys.stdin], [], [], 0.01)
        now = time.monotonic()
        for sock in list(held):
            data, to, since = held[sock]
            if now - since > 0.02:
                send(sock, data, to)
                del held[sock]
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            return 0
        for sock in (front, back):
            if sock not in ready:
                continue
            data, src = sock.recvfrom(65536)
            if sock is front:
                client = src
                out, to = back, target
            elif client is None:
                continue
            else:
                out, to = front, client
            if swap:
                if out in held:
                    send(out, data, to)
                    send(out, held.pop(out)[0], to)
                else:
                    held[out] = (data, to, now)
                continue
            send(out, data, to)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
