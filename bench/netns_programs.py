"""Pieces the network benchmarks share: the programs they start in the
namespaces of a tests/netns topology, the CPU time those use, and the
minimal ESP forwarder's two ends with their fixed keys."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from child_end import LOAD_MARGIN, kill_process, read_line, stop_process  # noqa: E402,F401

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


def naive_esp_argv(fwd, gateway_side, tun, tun_addr, local, remote, cipher, hmac, port=4500):
    """The minimal ESP forwarder (program fwd) at one end, the gateway's or
    the client's: UDP port `port` between the addresses local and remote,
    the SPIs and keys fixed and mirrored between the two ends."""
    if gateway_side:
        spi_in, spi_out, keys_in, keys_out = "1001", "2002", KEYS_A, KEYS_B
    else:
        spi_in, spi_out, keys_in, keys_out = "2002", "1001", KEYS_B, KEYS_A
    return [fwd, "--tun", tun, "--tun-addr", tun_addr, "--local", "%s:%d" % (local, port),
            "--remote", "%s:%d" % (remote, port), "--spi-in", spi_in, "--spi-out", spi_out,
            "--keys-in", keys_in, "--keys-out", keys_out, "--cipher", str(cipher),
            "--hmac", str(hmac)]


# What a program needs to say it is ready on a quiet machine (the engine's
# tunnel: a key exchange on loopback links), plus the load margin.
READY_SECONDS = 10 + LOAD_MARGIN


def start_ready(topology, ns, argv, ready, procs):
    """Starts argv in namespace ns, adds it to procs and waits (at most
    READY_SECONDS for each line) for the line of output that starts with
    `ready`; returns the process and that line."""
    p = topology.popen(ns, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    procs.append(p)
    while True:
        line = read_line(p.stdout, READY_SECONDS, "%s's %s line" % (argv[0], ready)).decode()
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
            kill_process(p, str(p.args[0]))
    del procs[:]
