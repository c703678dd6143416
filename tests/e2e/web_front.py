#!/usr/bin/python3
"""The gateway's one HTTPS address for the end-to-end road: the web sign-in
(tests/signin_gateway) and the tunnel (qxgw) behind one TLS certificate and
one port, as a real gateway serves them.

    web_front.py --listen ADDR:PORT --tunnel ADDR:PORT --dir DIR
                 [--set KEY=VALUE]... [--session DSID]...

It makes a self-signed certificate in DIR, listens on ADDR:PORT with TLS
and answers every request with the sign-in site, except the QXP upgrades
("POST /tovo/js?..."): those are passed on, request and all the bytes that
follow, over TLS to the tunnel gateway at --tunnel, and its answer and
stream come back. An upgrade passes only when its cookie carries a DSID
that the site issued at a sign-in (or one given with --session) and that
was not signed out; any other is answered "302 Found" to the welcome page,
as the tunnel gateway answers a wrong DSID.

It prints "PORT <n>", "SHA256 <pin>", "MD5 <pin>" (of the certificate's DER
bytes), "DER <path of cert.der>", "RECORD <file>" (the sign-in site's JSON
lines) and "READY". Commands on standard input, one a line, answered with
one line: "sessions" (the DSIDs valid now, as JSON), "upgrades" (the
upgrades seen: [[service, passed], ...] as JSON), "set KEY=VALUE" (changes
one setting of the sign-in site from now on; "OK"), "stall S" (for S
seconds from now, new TCP connections are accepted and their TLS handshake
is never answered; they stay so until the client closes them; "stall 0"
ends a stall; "OK"), "certificate new" (later connections get a fresh
certificate; "OK <its SHA-256 pin>"). It ends when its input closes, or on
SIGTERM or SIGINT.
"""
import argparse
import asyncio
import json
import os
import signal
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "signin_gateway"))
import gateway  # noqa: E402

UPGRADE = "POST /tovo/js?"
REFUSED = b"HTTP/1.1 302 Found\r\nLocation: /tovo-na/auth/welcome.cgi\r\n\r\n"
CHUNK = 1 << 16


class Front:
    def __init__(self, site, tunnel, tls, directory):
        self.site = site
        self.tls = tls            # the TLS context of new connections
        self.dir = directory
        self.certificates = 0     # fresh ones made by "certificate new"
        self.stall_until = 0.0    # monotonic time a stall of handshakes ends
        self.tunnel_host, self.tunnel_port = tunnel
        self.upgrades = []
        self.upstream_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        # The tunnel gateway sits on loopback beside us; its certificate is
        # its own fresh one.
        self.upstream_ctx.check_hostname = False
        self.upstream_ctx.verify_mode = ssl.CERT_NONE

    @staticmethod
    def dsid_of(head):
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "cookie":
                for piece in value.split(";"):
                    k, _, v = piece.strip().partition("=")
                    if k == "DSID":
                        return v
        return None

    async def serve(self, reader, writer):
        # The handshake is started here, per connection, so that a stall
        # or another certificate applies to the connections that follow.
        if time.monotonic() < self.stall_until:
            try:
                while await reader.read(CHUNK):
                    pass  # the client's hello, never answered
            except (ConnectionError, OSError):
                pass
            writer.close()
            return
        try:
            await writer.start_tls(self.tls)
        except (ConnectionError, ssl.SSLError, OSError):
            writer.close()
            return
        conn = self.site.next_connection()
        try:
            while True:
                head = await gateway.read_head(reader)
                if head is None:
                    break
                if head.startswith(UPGRADE.encode()):
                    await self.pass_on(head, reader, writer)
                    break
                request = await gateway.read_request(head, reader, conn, self.site.upload_dir)
                if not await gateway.answer_request(self.site, request, writer):
                    break
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, OSError):
            pass
        finally:
            writer.close()

    async def pass_on(self, head, reader, writer):
        target = head.split(b" ", 2)[1].decode("latin-1")
        service = target.partition("svc=")[2]
        valid = self.site.session_valid(self.dsid_of(head))
        self.upgrades.append([service, valid])
        if not valid:
            writer.write(REFUSED)
            await writer.drain()
            return
        up_reader, up_writer = await asyncio.open_connection(
            self.tunnel_host, self.tunnel_port, ssl=self.upstream_ctx)
        up_writer.write(head)

        async def pump(src, dst):
            try:
                while True:
                    data = await src.read(CHUNK)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, ssl.SSLError, OSError):
                pass

        tasks = [asyncio.ensure_future(pump(reader, up_writer)),
                 asyncio.ensure_future(pump(up_reader, writer))]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for t in tasks:
            t.cancel()
        up_writer.close()

    def command(self, line):
        if line == "sessions":
            return json.dumps(sorted(self.site.sessions))
        if line == "upgrades":
            return json.dumps(self.upgrades)
        if line.startswith("set "):
            key, _, value = line[4:].partition("=")
            if key not in gateway.DEFAULTS:
                return "ERR unknown setting"
            self.site.s[key] = value
            return "OK"
        if line.startswith("stall "):
            try:
                self.stall_until = time.monotonic() + float(line[6:])
            except ValueError:
                return "ERR stall takes seconds"
            return "OK"
        if line == "certificate new":
            self.certificates += 1
            directory = os.path.join(self.dir, "certificate%d" % self.certificates)
            os.mkdir(directory, 0o700)
            cert = gateway.make_certificate(directory)
            self.tls = gateway.tls_context(cert)
            return "OK " + cert.sha256
        return "ERR unknown command"


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--listen", required=True)
    p.add_argument("--tunnel", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--set", action="append", metavar="KEY=VALUE")
    p.add_argument("--session", action="append", default=[])
    a = p.parse_args(argv)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, f: os._exit(0))

    cert = gateway.make_certificate(a.dir)
    record = os.path.join(a.dir, "requests.jsonl")
    open(record, "w").close()
    site = gateway.SigninSite("plain", gateway.parse_settings(a.set), gateway.Recorder(record),
                              a.dir)
    site.sessions.update(a.session)
    host, _, port = a.listen.rpartition(":")
    t_host, _, t_port = a.tunnel.rpartition(":")
    front = Front(site, (t_host, int(t_port)), gateway.tls_context(cert), a.dir)

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)
    server = loop.run_until_complete(asyncio.start_server(
        front.serve, host, int(port), limit=gateway.MAX_HEAD))
    bound = server.sockets[0].getsockname()[1]
    for line in ("PORT %d" % bound, "SHA256 %s" % cert.sha256, "MD5 %s" % cert.md5,
                 "DER %s" % cert.der, "RECORD %s" % record, "READY"):
        print(line)
    sys.stdout.flush()

    def commands():
        for raw in sys.stdin:
            line = raw.strip()
            fut = asyncio.run_coroutine_threadsafe(_call(front.command, line), loop)
            print(fut.result())
            sys.stdout.flush()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=commands, daemon=True).start()
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


async def _call(fn, arg):
    return fn(arg)


if __name__ == "__main__":
    sys.exit(main())
