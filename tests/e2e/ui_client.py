#!/usr/bin/python3
"""A user interface for the service's control channel, written from the wire
format alone (no code of the client under test), for tests and scenarios.

Frame: a 20-byte header, then the payload:
    0  4  reserved, 0
    4  4  message type, big-endian
    8  4  sender's exchange id, host byte order
   12  4  receiver's exchange id, host byte order (0 = a new exchange)
   16  4  payload length, big-endian
Payload: TLV groups, every number big-endian:
    group     = type (2) | length of its attributes (4) | attribute*
    attribute = type (2) | length of the value (4) | value
Integers are 4, 2 or 1 bytes; strings carry their terminating NUL.

Module use:
    c = UiClient(port)
    handle = c.open()
    c.set_log_level(3); c.connect("gw.qx.test", "DSID=...", pin="...")
    c.wait(109, timeout=20); c.get_info(); c.get_cfg(); c.disconnect()
    c.close(); c2 = UiClient(port); c2.attach(handle)
Every frame received is kept in c.events as (monotonic time, Frame).

Command line (each step prints one line "<step> key=value ..."):
    ui_client.py --port P [--host 127.0.0.1] [--timeout S] [--rcvbuf N] STEP...
    open | close | disconnect | info | cfg | loglevel:N | attach:ID|opened
    connect:{"host": ..., "cookie": ..., "pin": ...}   (JSON, keyword arguments)
    frame:TYPE:SENDER:RECEIVER[:PAYLOADHEX[:DECLAREDLEN]]   a frame as given
    raw:HEX                 bytes as given
    zeros:N                 N zero bytes
    flood:N:TYPE            N empty requests of TYPE on the session exchange
    slowread:N[:PAUSE]      read slowly until N frames arrived (or the end)
    read:SECONDS            print every frame that arrives meanwhile
    wait:TYPE[:SECONDS]     wait for a frame of TYPE
    closed[:SECONDS]        whether the service ends the connection
    sleep:SECONDS
"""
import json
import select
import socket
import struct
import sys
import time

HEADER = 20

# Message types.
OPEN, CLOSE, CONNECT, DISCONNECT, ATTACH, GET_INFO, GET_CFG = 100, 101, 102, 103, 104, 105, 106
OPEN_REPLY, CLOSE_REPLY, CONNECT_REPLY, DISCONNECT_REPLY, ATTACH_REPLY = 107, 108, 109, 110, 111
GET_INFO_REPLY, GET_CFG_REPLY = 112, 113
SET_LOG_LEVEL, SET_LOG_LEVEL_REPLY, RECONNECT_STARTED = 124, 125, 126

# Groups.
G_PARAMS, G_STATUS, G_STATS, G_HANDLE, G_CONNECT = 0, 200, 201, 202, 203
STATS_STRINGS = (12, 13, 14)


def encode_frame(msg_type, sender, receiver, payload=b"", declared_len=None):
    length = len(payload) if declared_len is None else declared_len
    return (struct.pack(">II", 0, msg_type) + struct.pack("=II", sender, receiver)
            + struct.pack(">I", length) + payload)


class Frame:
    def __init__(self, msg_type, sender, receiver, payload):
        self.type, self.sender, self.receiver, self.payload = msg_type, sender, receiver, payload

    def groups(self):
        return parse_tlv(self.payload)

    def __repr__(self):
        return "Frame(%d, %d->%d, %d bytes)" % (self.type, self.sender, self.receiver,
                                                 len(self.payload))


def decode_frames(buf):
    """Whole frames at the front of buf, and the bytes left over."""
    frames, pos = [], 0
    while len(buf) - pos >= HEADER:
        msg_type, = struct.unpack_from(">I", buf, pos + 4)
        sender, receiver = struct.unpack_from("=II", buf, pos + 8)
        length, = struct.unpack_from(">I", buf, pos + 16)
        if len(buf) - pos - HEADER < length:
            break
        start = pos + HEADER
        frames.append(Frame(msg_type, sender, receiver, bytes(buf[start:start + length])))
        pos = start + length
    return frames, bytes(buf[pos:])


class Tlv:
    """Builds a TLV message: group() starts a group, the adders fill it."""

    def __init__(self):
        self._groups = []

    def group(self, group_type):
        self._groups.append((group_type, []))
        return self

    def value(self, attr, data):
        self._groups[-1][1].append((attr, bytes(data)))
        return self

    def int32(self, attr, v):
        return self.value(attr, struct.pack(">I", v & 0xFFFFFFFF))

    def int8(self, attr, v):
        return self.value(attr, struct.pack(">B", v))

    def string(self, attr, text):
        return self.value(attr, text.encode() + b"\0")

    def bytes(self):
        out = b""
        for group_type, attrs in self._groups:
            body = b"".join(struct.pack(">HI", a, len(v)) + v for a, v in attrs)
            out += struct.pack(">HI", group_type, len(body)) + body
        return out


def parse_tlv(data):
    """[(group type, [(attribute type, value bytes)])]; ValueError when the
    bytes are not a well-formed message."""
    groups, pos = [], 0
    while pos < len(data):
        if len(data) - pos < 6:
            raise ValueError("truncated group header at %d" % pos)
        group_type, length = struct.unpack_from(">HI", data, pos)
        pos += 6
        end = pos + length
        if end > len(data):
            raise ValueError("group %d overruns the message" % group_type)
        attrs = []
        while pos < end:
            if end - pos < 6:
                raise ValueError("truncated attribute in group %d" % group_type)
            attr, alen = struct.unpack_from(">HI", data, pos)
            pos += 6
            if pos + alen > end:
                raise ValueError("attribute %d overruns group %d" % (attr, group_type))
            attrs.append((attr, bytes(data[pos:pos + alen])))
            pos += alen
        groups.append((group_type, attrs))
    return groups


def first_value(groups, group_type, attr):
    for g, attrs in groups:
        if g == group_type:
            for a, v in attrs:
                if a == attr:
                    return v
            return None
    return None


def int32_of(groups, group_type, attr):
    v = first_value(groups, group_type, attr)
    return struct.unpack(">I", v)[0] if v is not None and len(v) == 4 else None


def string_of(groups, group_type, attr):
    v = first_value(groups, group_type, attr)
    if v is None or b"\0" not in v:
        return None
    return v[:v.index(b"\0")].decode(errors="replace")


def reason_of(frame):
    """The reason of a 110 frame (None for no frame)."""
    return None if frame is None else int32_of(frame.groups(), G_CONNECT, 1)


def info_of(frame):
    """A statistics reply's group 201 as {attribute: int or text}, with
    "status"."""
    groups = frame.groups()
    info = {"status": int32_of(groups, G_STATUS, 1)}
    for g, attrs in groups:
        if g == G_STATS:
            for a, v in attrs:
                if a in STATS_STRINGS:
                    info[a] = v.split(b"\0")[0].decode(errors="replace")
                elif len(v) == 4:
                    info[a] = struct.unpack(">I", v)[0]
    return info


class ServiceClosed(Exception):
    pass


class UiClient:
    """One user interface: one connection, one exchange of its own (id 1)."""

    def __init__(self, port, host="127.0.0.1", timeout=10.0, rcvbuf=None, own_id=1, sock=None):
        """sock: a socket connected already (for instance made inside
        another network namespace); port and host are then not used."""
        self.timeout = timeout
        if sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.connect((host, port))
        self.sock = sock
        self.own_id = own_id
        self.peer_id = 0
        self.handle = 0
        self.rx = b""
        self.events = []
        self._unread = []
        self.closed = False

    # ---- bytes and frames

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, msg_type, payload=b"", receiver=None):
        self.send_raw(encode_frame(msg_type, self.own_id,
                                   self.peer_id if receiver is None else receiver, payload))

    def _read_some(self, timeout):
        if self.closed:
            raise ServiceClosed()
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            raise ServiceClosed()
        frames, self.rx = decode_frames(self.rx + data)
        now = time.monotonic()
        for f in frames:
            self.events.append((now, f))
            self._unread.append(f)
        return True

    def next_frame(self, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not self._unread:
            if not self._read_some(deadline - time.monotonic()) and time.monotonic() >= deadline:
                return None
        return self._unread.pop(0)

    def wait(self, types, timeout=None):
        """The next frame of one of the types (others are kept in events);
        None on time-out."""
        if isinstance(types, int):
            types = (types,)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            for i, f in enumerate(self._unread):
                if f.type in types:
                    return self._unread.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._read_some(left)

    def wait_closed(self, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        try:
            while time.monotonic() < deadline:
                self._read_some(deadline - time.monotonic())
        except ServiceClosed:
            return True
        return False

    def _reply(self, msg_type, expect):
        f = self.wait(expect)
        if f is None:
            raise TimeoutError("no reply %d to %d" % (expect, msg_type))
        self.peer_id = f.sender or self.peer_id
        return f

    # ---- the message set

    def open(self):
        self.send(OPEN, receiver=0)
        f = self._reply(OPEN, OPEN_REPLY)
        groups = f.groups()
        status = int32_of(groups, G_STATUS, 1)
        if status == 0:
            raw = first_value(groups, G_HANDLE, 1)
            # The open reply carries the handle's bytes in the service's order.
            self.handle = struct.unpack("=I", raw[:4])[0]
        self.last_status = status
        return self.handle if status == 0 else None

    def attach(self, handle):
        self.send(ATTACH, Tlv().group(G_HANDLE).int32(1, handle).bytes(), receiver=0)
        f = self._reply(ATTACH, ATTACH_REPLY)
        groups = f.groups()
        status = int32_of(groups, G_STATUS, 1)
        if status == 0:
            self.handle = int32_of(groups, G_HANDLE, 1)
        return status

    def close(self):
        self.send(CLOSE)
        status = int32_of(self._reply(CLOSE, CLOSE_REPLY).groups(), G_STATUS, 1)
        self.handle = 0
        return status

    def set_log_level(self, level):
        self.send(SET_LOG_LEVEL, Tlv().group(G_PARAMS).int32(0, level).bytes())
        return int32_of(self._reply(SET_LOG_LEVEL, SET_LOG_LEVEL_REPLY).groups(), G_STATUS, 1)

    def connect(self, host, cookie, pin=None, proxy=None, user=None, password=None,
                domain=None, fips=None):
        """Sends 102 in the controller's order; the answer (109 or 110) comes
        later: see wait()."""
        t = Tlv().group(G_CONNECT).string(1, host).string(2, cookie)
        if proxy:
            t.int8(3, 1).string(4, proxy)
            for attr, v in ((7, user), (8, password), (9, domain)):
                if v is not None:
                    t.string(attr, v)
        if pin:
            t.string(10, pin)
        if fips is not None:
            t.int8(12, fips)
        self.send(CONNECT, t.bytes())

    def disconnect(self, timeout=None):
        """Sends 103 and returns the reason of the 110 that follows."""
        self.send(DISCONNECT)
        return reason_of(self.wait(DISCONNECT_REPLY, timeout))

    def get_info(self):
        """Group 201 as {attribute: int or text}, with "status"."""
        self.send(GET_INFO)
        return info_of(self._reply(GET_INFO, GET_INFO_REPLY))

    def get_cfg(self):
        """The configuration groups and the status of the first group 200."""
        self.send(GET_CFG)
        groups = self._reply(GET_CFG, GET_CFG_REPLY).groups()
        return int32_of(groups, G_STATUS, 1), groups

    def close_socket(self):
        self.sock.close()


# ---- command line

def _fmt(step, **kv):
    return " ".join([step] + ["%s=%s" % (k, v) for k, v in kv.items()])


def _frame_line(f):
    kv = {"type": f.type, "sender": f.sender, "receiver": f.receiver, "len": len(f.payload)}
    try:
        groups = f.groups()
        status = int32_of(groups, G_STATUS, 1)
        if status is not None:
            kv["status"] = status
    except ValueError:
        kv["tlv"] = "bad"
    return _fmt("frame", **kv)


def _slowread(c, count, pause):
    got, bad, last = 0, 0, None
    try:
        while got < count:
            time.sleep(pause)
            ready, _, _ = select.select([c.sock], [], [], c.timeout)
            if not ready:
                break
            data = c.sock.recv(4096)
            if not data:
                c.closed = True
                break
            frames, c.rx = decode_frames(c.rx + data)
            for f in frames:
                got += 1
                last = f.type
                try:
                    f.groups()
                except ValueError:
                    bad += 1
    except ConnectionResetError:
        c.closed = True
    return _fmt("slowread", frames=got, bad=bad, last=last, leftover=len(c.rx))


def run_step(c, step, state):
    name, _, arg = step.partition(":")
    try:
        if name == "open":
            h = c.open()
            state["opened"] = h
            return _fmt("open", status=c.last_status, handle=h or 0, peer=c.peer_id)
        if name == "attach":
            handle = state.get("opened") if arg == "opened" else int(arg, 0)
            status = c.attach(handle)
            return _fmt("attach", status=status, handle=c.handle, peer=c.peer_id)
        if name == "close":
            return _fmt("close", status=c.close())
        if name == "disconnect":
            return _fmt("disconnect", reason=c.disconnect())
        if name == "info":
            info = c.get_info()
            return _fmt("info", **{str(k): str(v).replace(" ", "_") for k, v in info.items()})
        if name == "cfg":
            status, groups = c.get_cfg()
            return _fmt("cfg", status=status, groups=",".join(str(g) for g, _ in groups))
        if name == "loglevel":
            return _fmt("loglevel", status=c.set_log_level(int(arg)))
        if name == "connect":
            c.connect(**json.loads(arg))
            return _fmt("connect", sent=1)
        if name == "frame":
            parts = arg.split(":")
            payload = bytes.fromhex(parts[3]) if len(parts) > 3 else b""
            declared = int(parts[4], 0) if len(parts) > 4 else None
            c.send_raw(encode_frame(int(parts[0], 0), int(parts[1], 0), int(parts[2], 0),
                                    payload, declared))
            return _fmt("frame-sent", bytes=HEADER + len(payload))
        if name == "zeros":
            c.send_raw(bytes(int(arg, 0)))
            return _fmt("zeros-sent", bytes=int(arg, 0))
        if name == "raw":
            data = bytes.fromhex(arg)
            c.send_raw(data)
            return _fmt("raw-sent", bytes=len(data))
        if name == "flood":
            n, msg_type = (int(x, 0) for x in arg.split(":"))
            c.send_raw(b"".join(encode_frame(msg_type, c.own_id, c.peer_id) for _ in range(n)))
            return _fmt("flood", sent=n)
        if name == "slowread":
            parts = arg.split(":")
            return _slowread(c, int(parts[0]), float(parts[1]) if len(parts) > 1 else 0.001)
        if name == "read":
            deadline = time.monotonic() + float(arg or 1)
            lines = []
            while True:
                f = c.next_frame(max(deadline - time.monotonic(), 0))
                if f is None:
                    break
                lines.append(_frame_line(f))
            return "\n".join(lines + [_fmt("read", frames=len(lines))])
        if name == "wait":
            parts = arg.split(":")
            f = c.wait(int(parts[0]), float(parts[1]) if len(parts) > 1 else None)
            return _frame_line(f) if f else _fmt("wait", timeout=1)
        if name == "closed":
            return _fmt("closed", value=int(c.wait_closed(float(arg) if arg else None)))
        if name == "sleep":
            time.sleep(float(arg))
            return _fmt("sleep")
    except ServiceClosed:
        return _fmt(name, closed=1)
    except (TimeoutError, socket.timeout):
        return _fmt(name, timeout=1)
    except (BrokenPipeError, ConnectionResetError):
        return _fmt(name, closed=1)
    raise SystemExit("unknown step %r" % step)


def main(argv):
    import argparse
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--timeout", type=float, default=10.0)
    p.add_argument("--rcvbuf", type=int)
    p.add_argument("steps", nargs="*")
    a = p.parse_args(argv)
    try:
        c = UiClient(a.port, a.host, a.timeout, a.rcvbuf)
    except OSError as e:
        print(_fmt("connect-failed", errno=e.errno), flush=True)
        return 1
    state = {}
    for step in a.steps:
        print(run_step(c, step, state), flush=True)
    print("done", flush=True)
    c.close_socket()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
