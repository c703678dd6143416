#!/usr/bin/python3
"""HTTPS test peer that records every request byte for byte.

Usage: https_fixture.py DIR

Creates a self-signed certificate in DIR, listens on 127.0.0.1 (a free
port) and prints the lines "PORT <port>", "SHA256 <pin>", "MD5 <pin>" and
then "READY" on standard output when it accepts connections. It runs until
standard input closes.

For each request it
  - appends the accepted TCP connection count to DIR/accepts (one line per
    accepted connection, written before the TLS handshake),
  - writes the exact request bytes (head and body) to DIR/req-NNN,
  - answers from DIR/script.json when it exists (re-read for every request):
        {"<request target>" or "*": {"status": "HTTP/1.0 200 OK",
                                     "headers": ["Set-Cookie: a=1", ...],
                                     "body": "text", "keep": false}}
    Without a matching entry the answer is "HTTP/1.0 200 OK" with body "ok".
    A Content-Length header is added unless the entry lists one itself or
    sets "no_length": true. After the answer the connection is closed
    unless "keep" is true. "pace_ms": N reads the request body in 4 KiB
    steps with a pause of N ms before each, so that the client's socket
    stays full.
"""
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time


class TeeReader:
    """Reads from a file object and keeps a copy of every byte read."""

    def __init__(self, raw):
        self.raw = raw
        self.copy = bytearray()

    def readline(self, limit=-1):
        data = self.raw.readline(limit)
        self.copy += data
        return data

    def read(self, n=-1):
        data = self.raw.read(n)
        self.copy += data
        return data

    def close(self):
        self.raw.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def setup(self):
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()
        self.rfile = TeeReader(self.rfile)

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def answer(self):
        entry = self.server.entry_for(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        pace = entry.get("pace_ms", 0) / 1000.0
        while length > 0:
            if pace:
                time.sleep(pace)
            chunk = self.rfile.read(min(length, 4096) if pace else length)
            if not chunk:
                break
            length -= len(chunk)
        self.server.record(bytes(self.rfile.copy))
        self.rfile.copy = bytearray()

        body = entry.get("body", "ok").encode("latin-1")
        head = [entry.get("status", "HTTP/1.0 200 OK")]
        head += entry.get("headers", [])
        if not entry.get("no_length") and not any(
                h.lower().startswith("content-length:") for h in entry.get("headers", [])):
            head.append("Content-Length: %d" % len(body))
        out = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body
        self.wfile.write(out)
        self.wfile.flush()
        self.close_connection = not entry.get("keep", False)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = answer


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, directory):
        self.dir = directory
        self.lock = threading.Lock()
        self.requests = 0
        self.tls = make_context(directory)
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, addr = super().get_request()
        with self.lock:
            with open(os.path.join(self.dir, "accepts"), "a") as f:
                f.write("1\n")
        return sock, addr

    def record(self, data):
        with self.lock:
            self.requests += 1
            name = os.path.join(self.dir, "req-%03d" % self.requests)
        with open(name + ".tmp", "wb") as f:
            f.write(data)
        os.rename(name + ".tmp", name)

    def entry_for(self, target):
        try:
            with open(os.path.join(self.dir, "script.json")) as f:
                script = json.load(f)
        except FileNotFoundError:
            return {}
        return script.get(target, script.get("*", {}))

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def make_context(directory):
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=gw.test"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def main():
    directory = sys.argv[1]
    server = Server(directory)
    with open(os.path.join(directory, "cert.pem")) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    print("PORT %d" % server.server_address[1])
    print("SHA256 %s" % hashlib.sha256(der).hexdigest())
    print("MD5 %s" % hashlib.md5(der).hexdigest())
    print("READY", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # the test ends us by closing our standard input
    server.shutdown()


if __name__ == "__main__":
    main()
