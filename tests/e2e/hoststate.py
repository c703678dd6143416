#!/usr/bin/python3
"""The host state a tunnel session changes and must give back, as one
comparable snapshot: routes of every table (IPv4 and IPv6), links,
addresses, iptables and ip6tables rules (counters stripped), bytes, mode and
owner of /etc/resolv.conf and /etc/hosts, and the /etc/crvn-qx-* files.

Module:
    before = snapshot(pid)        # pid: a process whose network and mount
    ...                           #      namespaces to read; None = here
    lines = diff(before, snapshot(pid))   # [] when nothing changed
Command line:
    hoststate.py snapshot [--pid PID] > FILE     (JSON)
    hoststate.py diff FILE1 FILE2                (exit 1 when they differ)
"""
import argparse
import json
import re
import subprocess
import sys

NSENTER = "/usr/bin/nsenter"
WATCHED_FILES = ("/etc/resolv.conf", "/etc/hosts")
LEFTOVER_PREFIX = "crvn-qx-"

# Parts of a line that change without anything having been changed.
_VOLATILE = [
    re.compile(r"\s+expires \S+"),        # IPv6 route and address lifetimes
    re.compile(r"\s+(valid|preferred)_lft \S+"),
    re.compile(r"\[\d+:\d+\]"),           # rule and chain counters
]


def _prefix(pid):
    return [NSENTER, "-t", str(pid), "-n", "-m", "--wd=/", "--"] if pid else []


def _lines(pid, argv, allow_missing=False):
    try:
        r = subprocess.run(_prefix(pid) + argv, capture_output=True, text=True, timeout=30)
    except FileNotFoundError:
        if allow_missing:
            return ["<%s not installed>" % argv[0]]
        raise
    if r.returncode != 0:
        return ["<%s failed: %s>" % (" ".join(argv), r.stderr.strip())]
    out = []
    for line in r.stdout.splitlines():
        if line.startswith("#"):  # iptables-save's dated comments
            continue
        for pattern in _VOLATILE:
            line = pattern.sub("", line)
        line = line.rstrip()
        if line:
            out.append(line)
    return out


_FILE_PROBE = r"""
import hashlib, json, os, stat, sys
out = {}
prefix = sys.argv[1]
for path in sys.argv[2:]:
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        out[path] = None
        continue
    entry = {"mode": oct(stat.S_IMODE(st.st_mode)), "type": stat.S_IFMT(st.st_mode),
             "uid": st.st_uid, "gid": st.st_gid}
    if stat.S_ISLNK(st.st_mode):
        entry["link"] = os.readlink(path)
    elif stat.S_ISREG(st.st_mode):
        data = open(path, "rb").read()
        entry["sha256"] = hashlib.sha256(data).hexdigest()
        entry["text"] = data.decode("utf-8", "replace").splitlines()
    out[path] = entry
leftovers = sorted(n for n in os.listdir("/etc") if n.startswith(prefix))
print(json.dumps({"files": out, "leftovers": leftovers}))
"""


def _files(pid):
    # Read inside the mount namespace, where the session's /etc is.
    argv = ["/usr/bin/python3", "-c", _FILE_PROBE, LEFTOVER_PREFIX]
    r = subprocess.run(_prefix(pid) + argv + list(WATCHED_FILES), capture_output=True,
                       text=True, timeout=30, check=True)
    return json.loads(r.stdout)


def _strip_empty_tables(lines):
    """Drops the table blocks of an iptables-save output that hold no rule
    and only built-in chains that accept: such a table filters nothing, and
    the nft back end keeps one once any rule was ever added and removed."""
    out, block = [], []
    for line in lines:
        block.append(line)
        if line == "COMMIT":
            body = block[1:-1]
            empty = all(l.startswith(":") and l.split()[1:2] == ["ACCEPT"] for l in body)
            if not (block[0].startswith("*") and empty):
                out += block
            block = []
    return out + block


def snapshot(pid=None):
    """The state seen from the network and mount namespaces of pid (None:
    this process's)."""
    s = {
        "routes4": _lines(pid, ["ip", "-4", "route", "show", "table", "all"]),
        "routes6": _lines(pid, ["ip", "-6", "route", "show", "table", "all"]),
        "rules4": _lines(pid, ["ip", "-4", "rule", "show"]),
        "rules6": _lines(pid, ["ip", "-6", "rule", "show"]),
        "links": _lines(pid, ["ip", "-br", "link"]),
        "addrs4": _lines(pid, ["ip", "-4", "-br", "addr"]),
        "addrs6": _lines(pid, ["ip", "-6", "-br", "addr"]),
        "iptables": _strip_empty_tables(_lines(pid, ["iptables-save"], allow_missing=True)),
        # Not stripped: the client's IPv6 firewall deletes the filter table
        # and chains it created, so an empty table left behind is a fault.
        "ip6tables": _lines(pid, ["ip6tables-save"], allow_missing=True),
    }
    s.update(_files(pid))
    return s


def diff(before, after):
    """Readable differences, one line each; [] when equal."""
    out = []
    for key in sorted(set(before) | set(after)):
        a, b = before.get(key), after.get(key)
        if a == b:
            continue
        if isinstance(a, list) and isinstance(b, list):
            out += ["%s: - %s" % (key, x) for x in a if x not in b]
            out += ["%s: + %s" % (key, x) for x in b if x not in a]
            if not any(line.startswith(key + ":") for line in out):
                out.append("%s: order changed" % key)
        elif isinstance(a, dict) and isinstance(b, dict):
            for sub in sorted(set(a) | set(b)):
                if a.get(sub) != b.get(sub):
                    out.append("%s %s: %s -> %s" % (key, sub, _short(a.get(sub)),
                                                    _short(b.get(sub))))
        else:
            out.append("%s: %s -> %s" % (key, _short(a), _short(b)))
    return out


def _short(v):
    if isinstance(v, dict):
        v = {k: x for k, x in v.items() if k != "text"}
    text = json.dumps(v, sort_keys=True)
    return text if len(text) < 300 else text[:297] + "..."


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="verb", required=True)
    s = sub.add_parser("snapshot")
    s.add_argument("--pid", type=int)
    d = sub.add_parser("diff")
    d.add_argument("before")
    d.add_argument("after")
    a = p.parse_args(argv)
    if a.verb == "snapshot":
        json.dump(snapshot(a.pid), sys.stdout, indent=1, sort_keys=True)
        print()
        return 0
    with open(a.before) as f1, open(a.after) as f2:
        lines = diff(json.load(f1), json.load(f2))
    for line in lines:
        print(line)
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
