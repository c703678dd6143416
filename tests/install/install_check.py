#!/usr/bin/python3
"""What the release build installs and packages.

    install_check.py BUILD_DIR

1. `cmake --install BUILD_DIR --prefix /usr/local` into a DESTDIR gives
   exactly the tree below (nothing else), with those owners and modes
   (qxsvc set-uid root), and install_manifest.txt lists every file and
   link of it, so that removing what the manifest lists leaves only the
   directories.
2. `cpack -G DEB` makes a package holding the same tree (the set-uid
   qxsvc included, as `dpkg-deb -c` lists it) that declares the packages
   of every shared library the programs load.

Needs root (only root's install makes root-owned files): without it the
check is skipped (exit 77), or fails under CI=true. Its files live in a
directory inside BUILD_DIR that is removed at the end, also when killed;
the build's own install_manifest.txt (which the install and cpack
write) is put back as it was.
"""
import os
import signal
import stat
import subprocess
import sys
import tempfile

PREFIX = "/usr/local"
DIR = ("dir", 0o755, None)
# Path under DESTDIR: (kind, mode, link target).
TREE = {
    "usr": DIR,
    "usr/local": DIR,
    "usr/local/bin": DIR,
    "usr/local/bin/qxsvc": ("link", None, "../qx/qxsvc"),
    "usr/local/bin/qxdiag": ("link", None, "../qx/qxdiag"),
    "usr/local/qx": DIR,
    "usr/local/qx/qxsvc": ("file", 0o4755, None),
    "usr/local/qx/qxdiag": ("file", 0o755, None),
    "usr/local/qx/libqxui.so": ("file", 0o644, None),
    "usr/local/qx/JavaQX.class": ("file", 0o644, None),
}
PROGRAMS = ["usr/local/qx/qxsvc", "usr/local/qx/qxdiag", "usr/local/qx/libqxui.so"]

failures = []


def check(ok, what):
    print("%s: %s" % ("ok" if ok else "FAILED", what), flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kw)


def staged_tree(stage):
    """Every path under stage: (kind, mode, link target, uid, gid)."""
    tree = {}
    for top, dirs, files in os.walk(stage):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, stage)
            if stat.S_ISLNK(st.st_mode):
                tree[rel] = ("link", None, os.readlink(path), st.st_uid, st.st_gid)
            else:
                kind = "dir" if stat.S_ISDIR(st.st_mode) else "file"
                tree[rel] = (kind, stat.S_IMODE(st.st_mode), None, st.st_uid, st.st_gid)
    return tree


def compare(got, what):
    """got: path -> (kind, mode, link, owner...); each against TREE."""
    check(set(got) == set(TREE), "%s holds exactly %s (extra %s, missing %s)" % (
        what, sorted(TREE), sorted(set(got) - set(TREE)), sorted(set(TREE) - set(got))))
    for path, (kind, mode, link) in sorted(TREE.items()):
        if path not in got:
            continue
        g = got[path]
        check(g[:3] == (kind, mode, link) and g[3:] in ((0, 0), ("root", "root")),
              "%s: %s is root's %s%s (got %s)" % (
                  what, path, kind, " %o" % mode if mode is not None else " -> " + link, g))


def check_install(build, work):
    stage = os.path.join(work, "stage")
    r = run(["cmake", "--install", build, "--prefix", PREFIX],
            env=dict(os.environ, DESTDIR=stage))
    if not check(r.returncode == 0, "cmake --install with DESTDIR\n" + r.stdout):
        return
    compare(staged_tree(stage), "the install")

    with open(os.path.join(build, "install_manifest.txt")) as f:
        listed = [line for line in f.read().splitlines() if line]
    files = sorted(os.path.join("/", p) for p, (kind, _, _) in TREE.items() if kind != "dir")
    check(sorted(listed) == files, "install_manifest.txt lists %s (got %s)" % (files, listed))
    for path in listed:
        os.remove(stage + path)
    left = [p for p, v in staged_tree(stage).items() if v[0] != "dir"]
    check(not left, "removing what the manifest lists leaves no file (left %s)" % left)


def check_package(build, work):
    out = os.path.join(work, "package")
    os.mkdir(out)
    r = run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
             "-B", out], cwd=out)
    debs = [n for n in os.listdir(out) if n.endswith(".deb")]
    if not check(r.returncode == 0 and len(debs) == 1, "cpack -G DEB makes one package\n"
                 + r.stdout):
        return
    deb = os.path.join(out, debs[0])
    listing = run(["dpkg-deb", "-c", deb]).stdout
    print(listing, end="")
    got = {}
    for line in listing.splitlines():
        # -rwsr-xr-x root/root 829448 2026-12-13 10:14 ./usr/local/qx/qxsvc [-> target]
        perms, owner, _, _, _, path, *rest = line.split()
        path = path.lstrip(".").strip("/")
        if not path:
            continue
        kind = {"d": "dir", "l": "link"}.get(perms[0], "file")
        mode = None if kind == "link" else perms_to_mode(perms)
        got[path] = (kind, mode, rest[1] if rest[:1] == ["->"] else None,
                     *owner.split("/"))
    compare(got, "the package")
    check(any(l.startswith("-rwsr-xr-x root/root ") and l.endswith(" ./usr/local/qx/qxsvc")
              for l in listing.splitlines()), "dpkg-deb -c lists the set-uid qxsvc")

    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    declared = {d.strip().split()[0] for d in depends.split(",") if d.strip()}
    unpacked = os.path.join(work, "unpacked")
    run(["dpkg-deb", "-x", deb, unpacked])
    needed = set()
    for program in PROGRAMS:
        needed |= library_packages(os.path.join(unpacked, program))
    check(needed and needed <= declared, "Depends (%s) names the packages of every library "
          "the programs load (%s)" % (sorted(declared), sorted(needed)))


def perms_to_mode(perms):
    """'-rwsr-xr-x' -> 0o4755."""
    mode = 0
    for i, c in enumerate(perms[1:10]):
        if c not in "-ST":
            mode |= 1 << (8 - i)
    if perms[3] in "sS":
        mode |= 0o4000
    if perms[6] in "sS":
        mode |= 0o2000
    return mode


def library_packages(path):
    """The Debian packages of the shared libraries the program at path loads."""
    packages = set()
    for line in run(["ldd", path]).stdout.splitlines():
        words = line.split()
        lib = words[2] if len(words) > 2 and words[1] == "=>" else words[0]
        if not lib.startswith("/"):
            continue  # the vDSO
        real = os.path.realpath(lib)
        for candidate in (lib, real, "/usr" + lib, "/usr" + real):
            r = run(["dpkg-query", "-S", candidate])
            if r.returncode == 0:
                packages.add(r.stdout.split(":")[0])
                break
        else:
            check(False, "%s: no package holds %s" % (path, lib))
    return packages


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("install check: needs root (only root's install makes root-owned, set-uid "
              "root files)", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    build = os.path.abspath(argv[0])
    manifest = os.path.join(build, "install_manifest.txt")
    saved = None
    if os.path.exists(manifest):
        with open(manifest, "rb") as f:
            saved = f.read()
    # Killed or interrupted: the clean-up below still runs.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="install-check-", dir=build) as work:
        # Both the install and cpack write the build's manifest.
        try:
            check_install(build, work)
            check_package(build, work)
        finally:
            if saved is None:
                if os.path.exists(manifest):
                    os.remove(manifest)
            else:
                with open(manifest, "wb") as f:
                    f.write(saved)
    print("INSTALL CHECK %s" % ("PASSED" if not failures else "FAILED"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
