#!/usr/bin/python3
"""ESP peer written with scapy, for interoperability tests of our codec.

Usage: esp_peer.py DIR

DIR/config.json names the algorithms, keys and SPIs. DIR/ours.bin holds
records (inner packet, ESP packet) that our encapsulate produced: each ESP
packet is decrypted with scapy and must give back the inner packet.
DIR/theirs.bin receives as many records made by scapy's encrypt, for our
decapsulate. Records: 4-byte big-endian length, bytes; two per packet.
Exit status 0 when every packet of ours decrypted to its inner packet.
"""
import json
import os
import struct
import sys

from scapy.layers.inet import IP
from scapy.layers.ipsec import ESP, SecurityAssociation
from scapy.packet import Raw

OUTER = dict(src="192.0.2.1", dst="192.0.2.2")


def read_records(path):
    with open(path, "rb") as f:
        data = f.read()
    out, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack_from(">I", data, pos)
        pos += 4
        out.append(data[pos:pos + n])
        pos += n
    return out


def write_records(path, records):
    with open(path, "wb") as f:
        for r in records:
            f.write(struct.pack(">I", len(r)))
            f.write(r)


def make_sa(cfg, spi):
    return SecurityAssociation(
        ESP, spi=spi,
        crypt_algo=cfg["crypt_algo"], crypt_key=bytes.fromhex(cfg["crypt_key"]),
        auth_algo=cfg["auth_algo"], auth_key=bytes.fromhex(cfg["auth_key"]),
        tunnel_header=IP(**OUTER))


def main():
    work = sys.argv[1]
    with open(os.path.join(work, "config.json")) as f:
        cfg = json.load(f)

    # Our packets: decrypt with scapy.
    theirs_sa = make_sa(cfg, cfg["spi_ours"])
    recs = read_records(os.path.join(work, "ours.bin"))
    bad = 0
    for i in range(0, len(recs), 2):
        inner, esp = recs[i], recs[i + 1]
        wire = IP(bytes(IP(proto=50, **OUTER) / Raw(load=esp)))
        try:
            plain = theirs_sa.decrypt(wire)
        except Exception as e:  # a refused packet is a failure of ours
            print("packet %d: scapy refused it: %s" % (i // 2, e))
            bad += 1
            continue
        if bytes(plain) != inner:
            print("packet %d: inner packet differs" % (i // 2))
            bad += 1

    # Scapy's packets for our decapsulate.
    our_sa = make_sa(cfg, cfg["spi_theirs"])
    out = []
    for inner in read_records(os.path.join(work, "inner.bin")):
        pkt = our_sa.encrypt(IP(inner))
        out.append(inner)
        out.append(bytes(pkt[ESP]))
    write_records(os.path.join(work, "theirs.bin"), out)

    print("scapy %s/%s: %d of ours decrypted, %d bad; %d made"
          % (cfg["crypt_algo"], cfg["auth_algo"], len(recs) // 2 - bad, bad, len(out) // 2))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
