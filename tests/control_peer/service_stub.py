#!/usr/bin/python3
"""A stand-in for the service on the control channel, for testing a user
interface without root, a tunnel or the service itself. It speaks the frame
and TLV formats through the independent codec of tests/e2e/ui_client.py.

It listens on 127.0.0.1 (--port, default 0: the kernel picks one) and
prints, one line each, flushed:
    PORT <n>                          once listening
    ACCEPT <session>                  a user interface connected
    RECV <type> <sender> <receiver> <payload length>
    ATTR <group> <attr> <value>       each attribute of a connect (102) or a
                                      log level (124) request
    SENT <type>                       a frame this stub sent
    CLOSED <monotonic seconds>        this stub closed the connection
    EOF <monotonic seconds>           the user interface closed it
    END                               all sessions served

Answers: 100 -> 107 (--open-status, a random handle), 124 -> 125,
102 -> 109, 105 -> 112 and 106 -> 113 from the --info and --cfg reply lists
(the n-th request gets the n-th entry, the last entry repeats), 103 -> 110
with --reason (unless --ignore-disconnect), 101 -> 108 and close.
Scenario switches: --ticks N sends an unrequested 110 after the N-th
statistics request; --drop-after N closes the connection after the N-th
statistics request instead; --drop-on TYPE closes it on receiving TYPE;
--open-delay S answers the open request S seconds late, --connect-delay S
the connect request.
--uid N: the stub becomes user N (its own group, no others, working
directory /) before it listens; it is started by root and has read its
code by then, so a user who cannot reach the tree can still own the
listener.

Reply specs for --info: "ok:RX:TX:ENCR:COMPR:MODE:S15", "badtlv",
"nostats", "status:N", "nostatus". For --cfg: "ok:A.B.C.D", "badtlv",
"noaddr", "shortaddr", "status:N", "nostatus".
"""
import argparse
import os
import random
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ui_client import (OPEN, CLOSE, CONNECT, DISCONNECT, GET_INFO, GET_CFG,  # noqa: E402
                       OPEN_REPLY, CLOSE_REPLY, CONNECT_REPLY, DISCONNECT_REPLY,
                       GET_INFO_REPLY, GET_CFG_REPLY, SET_LOG_LEVEL, SET_LOG_LEVEL_REPLY,
                       G_STATUS, G_STATS, G_HANDLE, G_CONNECT, Tlv, decode_frames,
                       encode_frame, parse_tlv)

SESSION_EXCHANGE = 0x51
SESSION_LIMIT = 60.0  # seconds one session may last at most


def out(*words):
    print(*words, flush=True)


def status_only(status):
    return Tlv().group(G_STATUS).int32(1, status).bytes()


def info_reply(spec):
    kind, _, rest = spec.partition(":")
    if kind == "ok":
        rx, tx, encr, compr, mode, s15 = rest.split(":")
        return (Tlv().group(G_STATUS).int32(1, 0).group(G_STATS)
                .int32(1, 1).int32(3, int(rx)).int32(4, int(tx))
                .string(12, encr).string(13, compr).string(14, mode)
                .int32(15, int(s15)).bytes())
    if kind == "badtlv":
        return Tlv().group(G_STATUS).int32(1, 0).bytes() + b"\x00\xc9\x00\x00\x01\x00"
    if kind == "nostats":
        return status_only(0)
    if kind == "status":
        return Tlv().group(G_STATUS).int32(1, int(rest)).group(G_STATS).int32(3, 999).bytes()
    if kind == "nostatus":
        return Tlv().group(G_STATS).int32(3, 999).bytes()
    raise SystemExit("bad info spec %r" % spec)


def cfg_reply(spec):
    kind, _, rest = spec.partition(":")
    if kind == "ok":
        addr = struct.unpack(">I", socket.inet_aton(rest))[0]
        # The stored configuration first (its own group 200), then the
        # group 200 that says whether it holds group 1.
        return (Tlv().group(G_STATUS).int32(1, 0).group(1).int32(1, addr).int32(2, 0xFFFFFF00)
                .group(G_STATUS).int32(1, 0).bytes())
    if kind == "badtlv":
        return b"\x00\xc8\x00\x00\x00\x0a" + bytes(4)
    if kind == "noaddr":
        return Tlv().group(G_STATUS).int32(1, 0).group(2).int32(1, 0x0A000001).bytes()
    if kind == "shortaddr":
        return Tlv().group(G_STATUS).int32(1, 0).group(1).value(1, b"\x0a\x0b\x0c").bytes()
    # Failed replies that carry an address all the same: a reader that took
    # them would show 10.88.88.88.
    if kind == "status":
        return Tlv().group(G_STATUS).int32(1, int(rest)).group(1).int32(1, 0x0A585858).bytes()
    if kind == "nostatus":
        return Tlv().group(1).int32(1, 0x0A585858).bytes()
    raise SystemExit("bad cfg spec %r" % spec)


def print_attrs(msg_type, payload):
    try:
        groups = parse_tlv(payload)
    except ValueError:
        out("ATTR bad")
        return
    for g, attrs in groups:
        for a, v in attrs:
            if msg_type == SET_LOG_LEVEL and len(v) == 4:
                text = "i32:%d" % struct.unpack(">I", v)[0]
            elif len(v) == 1:
                text = "i8:%d" % v[0]
            else:
                text = v.rstrip(b"\0").decode(errors="replace")
            out("ATTR", g, a, text)


class Session:
    def __init__(self, sock, args):
        self.sock, self.a = sock, args
        self.peer = 0
        self.infos = 0
        self.cfgs = 0
        self.open = True

    def send(self, msg_type, payload):
        try:
            self.sock.sendall(encode_frame(msg_type, SESSION_EXCHANGE, self.peer, payload))
            out("SENT", msg_type)
        except OSError:
            pass

    def close(self):
        if self.open:
            self.open = False
            self.sock.close()
            out("CLOSED", "%.3f" % time.monotonic())

    def disconnect_notice(self):
        self.send(DISCONNECT_REPLY,
                  Tlv().group(G_STATUS).int32(1, 0).group(G_CONNECT).int32(1, self.a.reason)
                  .bytes())

    def handle(self, f):
        out("RECV", f.type, f.sender, f.receiver, len(f.payload))
        if f.type in (CONNECT, SET_LOG_LEVEL):
            print_attrs(f.type, f.payload)
        if f.type == self.a.drop_on:
            self.close()
            return
        if f.type == OPEN:
            self.peer = f.sender
            if self.a.open_delay:
                time.sleep(self.a.open_delay)
            payload = status_only(self.a.open_status)
            if self.a.open_status == 0:
                handle = random.randint(1, 0xFFFFFFFF)
                payload = (Tlv().group(G_STATUS).int32(1, 0).group(G_HANDLE)
                           .value(1, struct.pack("=I", handle)).bytes())
            self.send(OPEN_REPLY, payload)
        elif f.type == SET_LOG_LEVEL:
            self.send(SET_LOG_LEVEL_REPLY, status_only(0))
        elif f.type == CONNECT:
            if self.a.connect_delay:
                time.sleep(self.a.connect_delay)
            self.send(CONNECT_REPLY, status_only(0))
        elif f.type == GET_INFO:
            spec = self.a.info[min(self.infos, len(self.a.info) - 1)]
            self.infos += 1
            self.send(GET_INFO_REPLY, info_reply(spec))
            if self.a.drop_after and self.infos == self.a.drop_after:
                self.close()
            elif self.a.ticks and self.infos == self.a.ticks:
                self.disconnect_notice()
        elif f.type == GET_CFG:
            spec = self.a.cfg[min(self.cfgs, len(self.a.cfg) - 1)]
            self.cfgs += 1
            self.send(GET_CFG_REPLY, cfg_reply(spec))
        elif f.type == DISCONNECT:
            if not self.a.ignore_disconnect:
                self.disconnect_notice()
        elif f.type == CLOSE:
            self.send(CLOSE_REPLY, status_only(0))
            self.close()

    def serve(self):
        rx = b""
        deadline = time.monotonic() + SESSION_LIMIT
        while self.open and time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.5)
            if not ready:
                continue
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                out("EOF", "%.3f" % time.monotonic())
                self.close()
                return
            frames, rx = decode_frames(rx + data)
            for f in frames:
                if self.open:
                    self.handle(f)
        self.close()


def become(uid):
    os.chdir("/")
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--sessions", type=int, default=1)
    p.add_argument("--open-status", type=int, default=0)
    p.add_argument("--open-delay", type=float, default=0)
    p.add_argument("--connect-delay", type=float, default=0)
    p.add_argument("--reason", type=lambda s: int(s, 0), default=0)
    p.add_argument("--ticks", type=int, default=0)
    p.add_argument("--drop-after", type=int, default=0)
    p.add_argument("--drop-on", type=int, default=0)
    p.add_argument("--ignore-disconnect", action="store_true")
    p.add_argument("--info", nargs="+", default=["ok:100:10:SSL:Deflate:SSL:1"])
    p.add_argument("--cfg", nargs="+", default=["ok:10.11.12.13"])
    p.add_argument("--uid", type=int)
    a = p.parse_args()
    if a.uid is not None:
        become(a.uid)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", a.port))
    listener.listen(1)
    out("PORT", listener.getsockname()[1])
    for n in range(a.sessions):
        ready, _, _ = select.select([listener], [], [], SESSION_LIMIT)
        if not ready:
            break
        sock, _ = listener.accept()
        out("ACCEPT", n)
        Session(sock, a).serve()
    listener.close()
    out("END")
    return 0


if __name__ == "__main__":
    sys.exit(main())
