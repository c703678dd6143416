"""Pieces the network benchmarks share: the programs they start in the
namespaces of a tests/netns topology, the CPU time those use, and the fixed
keys of the minimal ESP forwarder's two ends."""
import os
import subprocess

TICK = os.sysconf("SC_CLK_TCK")
# The minimal forwarder's keys, one set each way (no key management there).
KEYS_A = bytes(range(1, 65)).hex()
KEYS_B = bytes(range(101, 165)).hex()


def cpu_seconds(pid):
    """User and system CPU seconds of a process; 0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def start_ready(topology, ns, argv, ready, procs):
    """Starts argv in namespace ns, adds it to procs and waits for the line
    of output that starts with `ready`; returns the process and that line."""
    p = topology.popen(ns, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    procs.append(p)
    while True:
        line = p.stdout.readline().decode()
        if not line:
            raise RuntimeError("%s ended before it was ready" % argv)
        if line.startswith(ready):
            return p, line


def stop_programs(procs):
    """Ends every program of procs (their input closes; killed after 5 s)
    and empties the list."""
    for p in procs:
        try:
            p.stdin.close()
        except OSError:
            pass
    for p in procs:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    del procs[:]
