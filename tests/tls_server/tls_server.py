#!/usr/bin/python3
"""A TLS server for tests, driven by its command line.

It makes a fresh self-signed certificate with the `openssl` command in a
temporary directory (or uses --cert/--key), listens on 127.0.0.1 on a free
port and prints, one per line, before it serves:

    PORT <port>
    SHA256 <hex digest of the certificate's DER bytes>
    MD5 <hex digest>
    READY

The digests are computed by `openssl x509 -outform DER | openssl dgst`, not
by this script. The server runs until its standard input closes (the test
that started it ended) or it gets SIGTERM.

Modes (--mode), per accepted connection, each on its own thread:
  echo     echo every byte back until the client closes
  silent   accept the TCP connection and never answer the handshake
  respond  read one request header block, send --response-file's bytes in
           one write, then --after: hold (until the client closes), close
           (close alert, then close), drop (TCP close without alert), reset
           (TCP reset) or forge (a made-up application data record that
           cannot pass the record check, then a TCP close)
  send     after the handshake send --bytes bytes (pattern i % 251) in one
           write, then --after as above
  http     no TLS at all: a plain web server that answers whatever arrives
           first with "400 Bad Request" in clear and closes
--port N listens on port N instead of a free one (443 inside a test's own
network namespace); --host ADDRESS on another address than 127.0.0.1 (one
of a test's own network namespace).
With --client-cert-dir DIR it also makes a client certificate there
(client.pem, client.key) and accepts only clients that present it.
"""
import argparse
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading


def make_cert(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=gw.test", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def pin(cert, algorithm):
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"],
                         check=True, capture_output=True).stdout
    out = subprocess.run(["openssl", "dgst", "-" + algorithm, "-r"], input=der,
                         check=True, capture_output=True).stdout.decode()
    return out.split()[0].lower()


def read_header_block(conn):
    data = b""
    while b"\r\n\r\n" not in data and b"\n\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def finish(conn, after):
    if after == "hold":
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        conn.close()
    elif after == "close":
        try:
            conn.unwrap()
        except (OSError, ssl.SSLError):
            pass
        conn.close()
    elif after == "reset":
        raw = socket.socket(fileno=os.dup(conn.fileno()))
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        raw.close()
    else:  # drop and forge: no close alert, the TCP connection just ends
        raw = socket.socket(fileno=os.dup(conn.fileno()))
        try:
            if after == "forge":
                # Record type 23 (application data), TLS 1.2 on the wire,
                # 48 bytes that no key of this connection produced.
                raw.sendall(b"\x17\x03\x03\x00\x30" + os.urandom(48))
            raw.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raw.close()
        conn.close()


def serve(conn, args, context, response):
    try:
        if args.mode == "silent":
            while conn.recv(4096):
                pass
            return
        if args.mode == "http":
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"
                         b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            return
        tls = context.wrap_socket(conn, server_side=True)
        if args.mode == "echo":
            while True:
                data = tls.recv(65536)
                if not data:
                    break
                tls.sendall(data)
            tls.close()
        elif args.mode == "respond":
            if read_header_block(tls) is None:
                tls.close()
                return
            tls.sendall(response)
            finish(tls, args.after)
        elif args.mode == "send":
            tls.sendall(bytes(i % 251 for i in range(args.bytes)))
            finish(tls, args.after)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="echo",
                   choices=["echo", "silent", "respond", "send", "http"])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--after", default="hold",
                   choices=["hold", "close", "drop", "reset", "forge"])
    p.add_argument("--response-file")
    p.add_argument("--bytes", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--tls12", action="store_true", help="offer TLS 1.2 only (default: 1.2 and 1.3)")
    p.add_argument("--client-cert-dir",
                   help="make a client certificate (client.pem, client.key) in this directory "
                        "and require it from every client")
    args = p.parse_args()

    tmp = None
    if args.cert and args.key:
        cert, key = args.cert, args.key
    else:
        tmp = tempfile.mkdtemp(prefix="tls_server_")
        cert, key = make_cert(tmp)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    if args.client_cert_dir:
        client_cert, client_key = make_cert(args.client_cert_dir)
        os.rename(client_cert, os.path.join(args.client_cert_dir, "client.pem"))
        os.rename(client_key, os.path.join(args.client_cert_dir, "client.key"))
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(os.path.join(args.client_cert_dir, "client.pem"))
    response = b""
    if args.response_file:
        with open(args.response_file, "rb") as f:
            response = f.read()

    pins = (pin(cert, "sha256"), pin(cert, "md5"))
    # Gone before the test hears READY: a test that ends (and stops us)
    # right away must not leave the directory behind.
    if tmp:
        shutil.rmtree(tmp, ignore_errors=True)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1])
    print("SHA256 %s" % pins[0])
    print("MD5 %s" % pins[1])
    print("READY", flush=True)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, args, context, response),
                             daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    try:
        sys.stdin.read()  # until the test that started us goes away
    except KeyboardInterrupt:
        pass
    listener.close()


if __name__ == "__main__":
    main()
