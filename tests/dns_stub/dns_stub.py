#!/usr/bin/python3
"""A small DNS server over UDP, written from RFC 1035, for resolver tests.

Usage: dns_stub.py ADDRESS LOGFILE [--refuse] [NAME=IPV4|NAME=IPV6 ...]

Listens on ADDRESS port 53 (inside a test's own network namespace), appends
"QUERY <ADDRESS> <name> <type>" to LOGFILE for every question, and answers:
REFUSED for everything with --refuse; else an A record for a NAME given
with an IPv4 address, an AAAA record for one given with an IPv6 address,
an empty answer for other types of such a name (so a NAME=IPV6 name has
no A record), and NXDOMAIN for any other name. Prints "READY" once it listens and exits when
its standard input closes (the test ended, also when it was killed).
"""
import socket
import struct
import sys
import threading

RCODE_NXDOMAIN = 3
RCODE_REFUSED = 5
TYPE_A = 1
TYPE_AAAA = 28
CLASS_IN = 1


def parse_question(msg):
    """Returns (name, qtype, end offset) of the first question, or None."""
    if len(msg) < 12:
        return None
    if struct.unpack("!H", msg[4:6])[0] < 1:
        return None
    labels, pos = [], 12
    while True:
        if pos >= len(msg):
            return None
        n = msg[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0 or pos + n > len(msg):
            return None  # no compression in a question we send ourselves
        labels.append(msg[pos:pos + n].decode("ascii", "replace"))
        pos += n
    if pos + 4 > len(msg):
        return None
    qtype, _qclass = struct.unpack("!HH", msg[pos:pos + 4])
    return ".".join(labels).lower(), qtype, pos + 4


def answer(msg, question, rcode, address):
    name, qtype, end = question
    ident, flags = struct.unpack("!HH", msg[0:4])
    # QR, the query's opcode and RD, AA and RA set.
    rflags = 0x8000 | (flags & 0x7900) | 0x0400 | 0x0080 | rcode
    records = b""
    count = 0
    if rcode == 0 and address and ":" not in address and qtype == TYPE_A:
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 0, 4) + socket.inet_aton(address)
        count = 1
    elif rcode == 0 and address and ":" in address and qtype == TYPE_AAAA:
        records = struct.pack("!HHHIH", 0xC00C, TYPE_AAAA, CLASS_IN, 0, 16) + \
            socket.inet_pton(socket.AF_INET6, address)
        count = 1
    header = struct.pack("!HHHHHH", ident, rflags, 1, count, 0, 0)
    return header + msg[12:end] + records


def main():
    addr, logfile = sys.argv[1], sys.argv[2]
    refuse = "--refuse" in sys.argv[3:]
    zone = dict(a.split("=", 1) for a in sys.argv[3:] if "=" in a)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, 53))
    log = open(logfile, "a", buffering=1)

    def serve():
        while True:
            msg, peer = sock.recvfrom(4096)
            q = parse_question(msg)
            if q is None:
                continue
            log.write("QUERY %s %s %d\n" % (addr, q[0], q[1]))
            if refuse:
                sock.sendto(answer(msg, q, RCODE_REFUSED, None), peer)
            elif q[0] in zone:
                sock.sendto(answer(msg, q, 0, zone[q[0]]), peer)
            else:
                sock.sendto(answer(msg, q, RCODE_NXDOMAIN, None), peer)

    threading.Thread(target=serve, daemon=True).start()
    print("READY", flush=True)
    sys.stdin.read()  # returns when the test closes it or dies


if __name__ == "__main__":
    main()
