#!/usr/bin/python3
"""An independent gateway-side key-management (KMP) and ESP peer for the
client tunnel, written from the wire format alone.

    kmp_peer.py [--cipher 2|5] [--hmac 1|2] [--compr 0|1|2] [--lifetime S]
                [--idle S] [--retries N] [--silent] [--no-echo]

It listens on 127.0.0.1 for one TCP connection that carries the KMP frames
(as QXP would) and on a UDP port for ESP, and prints "PORTS <tcp> <udp>".
Once the client connects it sends the connect message (301): the client's
address and netmask (group 1), one include route (group 3), the ESP
parameters (group 8) and its SPI with 64 random key bytes (group 7).

Frames: 4 bytes 0, type (big-endian), sender and receiver exchange ids (the
sender's host order), payload length (big-endian), payload. TLV: group =
type (2) | length (4) | attributes, attribute = type (2) | length (4) |
value, integers big-endian.

ESP (RFC 4303 in a UDP payload): SPI (4) | sequence (4, big-endian) | IV
(16) | AES-CBC(payload | padding 1, 2, ..., n | n | next header) | ICV (the
first 12 bytes of HMAC-MD5 or HMAC-SHA1 over everything before it). Next
header 4 is an IPv4 packet, 5 a compressed one (LZO1X or zlib). Key
material is the cipher key followed by the HMAC key. A keep-alive is an ESP
packet whose inner payload is the single byte 0x00.

Every datagram from the client is checked: our SPI, sequence numbers 0, 1,
2, ... per SA, an IV never seen before, the ICV, the padding bytes, the
next header and (for compressed payloads) decompression. Keep-alives are
answered unless --silent; other packets are sent back (unless --no-echo)
through the client's SA. Lines it prints:
    MODE <m>            a 303 with the mode
    MTU <n>             a 303 with the MTU
    ANSWER              the client's 302 was checked and its SAs installed
    KEEPALIVE           a keep-alive arrived (and was answered)
    PACKET <len>        an inner packet arrived
    DATA300 <len>       a 300 arrived over KMP
    ERROR <why>         a check failed
    REPORT k=v ...      on "report"
Commands on standard input: "rekey" (a 302 with new keys), "send <n>
<len>" (n packets to the client over ESP), "report", "quit" (or end of
input).
"""
import argparse
import hashlib
import hmac
import os
import select
import socket
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    import lzo
except ImportError:  # only needed for compression 1
    lzo = None

CIPHER_KEY = {2: 16, 5: 32}
HMAC_ALG = {1: (hashlib.md5, 16), 2: (hashlib.sha1, 20)}
ICV = 12
BLOCK = 16
NH_IPV4, NH_COMPRESSED = 4, 5

T_DATA, T_CONNECT, T_KX, T_INFO = 300, 301, 302, 303


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


# ---- TLV

def attr(a, value):
    return struct.pack(">HI", a, len(value)) + value


def group(g, attrs):
    body = b"".join(attrs)
    return struct.pack(">HI", g, len(body)) + body


def parse_tlv(data):
    """{group: [(attr, value), ...]} (first group of each type), or None."""
    groups, i = {}, 0
    while i < len(data):
        if len(data) - i < 6:
            return None
        g, glen = struct.unpack_from(">HI", data, i)
        i += 6
        if glen > len(data) - i:
            return None
        body, j, attrs = data[i:i + glen], 0, []
        while j < len(body):
            if len(body) - j < 6:
                return None
            a, alen = struct.unpack_from(">HI", body, j)
            j += 6
            if alen > len(body) - j:
                return None
            attrs.append((a, body[j:j + alen]))
            j += alen
        groups.setdefault(g, attrs)
        i += glen
    return groups


def first(attrs, a):
    for t, v in attrs:
        if t == a:
            return v
    return None


# ---- ESP

class Compression:
    def __init__(self, cid):
        self.cid = cid
        if cid == 1 and lzo is None:
            raise SystemExit("python3-lzo is needed for LZO")

    def compress(self, data):
        if self.cid == 1:
            return lzo.compress(data, 1, False)
        if self.cid == 2:
            return zlib.compress(data, 1)
        return None

    def decompress(self, data):
        if self.cid == 1:
            return lzo.decompress(data, False, 4096)
        if self.cid == 2:
            return zlib.decompress(data)
        raise ValueError("compressed payload without compression")


class Sa:
    def __init__(self, spi, keys, cipher, hmac_id, compr):
        klen = CIPHER_KEY[cipher]
        self.digest, alen = HMAC_ALG[hmac_id]
        self.spi = spi
        self.ekey, self.akey = keys[:klen], keys[klen:klen + alen]
        assert len(self.akey) == alen
        self.compr = Compression(compr)
        self.seq = 0          # next to send
        self.expected = 0     # next to receive
        self.ivs = set()

    def icv(self, data):
        return hmac.new(self.akey, data, self.digest).digest()[:ICV]

    def seal(self, inner):
        nh, payload = NH_IPV4, inner
        if len(inner) > 300 and self.compr.cid:
            c = self.compr.compress(inner)
            if c is not None and len(c) < len(inner):
                nh, payload = NH_COMPRESSED, c
        n = (-(len(payload) + 2)) % BLOCK
        plain = payload + bytes(range(1, n + 1)) + bytes([n, nh])
        iv = os.urandom(BLOCK)
        enc = Cipher(algorithms.AES(self.ekey), modes.CBC(iv)).encryptor()
        head = self.spi + struct.pack(">I", self.seq) + iv
        body = head + enc.update(plain) + enc.finalize()
        self.seq += 1
        return body + self.icv(body)

    def open(self, data):
        """The inner packet; raises ValueError with the reason."""
        if len(data) < 8 + BLOCK + BLOCK + ICV:
            raise ValueError("datagram of %d bytes" % len(data))
        if data[:4] != self.spi:
            raise ValueError("SPI %s, not ours" % data[:4].hex())
        seq = struct.unpack_from(">I", data, 4)[0]
        if seq != self.expected:
            raise ValueError("sequence %d, expected %d" % (seq, self.expected))
        if not hmac.compare_digest(self.icv(data[:-ICV]), data[-ICV:]):
            raise ValueError("ICV")
        iv = data[8:8 + BLOCK]
        if iv in self.ivs:
            raise ValueError("IV used twice")
        ct = data[8 + BLOCK:-ICV]
        if len(ct) % BLOCK:
            raise ValueError("ciphertext of %d bytes" % len(ct))
        dec = Cipher(algorithms.AES(self.ekey), modes.CBC(iv)).decryptor()
        plain = dec.update(ct) + dec.finalize()
        n, nh = plain[-2], plain[-1]
        if n > len(plain) - 2 or plain[len(plain) - 2 - n:-2] != bytes(range(1, n + 1)):
            raise ValueError("padding")
        payload = plain[:len(plain) - 2 - n]
        if nh == NH_COMPRESSED:
            payload = self.compr.decompress(payload)
        elif nh != NH_IPV4:
            raise ValueError("next header %d" % nh)
        self.ivs.add(iv)
        self.expected = seq + 1
        return payload


# ---- the peer

class Peer:
    def __init__(self, a):
        self.a = a
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(1)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.conn = None
        self.rx = b""
        self.my_id, self.client_id = 7, 0
        self.inbound = {}     # our SPI -> Sa (client -> us)
        self.outbound = None  # Sa (us -> client)
        self.pending = None   # (spi, keys) of our offer
        self.client_addr = None
        self.stats = {"packets": 0, "keepalives": 0, "errors": 0, "answers": 0, "modes": "",
                      "data300": 0}

    def esp_group(self):
        a = self.a
        attrs = [attr(1, bytes([a.cipher])), attr(2, bytes([a.hmac])),
                 attr(3, bytes([a.compr])), attr(4, struct.pack(">H", self.udp.getsockname()[1]))]
        for num, value in ((6, a.lifetime), (8, a.idle), (9, a.retries)):
            if value is not None:
                attrs.append(attr(num, struct.pack(">I", value)))
        return group(8, attrs)

    def offer(self):
        spi = os.urandom(4)
        while spi in self.inbound or spi[:3] == b"\0\0\0":
            spi = os.urandom(4)
        keys = os.urandom(64)
        self.pending = (spi, keys)
        return group(7, [attr(1, spi), attr(2, keys)])

    def send_frame(self, mtype, payload):
        self.conn.sendall(struct.pack(">I", 0) + struct.pack(">I", mtype) +
                          struct.pack("=II", self.my_id, self.client_id) +
                          struct.pack(">I", len(payload)) + payload)

    def connect_message(self):
        cfg = group(1, [attr(1, socket.inet_aton("10.77.2.2")),
                        attr(2, socket.inet_aton("255.255.255.0"))])
        cfg += group(3, [attr(3, socket.inet_aton("10.77.0.0") + socket.inet_aton("255.255.0.0"))])
        self.send_frame(T_CONNECT, cfg + self.esp_group() + self.offer())

    def error(self, why):
        self.stats["errors"] += 1
        out("ERROR " + why)

    def on_frame(self, mtype, sender, receiver, payload):
        if receiver != self.my_id:
            return self.error("frame for exchange %d" % receiver)
        self.client_id = sender
        if mtype == T_DATA:
            self.stats["data300"] += 1
            return out("DATA300 %d" % len(payload))
        tlv = parse_tlv(payload)
        if tlv is None:
            return self.error("message %d is no TLV message" % mtype)
        if mtype == T_INFO:
            info = tlv.get(6, [])
            mode, mtu = first(info, 1), first(info, 2)
            if mode is not None and mtu is not None:
                return self.error("303 with mode and MTU")
            if mode is not None:
                if len(mode) != 1:
                    return self.error("mode of %d bytes" % len(mode))
                self.stats["modes"] += str(mode[0])
                return out("MODE %d" % mode[0])
            if mtu is not None and len(mtu) == 4:
                return out("MTU %d" % struct.unpack(">I", mtu)[0])
            return self.error("303 without mode or MTU")
        if mtype != T_KX:
            return self.error("message type %d from the client" % mtype)
        sa = tlv.get(7)
        if sa is None or self.pending is None:
            return self.error("unexpected 302")
        spi, keys = first(sa, 1), first(sa, 2)
        if spi is None or len(spi) != 4:
            return self.error("client SPI missing or not 4 bytes")
        if keys is None or len(keys) != 64:
            return self.error("client key material of %s bytes" % (keys and len(keys)))
        own_spi, own_keys = self.pending
        if keys == own_keys:
            return self.error("client sent our key material back")
        a = self.a
        self.inbound[own_spi] = Sa(own_spi, own_keys, a.cipher, a.hmac, a.compr)
        self.outbound = Sa(spi, keys, a.cipher, a.hmac, a.compr)
        self.pending = None
        self.stats["answers"] += 1
        out("ANSWER")

    def on_tcp(self):
        data = self.conn.recv(65536)
        if not data:
            return False
        self.rx += data
        while len(self.rx) >= 20:
            mtype = struct.unpack_from(">I", self.rx, 4)[0]
            sender, receiver = struct.unpack_from("=II", self.rx, 8)
            plen = struct.unpack_from(">I", self.rx, 16)[0]
            if len(self.rx) < 20 + plen:
                break
            payload = self.rx[20:20 + plen]
            self.rx = self.rx[20 + plen:]
            self.on_frame(mtype, sender, receiver, payload)
        return True

    def on_udp(self):
        data, addr = self.udp.recvfrom(4096)
        sa = self.inbound.get(data[:4])
        if sa is None:
            return self.error("datagram for unknown SPI %s" % data[:4].hex())
        try:
            inner = sa.open(data)
        except ValueError as e:
            return self.error(str(e))
        self.client_addr = addr
        if inner == b"\x00":
            self.stats["keepalives"] += 1
            out("KEEPALIVE")
            if not self.a.silent and self.outbound:
                self.udp.sendto(self.outbound.seal(b"\x00"), addr)
            return
        self.stats["packets"] += 1
        out("PACKET %d" % len(inner))
        if not self.a.no_echo and self.outbound:
            self.udp.sendto(self.outbound.seal(inner), addr)

    def on_command(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "quit":
            return False
        if words[0] == "rekey":
            self.send_frame(T_KX, self.esp_group() + self.offer())
        elif words[0] == "send" and self.outbound and self.client_addr:
            n, size = int(words[1]), int(words[2])
            for i in range(n):
                inner = bytes([0x45, 0]) + struct.pack(">H", size) + bytes(
                    (i * 7 + j) & 0xFF for j in range(size - 4))
                self.udp.sendto(self.outbound.seal(inner), self.client_addr)
        elif words[0] == "report":
            out("REPORT " + " ".join("%s=%s" % kv for kv in sorted(self.stats.items())))
        return True

    def run(self):
        out("PORTS %d %d" % (self.tcp.getsockname()[1], self.udp.getsockname()[1]))
        stdin = sys.stdin.buffer
        pending_input = b""
        while True:
            socks = [stdin, self.udp, self.conn or self.tcp]
            ready, _, _ = select.select(socks, [], [], 30)
            if not ready:
                return self.error("nothing for 30 s")
            # Key management first: the client's answer precedes its ESP.
            if self.conn in ready and not self.on_tcp():
                return
            if self.tcp in ready and self.conn is None:
                self.conn, _ = self.tcp.accept()
                self.connect_message()
            if self.udp in ready:
                self.on_udp()
            if stdin in ready:
                chunk = os.read(stdin.fileno(), 4096)
                if not chunk:
                    return
                pending_input += chunk
                while b"\n" in pending_input:
                    line, pending_input = pending_input.split(b"\n", 1)
                    if not self.on_command(line.decode()):
                        return


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cipher", type=int, default=2, choices=(2, 5))
    p.add_argument("--hmac", type=int, default=2, choices=(1, 2))
    p.add_argument("--compr", type=int, default=0, choices=(0, 1, 2))
    p.add_argument("--lifetime", type=int)
    p.add_argument("--idle", type=int)
    p.add_argument("--retries", type=int)
    p.add_argument("--silent", action="store_true", help="never answer keep-alives")
    p.add_argument("--no-echo", action="store_true")
    peer = Peer(p.parse_args())
    try:
        peer.run()
    finally:
        out("REPORT " + " ".join("%s=%s" % kv for kv in sorted(peer.stats.items())))


if __name__ == "__main__":
    main()
