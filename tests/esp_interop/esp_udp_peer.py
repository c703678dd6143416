#!/usr/bin/python3
"""ESP peer over UDP on 127.0.0.1, written with scapy's ESP algorithms, for
interoperability tests of our engine.

Reads one JSON line on standard input:
  {"crypt_algo": "AES-CBC", "auth_algo": "HMAC-SHA1-96",
   "to_peer":   {"spi": N, "crypt_key": HEX, "auth_key": HEX},
   "to_engine": {"spi": N, "crypt_key": HEX, "auth_key": HEX}}
binds a UDP socket on 127.0.0.1 with a port the system picks and prints
"port N". Every datagram that arrives is checked as an ESP packet of the
"to_peer" SA (SPI, sequence numbers 0, 1, 2, ... in order, ICV, a fresh
IV, padding bytes 1..n with n >= 1, next header 4); its inner packet goes
back to the sender encrypted with the "to_engine" SA (a keep-alive, the
single byte 0x00, is answered with a keep-alive). A line "done" (or the
end of standard input) ends the run: it prints "ok received=N
keepalives=K" or "bad: ..." and exits 0 or 1.
"""
import json
import os
import select
import socket
import sys

from scapy.layers.ipsec import ESP, SecurityAssociation, _ESPPlain
from scapy.packet import Raw

NEXT_HEADER_IPV4 = 4


def make_sa(algos, side):
    return SecurityAssociation(
        ESP, spi=side["spi"], seq_num=1,
        crypt_algo=algos["crypt_algo"], crypt_key=bytes.fromhex(side["crypt_key"]),
        auth_algo=algos["auth_algo"], auth_key=bytes.fromhex(side["auth_key"]))


class Checker:
    def __init__(self, sa):
        self.sa = sa
        self.next_seq = 0
        self.ivs = set()
        self.errors = []

    def open(self, datagram):
        """The inner packet of one datagram, or None (reason recorded)."""
        sa = self.sa
        esp = ESP(datagram)
        if esp.spi != sa.spi:
            return self.fail("spi 0x%08x, expected 0x%08x" % (esp.spi, sa.spi))
        if esp.seq != self.next_seq:
            return self.fail("sequence %d, expected %d" % (esp.seq, self.next_seq))
        self.next_seq += 1
        try:
            sa.auth_algo.verify(esp, sa.auth_key)
        except Exception as e:  # IPSecIntegrityError
            return self.fail("ICV refused: %s" % e)
        icv = sa.auth_algo.icv_size
        ivlen = sa.crypt_algo.iv_size
        iv = bytes(esp.data[:ivlen])
        body = bytes(esp.data[ivlen:len(esp.data) - icv])
        if iv in self.ivs:
            return self.fail("IV used twice")
        self.ivs.add(iv)
        decryptor = sa.crypt_algo.new_cipher(sa.crypt_key, iv).decryptor()
        plain = decryptor.update(body) + decryptor.finalize()
        n, nh = plain[-2], plain[-1]
        if n < 1 or n > len(plain) - 2:
            return self.fail("pad length %d" % n)
        if plain[-2 - n:-2] != bytes(range(1, n + 1)):
            return self.fail("padding bytes")
        if nh != NEXT_HEADER_IPV4:
            return self.fail("next header %d" % nh)
        return plain[:-2 - n]

    def fail(self, why):
        self.errors.append(why)
        return None


def seal(sa, inner):
    """Our own ESP packet of one inner packet, made with scapy's algorithms."""
    esp = _ESPPlain(spi=sa.spi, seq=sa.seq_num, iv=sa.crypt_algo.generate_iv(),
                    data=Raw(inner), nh=NEXT_HEADER_IPV4)
    sa.seq_num += 1
    esp = sa.crypt_algo.pad(esp)
    esp = sa.crypt_algo.encrypt(sa, esp, sa.crypt_key)
    sa.auth_algo.sign(esp, sa.auth_key)
    return bytes(esp)


def main():
    algos = json.loads(sys.stdin.readline())
    checker = Checker(make_sa(algos, algos["to_peer"]))
    answer_sa = make_sa(algos, algos["to_engine"])

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("port %d" % sock.getsockname()[1], flush=True)

    received = keepalives = 0
    stdin = sys.stdin.fileno()
    while True:
        ready, _, _ = select.select([sock, stdin], [], [])
        if stdin in ready:
            line = os.read(stdin, 4096)
            if not line or b"done" in line:
                break
        if sock in ready:
            datagram, sender = sock.recvfrom(65535)
            inner = checker.open(datagram)
            if inner is None:
                continue
            if inner == b"\x00":
                keepalives += 1
            else:
                received += 1
            sock.sendto(seal(answer_sa, inner), sender)

    if checker.errors:
        print("bad: %s (%d problems)" % (checker.errors[0], len(checker.errors)), flush=True)
        return 1
    print("ok received=%d keepalives=%d" % (received, keepalives), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
