#!/usr/bin/python3
"""The tree builds whatever linkage the C library's <sys/pidfd.h> gives.

    pidfd_header_check.py BUILD_DIR

Debian 12's release headers declare pidfd_open and pidfd_send_signal
without C linkage (a later update adds it): a C++ unit that includes that
header asks the linker for C++ names the library does not have, and the
link of qxdiag fails. This check compiles every unit of BUILD_DIR that
deals with pidfds (its compile command from compile_commands.json) with a
stand-in <sys/pidfd.h> of that kind first on the include path, then links
the objects with the build's libraries into one program, as the build
links them into its own. Each step must succeed.

The stand-in is written here (in TMPDIR), and everything made is removed
at the end, also when killed.
"""
import glob
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile

# What marks a unit that deals with pidfds: the header itself, the C
# library's functions, or the tree's own calls to the kernel.
PIDFD_USE = re.compile(r"sys/pidfd\.h|\bpidfd_(open|send_signal|getfd)\b|\bpidfd(Open|SendSignal)\b")

# The unit that a build without any pidfd use would not have: its absence
# means the scan found nothing to check.
REQUIRED_UNIT = "foundation/proc_scan.cpp"

# Declarations as the older header has them: no extern "C" around them.
STAND_IN = """\
/* Stand-in for a C library <sys/pidfd.h> whose declarations lack C
   linkage. */
#ifndef QX_STAND_IN_PIDFD_H
#define QX_STAND_IN_PIDFD_H
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#define PIDFD_NONBLOCK O_NONBLOCK
int pidfd_open(pid_t pid, unsigned int flags);
int pidfd_getfd(int pidfd, int targetfd, unsigned int flags);
int pidfd_send_signal(int pidfd, int sig, siginfo_t *info, unsigned int flags);
#endif
"""

# Flags of a compile command that the link needs as well.
LINK_FLAG = re.compile(r"-m32$|-fsanitize=|-fno-omit-frame-pointer$|-pthread$")
SYSTEM_LIBS = ["-lssl", "-lcrypto", "-lz", "-llzo2", "-pthread", "-ldl"]


def run(argv, cwd):
    r = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=600)
    if r.returncode != 0:
        print("FAILED (%d): %s\n%s" % (r.returncode, shlex.join(argv), r.stdout))
    return r.returncode == 0


def units_using_pidfds(commands, source_dir):
    found = []
    for entry in commands:
        path = entry["file"]
        if not path.startswith(source_dir + os.sep):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            if PIDFD_USE.search(f.read()):
                found.append(entry)
    return found


def compile_with_stand_in(entry, include_dir, out_path):
    argv = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    i = argv.index("-o")
    argv[i + 1] = out_path
    # Before every other directory, so it shadows the C library's header.
    argv[1:1] = ["-isystem", include_dir]
    return run(argv, entry["directory"]), argv


def main():
    build_dir = os.path.abspath(sys.argv[1])
    source_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = json.load(f)
    units = units_using_pidfds(commands, source_dir)
    names = sorted(os.path.relpath(u["file"], source_dir) for u in units)
    print("units dealing with pidfds:", " ".join(names))
    if REQUIRED_UNIT not in names:
        print("FAILED: %s is not among the build's units" % REQUIRED_UNIT)
        return 1

    work = tempfile.mkdtemp(prefix="pidfd-header.")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        include_dir = os.path.join(work, "include")
        os.makedirs(os.path.join(include_dir, "sys"))
        with open(os.path.join(include_dir, "sys", "pidfd.h"), "w") as f:
            f.write(STAND_IN)
        objects, link_flags, ok = [], [], True
        for n, u in enumerate(units):
            out = os.path.join(work, "unit%d.o" % n)
            compiled, argv = compile_with_stand_in(u, include_dir, out)
            ok = ok and compiled
            objects.append(out)
            link_flags += [a for a in argv if LINK_FLAG.match(a) and a not in link_flags]
        if not ok:
            return 1
        # The objects first: the archives then give only what they lack,
        # never their own copies of the same units. The test units get
        # their main from GoogleTest's.
        archives = sorted(glob.glob(os.path.join(build_dir, "**", "*.a"), recursive=True))
        compiler = (shlex.split(units[0]["command"])[0] if "command" in units[0]
                    else units[0]["arguments"][0])
        argv = ([compiler] + link_flags + ["-o", os.path.join(work, "linked")] + objects +
                ["-Wl,--start-group"] + archives + ["-Wl,--end-group"] + SYSTEM_LIBS)
        if not run(argv, build_dir):
            return 1
        print("compiled and linked %d units against a <sys/pidfd.h> without C linkage"
              % len(units))
        return 0
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", work])


if __name__ == "__main__":
    sys.exit(main())
