#!/usr/bin/python3
"""A test gateway for the QXP transport.

Speaks the gateway's side of the QXP wire protocol over TLS on 127.0.0.1:
the HTTP upgrade (POST /tovo/js), client frames (u16 length + optionally
raw-deflated bytes, an empty frame being the client's close record), open
messages, and the gateway stream (optional gzip header, then one raw
deflate stream carrying u16-length records; length 0 + code byte closes).

Prints "PORT <n>" and "PIN <sha256 of the certificate DER>" on stdout once
listening. Behaviour of the upgrade comes from the command line; behaviour
of one TCP connection comes from the host text of its open message:
  echo                 echo every byte back (default)
  close:C              send a close record with code C right after the reply
  closeafter:N:C       echo, and after N echoed bytes send close code C
  closewith:N:C        the same, the close record in one write with the
                       last echoed bytes
  status:S             answer the open with status S
  silent               never answer the open
  flood:N              send N bytes of data records, echo nothing
  bomb:N               send N bytes of zeros (compresses to almost nothing)
  pending              a short TLS record then a long one, nothing more
  corrupt              a broken deflate stream after the open reply
  reset                drop the TCP connection after the open reply
  stall:S              stop reading for S seconds after the open reply,
                       then echo
--open-mode TEXT gives every TCP open that behaviour, whatever its host
text (a client that sends its own host name, as the tunnel session does).
With --stall-handshake-after N, connections after the N-th are accepted
but their TLS handshake is never answered; with --stall-upgrade-after N,
upgrade requests after the N-th (the probe's is the first) are never
answered (--stall-upgrade: none is).
Events go to --record as JSON lines (upgrade requests, open messages in
hex, close records).

Without --cert the certificate and its key go to a temporary directory
that the gateway removes once the certificate is loaded, and in any case
when it ends: when its standard input closes, on SIGTERM or SIGINT, or on
any other exit.
"""
import argparse
import asyncio
import hashlib
import json
import os
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import zlib

GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"


def make_cert(directory):
    key = os.path.join(directory, "gw.key")
    crt = os.path.join(directory, "gw.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=gateway.test"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return crt, key


class Recorder:
    def __init__(self, path):
        self.path = path

    def __call__(self, **event):
        if not self.path:
            return
        with open(self.path, "a") as f:
            f.write(json.dumps(event) + "\n")


class Channel:
    """One TLS connection from the client."""

    upgrades = 0  # upgrade requests seen by the gateway

    def __init__(self, args, record, reader, writer):
        self.args = args
        self.record = record
        self.reader = reader
        self.writer = writer
        self.version = 0 if args.version is None else args.version
        self.gzip = args.gzip
        self.client_compresses = self.gzip or self.version < 2
        self.fresh = True          # no stream sent yet on this TLS channel
        self.deflater = None
        self.inflater = None
        self.stream = b""          # decoded client bytes of the current open
        self.phase = "open"        # open, data, closing (we sent close), closed
        self.mode = "echo"
        self.echoed = 0
        self.close_after = None
        self.held = []             # version-3 lookups held back

    # ---- gateway to client -------------------------------------------
    async def send(self, records):
        if not records:
            return
        if self.gzip:
            if self.deflater is None:
                self.deflater = zlib.compressobj(6, zlib.DEFLATED, -11, 8)
                head = GZIP_HEADER if self.fresh else b""
                if self.fresh and self.args.bad_gzip_header:
                    head = b"\x1f\x8c" + GZIP_HEADER[2:]
                records = records  # header is not compressed
                self.fresh = False
                out = head + self.deflater.compress(records) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
            else:
                out = self.deflater.compress(records) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        else:
            self.fresh = False
            out = records
        await self.write_raw(out)

    async def write_raw(self, out):
        if self.args.tiny_writes:
            for i in range(len(out)):
                self.writer.write(out[i:i + 1])
                await self.writer.drain()
        else:
            self.writer.write(out)
            await self.writer.drain()

    @staticmethod
    def data_records(payload):
        out = []
        for i in range(0, len(payload), 65535):
            part = payload[i:i + 65535]
            out.append(struct.pack("<H", len(part)) + part)
        return b"".join(out)

    async def send_close(self, code):
        self.record(ev="gateway_close", code=code)
        await self.send(b"\x00\x00" + bytes([code]))

    # ---- client to gateway -------------------------------------------
    async def run(self):
        if not await self.upgrade():
            return
        while True:
            head = await self.reader.readexactly(2)
            n = struct.unpack("<H", head)[0]
            if n == 0:
                await self.client_close()
                continue
            body = await self.reader.readexactly(n)
            if self.client_compresses:
                if self.inflater is None:
                    self.inflater = zlib.decompressobj(-15)
                body = self.inflater.decompress(body)
            self.stream += body
            await self.consume()

    async def upgrade(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = await self.reader.read(4096)
            if not chunk:
                return False
            data += chunk
        request = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        self.record(ev="upgrade", request=request)
        a = self.args
        Channel.upgrades += 1
        if a.stall_upgrade or (a.stall_upgrade_after is not None
                               and Channel.upgrades > a.stall_upgrade_after):
            await asyncio.sleep(3600)
        if a.reset_upgrade:
            self.writer.transport.abort()
            return False
        if a.huge_reply:
            await self.write_raw(b"HTTP/1.1 200 OK\r\n" + b"X-Pad: " + b"a" * 70000 + b"\r\n")
            await asyncio.sleep(3600)
        if a.status == 302:
            await self.write_raw(b"HTTP/1.1 302 Found\r\nLocation: /tovo-na/\r\n\r\n")
            return False
        if a.status != 200:
            await self.write_raw(b"HTTP/1.1 %d Error\r\nContent-Length: 0\r\n\r\n" % a.status)
            return False
        lines = ["HTTP/1.1 200 OK"]
        if self.gzip:
            lines.append("Content-Encoding: gzip")
        if a.version is not None:
            lines.append("QXP-Version: %d" % a.version)
        for c in a.set_cookie:
            lines.append("Set-Cookie: " + c)
        reply = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if a.split_reply:
            await self.write_raw(reply[:-2])
            await asyncio.sleep(0.2)
            await self.write_raw(reply[-2:])
        else:
            await self.write_raw(reply)
        return True

    async def client_close(self):
        self.record(ev="client_close", echoed=self.echoed)
        if self.phase != "closing":
            await self.send_close(0)
        # A new open on this channel starts fresh streams both ways.
        self.phase = "closed"
        self.stream = b""
        self.inflater = None
        self.deflater = None
        self.held = []

    async def consume(self):
        while True:
            if self.phase in ("open", "closed"):
                if not await self.parse_open():
                    return
            elif self.phase == "data":
                if not self.stream:
                    return
                data, self.stream = self.stream, b""
                await self.on_data(data)
            elif self.phase == "udp":
                if not await self.udp_record():
                    return
            elif self.phase == "dns":
                if not await self.parse_open():
                    return
            else:  # closing: our close record went out, drop data
                self.stream = b""
                return

    async def parse_open(self):
        s = self.stream
        if not s:
            return False
        t = s[0]
        v = self.version
        try:
            if t == 0:
                hl = struct.unpack_from("<H", s, 5)[0]
                size = 7 + hl + 2 + (4 if v != 0 else 0)
                if len(s) < size:
                    return False
                host = s[7:7 + hl].decode("latin-1")
                msg, self.stream = s[:size], s[size:]
                self.record(ev="open", type=0, hex=msg.hex(), host=host)
                await self.open_tcp(host)
            elif t == 8:
                off = 5
                qid = None
                if v >= 3:
                    qid = struct.unpack_from("<H", s, off)[0]
                    off += 2
                nl = struct.unpack_from("<H", s, off)[0]
                size = off + 2 + nl
                if len(s) < size:
                    return False
                name = s[off + 2:size].decode("latin-1")
                msg, self.stream = s[:size], s[size:]
                self.record(ev="open", type=8, hex=msg.hex(), name=name)
                self.phase = "dns"
                await self.lookup(name, qid)
            elif t == 9:
                dl = struct.unpack_from("<H", s, 9)[0]
                size = 11 + dl
                if len(s) < size:
                    return False
                msg, self.stream = s[:size], s[size:]
                self.record(ev="open", type=9, hex=msg.hex())
                data = s[11:size]
                reply = b"ctl:" + data[::-1]
                self.phase = "data"
                self.mode = "sink"
                await self.send(self.data_records(struct.pack("<H", len(reply)) + reply))
            elif t == 10:
                if len(s) < 7:
                    return False
                msg, self.stream = s[:7], s[7:]
                self.record(ev="open", type=10, hex=msg.hex())
                self.phase = "udp"
                await self.send(self.data_records(b"\x00"))
            else:
                self.record(ev="bad_open", hex=s[:32].hex())
                self.writer.transport.abort()
                return False
        except struct.error:
            return False
        return True

    async def open_tcp(self, host):
        cmd = (self.args.open_mode or host).split(":")
        self.mode = cmd[0]
        self.phase = "data"
        self.echoed = 0
        self.close_after = None
        if self.mode == "silent":
            self.phase = "closing"
            return
        if self.mode == "status":
            # A refused open ends this open's streams; the channel may carry
            # a new open message.
            await self.send(self.data_records(bytes([int(cmd[1])])))
            self.phase = "closed"
            self.stream = b""
            self.inflater = None
            self.deflater = None
            return
        await self.send(self.data_records(b"\x00"))
        if self.mode == "close":
            self.phase = "closing"
            await self.send_close(int(cmd[1]))
        elif self.mode in ("closeafter", "closewith"):
            self.close_after = (int(cmd[1]), int(cmd[2]))
        elif self.mode == "flood":
            n = int(cmd[1])
            pattern = bytes(range(256)) * 64
            sent = 0
            while sent < n:
                part = pattern[:min(len(pattern), n - sent)]
                await self.send(self.data_records(part))
                sent += len(part)
        elif self.mode == "bomb":
            n = int(cmd[1])
            zero = bytes(60000)
            sent = 0
            while sent < n:
                part = zero[:min(len(zero), n - sent)]
                await self.send(self.data_records(part))
                sent += len(part)
        elif self.mode == "pending":
            short = self.data_records(b"s" * 98)
            long = self.data_records(b"L" * 16382)
            self.writer.write(short)
            self.writer.write(long)
            await self.writer.drain()
        elif self.mode == "corrupt":
            await self.write_raw(b"\xff" * 64)
        elif self.mode == "reset":
            self.writer.transport.abort()
        elif self.mode == "stall":
            # Nothing is read meanwhile: the client's writes pile up.
            self.mode = "echo"
            await asyncio.sleep(float(cmd[1]))

    async def on_data(self, data):
        if self.mode not in ("echo", "closeafter", "closewith"):
            return
        if self.close_after:
            limit, code = self.close_after
            take = data[:max(0, limit - self.echoed)]
            together = self.mode == "closewith" and self.echoed + len(take) >= limit
            if take and together:
                self.echoed += len(take)
                self.phase = "closing"
                self.close_after = None
                self.record(ev="gateway_close", code=code)
                await self.send(self.data_records(take) + b"\x00\x00" + bytes([code]))
                return
            if take:
                await self.send(self.data_records(take))
                self.echoed += len(take)
            if self.echoed >= limit:
                self.phase = "closing"
                self.close_after = None
                await self.send_close(code)
            return
        await self.send(self.data_records(data))
        self.echoed += len(data)

    async def udp_record(self):
        s = self.stream
        if len(s) < 2:
            return False
        hl = struct.unpack_from("<H", s, 0)[0]
        if len(s) < 2 + hl + 4:
            return False
        host = s[2:2 + hl].decode("latin-1")
        port, dl = struct.unpack_from("<HH", s, 2 + hl)
        size = 2 + hl + 4 + dl
        if len(s) < size:
            return False
        data = s[2 + hl + 4:size]
        self.stream = s[size:]
        self.record(ev="udp", host=host, port=port, size=dl)
        rec = struct.pack("<HIH", len(data), 0x0100007F, port) + data
        await self.send(self.data_records(rec))
        return True

    def addresses(self, name):
        if name.startswith("fail"):
            return None
        if name.startswith("many"):
            return [0x0A000001 + i for i in range(10)]
        return [0x0A000001, 0x0A000002]

    async def lookup(self, name, qid):
        addrs = self.addresses(name)
        v = self.version
        if v == 0:
            body = b"" if addrs is None else struct.pack(">I", addrs[0])
        else:
            status = 1 if addrs is None else 0
            body = bytes([status])
            if v >= 3:
                body += struct.pack("<H", qid)
            if addrs is not None:
                raw = b"".join(struct.pack(">I", a) for a in addrs)
                body += struct.pack("<H", len(raw)) + raw
        if v >= 3 and name.startswith("hold"):
            self.held.append(body)
            return
        out = body
        while self.held:  # held answers go after this one, newest first
            out += self.held.pop()
        await self.send(self.data_records(out))


_private_dirs = []


def end_now(*_):
    """Ends the process at once, removing what it created first."""
    for d in _private_dirs:
        shutil.rmtree(d, ignore_errors=True)
    os._exit(0)


async def serve(args):
    record = Recorder(args.record)
    if args.cert:
        crt, key = args.cert, args.key
    else:
        tmp = tempfile.mkdtemp(prefix="qxpgw")
        _private_dirs.append(tmp)
        crt, key = make_cert(tmp)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(crt, key)
    with open(crt) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    if not args.cert:
        # Loaded: the private key need not stay on disk while the gateway
        # runs (end_now removes the directory too if this is never reached).
        shutil.rmtree(tmp, ignore_errors=True)

    accepted = 0

    async def handle(reader, writer):
        nonlocal accepted
        accepted += 1
        if args.stall_handshake_after is not None:
            if accepted > args.stall_handshake_after:
                # TCP is up; the TLS handshake is never answered.
                while await reader.read(4096):
                    pass
                writer.close()
                return
            try:
                await writer.start_tls(ctx)
            except (ConnectionError, ssl.SSLError):
                writer.close()
                return
        ch = Channel(args, record, reader, writer)
        try:
            await ch.run()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, zlib.error):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    # The test that started this gateway closes standard input (or dies):
    # then the gateway ends too.
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: end_now() if not os.read(sys.stdin.fileno(), 64) else None)
    # With --stall-handshake-after the TLS layer is started per connection.
    server = await asyncio.start_server(handle, "127.0.0.1", args.port,
                                        ssl=None if args.stall_handshake_after is not None else ctx)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    print("PIN %s" % hashlib.sha256(der).hexdigest(), flush=True)
    print("READY", flush=True)
    async with server:
        await server.serve_forever()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--record")
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--version", type=int, default=3)
    p.add_argument("--no-version", dest="version", action="store_const", const=None)
    p.add_argument("--gzip", action="store_true", default=True)
    p.add_argument("--no-gzip", dest="gzip", action="store_false")
    p.add_argument("--set-cookie", action="append", default=[])
    p.add_argument("--tiny-writes", action="store_true")
    p.add_argument("--split-reply", action="store_true")
    p.add_argument("--stall-upgrade", action="store_true")
    p.add_argument("--stall-upgrade-after", type=int, metavar="N",
                   help="never answer an upgrade request after the N-th")
    p.add_argument("--stall-handshake-after", type=int, metavar="N",
                   help="accept every connection after the N-th but never answer its TLS handshake")
    p.add_argument("--reset-upgrade", action="store_true")
    p.add_argument("--huge-reply", action="store_true")
    p.add_argument("--bad-gzip-header", action="store_true")
    p.add_argument("--open-mode", metavar="TEXT",
                   help="the behaviour of every TCP open, in place of its host text")
    args = p.parse_args()
    signal.signal(signal.SIGTERM, end_now)
    signal.signal(signal.SIGINT, end_now)
    try:
        asyncio.run(serve(args))
    finally:
        end_now()


if __name__ == "__main__":
    sys.exit(main())
