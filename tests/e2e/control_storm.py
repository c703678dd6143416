"""Another user's connection storm against the control port of the service
on a QxsvcRoad, and the owner's plain client trying meanwhile: the pieces
the end-to-end row and the benchmark (bench/control_storm_bench.py) share.

    storm = Storm(road, seconds=30)       # qxother: 40 x 200 connects in flight
    flood = Storm(road, 10, processes=10, in_flight=1, write=frame, reset=True)
                                          # each connects, writes and resets
    tries = OwnerTries(road, seconds=30)  # qxuser: one try every 0.5 s
    tries = LibraryTries(road, seconds=30)  # the same with the library's connect
    while tries.running(): usage(svc.pid()); ...
    tries.result()   # {"tries", "served", "within2s", "slowest", "took": [...]}
    storm.result()   # {"connected", "failed"}

Both run as root in the client namespace's pid namespace (they end with the
road) and drop to their user themselves (tests/control_peer/).
"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from child_end import LOAD_MARGIN, ChildNotEnded, read_line  # noqa: E402

PEERS = os.path.join(os.path.dirname(HERE), "control_peer")
PYTHON = "/usr/bin/python3"
STORM_UID, OWNER_UID = 54322, 54321  # qxother, qxuser of qxsvc_road
# ASan keeps freed blocks aside for a while, so every session the owner's
# tries open would add to the service's resident memory: without that
# quarantine the resident memory follows what is in use (no effect on a
# build without ASan).
NO_QUARANTINE = "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0"
# The transport's lines about refused clients and failed accepts.
REFUSAL_LINE = re.compile(r"IpcConn\.\w+ (refusing an IPC client of uid \d+|"
                          r"cannot find the owner of an IPC client, error \d+; refused|"
                          r"accept failed with errno \d+|"
                          r"refused \d+ more connections .*|accept failed \d+ more times .*)"
                          r" \(qxipc_acceptor\.cpp:\d+\)$")


def _start(road, script, args):
    return road.t.popen("client", [PYTHON, os.path.join(PEERS, script)] + args, pidns=True,
                        wd="/", stdout=subprocess.PIPE, text=True)


def _finish(proc, timeout):
    """Its output once it has ended; killed after `timeout`, then
    ChildNotEnded when it did not end within the margin of that."""
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        try:
            out, _ = proc.communicate(timeout=LOAD_MARGIN)
        except subprocess.TimeoutExpired:
            raise ChildNotEnded("%.120s (pid %d) did not end within %d s of SIGKILL"
                                % (" ".join(map(str, proc.args)), proc.pid,
                                   LOAD_MARGIN)) from None
    return out


class Storm:
    """connect_storm.py as qxother; storming once constructed."""

    def __init__(self, road, seconds, processes=40, in_flight=200, port=4242, write=b"",
                 reset=False):
        self.seconds = seconds
        self.proc = _start(road, "connect_storm.py", [
            "--uid", str(STORM_UID), "--port", str(port), "--seconds", str(seconds),
            "--processes", str(processes), "--in-flight", str(in_flight)]
            + (["--write", write.hex()] if write else []) + (["--reset"] if reset else []))
        # Its children have their connects in flight within --seconds.
        line = read_line(self.proc.stdout, seconds + LOAD_MARGIN, "the storm's \"storming\"")
        if line != "storming\n":
            raise RuntimeError("the storm did not start: %r" % (line + _finish(self.proc, 5)))

    def result(self):
        """Waits for its end: {"connected": N, "failed": N}."""
        out = _finish(self.proc, self.seconds + 30)
        m = re.search(r"connected=(\d+) failed=(\d+)", out)
        if not m:
            raise RuntimeError("the storm ended without its counts: %r" % out)
        return {"connected": int(m.group(1)), "failed": int(m.group(2))}


class OwnerTries:
    """owner_tries.py as qxuser: a plain client, whose connection request
    the kernel sends again only after a second or more when the listener's
    queue dropped it."""

    def __init__(self, road, seconds, every=0.5, port=4242):
        self.seconds = seconds
        self.proc = _start(road, "owner_tries.py", [
            "--uid", str(OWNER_UID), "--port", str(port), "--seconds", str(seconds),
            "--every", str(every)])

    def running(self):
        return self.proc.poll() is None

    def result(self):
        """Waits for its end: the summary's numbers, every try's seconds
        ("took"), those of its connect ("connect", of the tries that got a
        connection) and the output ("text")."""
        out = _finish(self.proc, self.seconds + 60)
        m = re.search(r"tries=(\d+) served=(\d+) within2s=(\d+) slowest=([\d.]+)", out)
        if not m:
            raise RuntimeError("the tries ended without a summary: %r" % out)
        return {"tries": int(m.group(1)), "served": int(m.group(2)),
                "within2s": int(m.group(3)), "slowest": float(m.group(4)),
                "took": [float(t) for t in re.findall(r"took=([\d.]+)", out)],
                "connect": [float(t) for t in re.findall(r"connect=([\d.]+)", out)], "text": out}


class LibraryTries(OwnerTries):
    """The Java library's own connect (the build's service_connect_probe)
    as qxuser, trying as OwnerTries does; its results read the same."""

    def __init__(self, road, seconds, every=0.5, port=4242):
        self.seconds = seconds
        self.proc = road.t.popen("client", [
            os.path.join(road.build, "service_connect_probe"), "--uid", str(OWNER_UID),
            "--port", str(port), "--seconds", str(seconds), "--every", str(every)],
            pidns=True, wd="/", stdout=subprocess.PIPE, text=True)


def set_log_level(road, level, user=None):
    """Has the service log from `level` on, as a user interface would (the
    service logs only level-0 lines until one does): root's client, whom the
    service admits too, so nothing is run from the tree as another user; or
    the client of `user` (the service's owner), tests/e2e/ui_client.py fed
    through its standard input, which needs no file the user can read."""
    if user is not None:
        with open(os.path.join(HERE, "ui_client.py")) as f:
            program = f.read()
        r = road.run_as(user, [PYTHON, "-", "--port", "4242", "open", "loglevel:%d" % level,
                               "close"], input=program)
        if "loglevel status=0\n" not in r.stdout:
            raise RuntimeError("the service did not take the log level: %r %r"
                               % (r.stdout, r.stderr))
    else:
        ui = road.ui()
        try:
            if ui.open() is None:
                raise RuntimeError("the service did not open a session")
            status = ui.set_log_level(level)
            if status != 0:
                raise RuntimeError("the service answered the log level with status %r" % status)
        finally:
            ui.close_socket()
    # One client at a time: the next is served once the service has seen
    # this one's end, a pass of its loop later.
    time.sleep(0.5)


def usage(pid):
    """(resident memory in KiB, open descriptors) of a process."""
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def transport_lines(log):
    """The lines of the transport (tag IpcConn) in a log text."""
    return [line for line in log.splitlines() if " IpcConn." in line]
