#!/usr/bin/python3
"""What the release build installs and packages.

    install_check.py BUILD_DIR

1. `cmake --install BUILD_DIR --prefix /usr/local` into a DESTDIR gives
   exactly the tree below (nothing else), with those owners and modes
   (qxsvc set-uid root), and install_manifest.txt lists every file and
   link of it, so that removing what the manifest lists leaves only the
   directories.
2. `cpack -G DEB` makes a package holding the same tree less the links
   and /usr/local/bin (the set-uid qxsvc included, as `dpkg-deb -c` lists
   it) that declares the packages of every shared library the programs
   load, and whose version is the release string `qxsvc -v` prints.
3. The package's life in a private mount namespace (overlays on /usr,
   whose /usr/local then holds only an empty bin/, and on dpkg's
   database, so that the host's are never written): installed, its command links
   resolve and run; installed again, and upgraded from an older package
   that owned /usr/local/bin, the links stay; removed, the links are gone
   and /usr/local/bin and /usr/local are still there; on a host without
   /usr/local the package makes it and bin/; a file or a foreign link at a
   link's place is never replaced nor removed. Purged (with /run a private
   tmpfs), it removes /run/quexa as a stopped qxsvc left it; it leaves the
   directory whole while a process holds the lock on qxsvc.lock (as a
   running qxsvc does), and leaves the route journal of a killed session.
4. The README's removal line, run from another directory after a real
   install in the same namespace, removes every file and link the install
   made and /usr/local/qx.

Needs root (only root's install makes root-owned files): without it the
check is skipped (exit 77), or fails under CI=true. Its files live in a
directory inside BUILD_DIR that is removed at the end, also when killed;
the build's own install_manifest.txt (which the install and cpack
write) is put back as it was.
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from child_end import LOAD_MARGIN, await_process, read_line  # noqa: E402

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
# The package: the files without the links, which its maintainer scripts
# make, and without /usr/local/bin and /usr/local, which it must not own.
PACKAGE_TREE = {p: v for p, v in TREE.items()
                if p != "usr/local" and not p.startswith("usr/local/bin")}
COMMANDS = ["qxsvc", "qxdiag"]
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


def compare(got, what, tree=TREE):
    """got: path -> (kind, mode, link, owner...); each against tree."""
    check(set(got) == set(tree), "%s holds exactly %s (extra %s, missing %s)" % (
        what, sorted(tree), sorted(set(got) - set(tree)), sorted(set(tree) - set(got))))
    for path, (kind, mode, link) in sorted(tree.items()):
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
    compare(got, "the package", PACKAGE_TREE)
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

    version = run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()
    banner = version_lines(run([os.path.join(unpacked, "usr/local/qx/qxsvc"), "-v"]).stdout)
    check(banner.get("Release Version") == version
          and version.startswith(banner.get("Version", "?") + "-"),
          "the package's version %s is qxsvc -v's (%s)" % (version, banner))
    return deb


def version_lines(text):
    """'Version         : 1.0.0' lines of a version banner as a dict."""
    return {k.strip(): v.strip() for k, _, v in
            (line.partition(":") for line in text.splitlines()) if v}


def check_package_life(deb, work, build):
    """Runs this file's package_life in a private mount namespace; its
    mounts end with it."""
    r = run(["unshare", "--mount", "--propagation", "private", "--", sys.executable,
             os.path.abspath(__file__), "--package-life", deb, work, build])
    print(r.stdout, end="")
    check(r.returncode == 0, "the package installs, upgrades and removes cleanly (exit %d)"
          % r.returncode)


LOCAL = "/usr/local"
BIN = LOCAL + "/bin"


def dpkg(*args):
    return run(["dpkg", "--log=/dev/null"] + list(args))


def links_work(what):
    """Every command link points at the package's program and runs it."""
    for name in COMMANDS:
        link = os.path.join(BIN, name)
        target = os.readlink(link) if os.path.islink(link) else None
        ran = run([link, "-v"]) if target else None
        check(target == "../qx/" + name and ran.returncode == 0 and "Version" in ran.stdout,
              "%s: %s -> %s runs (%s)" % (what, link, target,
                                          ran.stdout.strip()[:60] if ran else "-"))


def removed_cleanly(what):
    check(os.path.isdir(BIN) and not os.listdir(BIN) and os.path.isdir(LOCAL)
          and not os.path.exists(LOCAL + "/qx"),
          "%s: the links and /usr/local/qx are gone, /usr/local/bin and /usr/local stay "
          "(bin holds %s)" % (what, os.listdir(BIN) if os.path.isdir(BIN) else "nothing"))


def older_package(deb, work):
    """The package as 0.1.0 shipped it: no maintainer scripts, the links
    and /usr/local/bin in its own tree."""
    tree = os.path.join(work, "old")
    run(["dpkg-deb", "-R", deb, tree])
    for script in ("preinst", "postinst", "prerm"):
        os.remove(os.path.join(tree, "DEBIAN", script))
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = "".join("Version: 0.1.0\n" if l.startswith("Version:") else l for l in f)
    with open(control, "w") as f:
        f.write(text)
    os.makedirs(os.path.join(tree, "usr/local/bin"), exist_ok=True)
    for name in COMMANDS:
        os.symlink("../qx/" + name, os.path.join(tree, "usr/local/bin", name))
    old = os.path.join(work, "quexa_0.1.0.deb")
    r = run(["dpkg-deb", "--root-owner-group", "-b", tree, old])
    check(r.returncode == 0, "an older package that owns /usr/local/bin\n" + r.stdout)
    return old


RUN_DIR = "/run/quexa"
LOCK = RUN_DIR + "/qxsvc.lock"
# Holds the lock as qxsvc does (flock, exclusive) until its input closes.
HOLDER = ("import fcntl, sys\n"
          "f = open(%r, 'r+')\n"
          "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
          "print('held', flush=True)\n"
          "sys.stdin.read()\n" % LOCK)


def run_dir_as_left(*names):
    """/run/quexa as qxsvc makes it (root's, 0700), holding root's 0600 files."""
    os.mkdir(RUN_DIR, 0o700)
    for name in names:
        fd = os.open(os.path.join(RUN_DIR, name), os.O_CREAT | os.O_WRONLY, 0o600)
        os.close(fd)


def run_dir_holds():
    return sorted(os.listdir(RUN_DIR)) if os.path.isdir(RUN_DIR) else None


def purge_life(deb):
    """dpkg --purge and /run/quexa (on the private tmpfs at /run)."""
    step("installed to be purged", "-i", deb)
    run_dir_as_left("qxsvc.lock")
    step("removed before the purge", "-r", "quexa")
    check(run_dir_holds() == ["qxsvc.lock"], "removed: /run/quexa stays until the purge")
    step("purged after a stopped qxsvc", "--purge", "quexa")
    check(run_dir_holds() is None, "purged: /run/quexa is gone (holds %s)" % run_dir_holds())

    step("installed to be purged while a qxsvc runs", "-i", deb)
    run_dir_as_left("qxsvc.lock", "routes")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        held = read_line(holder.stdout, LOAD_MARGIN, "the lock holder's \"held\"").strip()
        if check(held == "held", "a process holds the lock"):
            r = step("purged while the lock is held", "--purge", "quexa")
            check(run_dir_holds() == ["qxsvc.lock", "routes"]
                  and "a qxsvc still runs" in r.stdout,
                  "purged while the lock is held: /run/quexa stays whole and dpkg says why "
                  "(holds %s)\n%s" % (run_dir_holds(), r.stdout))
    finally:
        holder.stdin.close()
        await_process(holder, "the lock holder", LOAD_MARGIN)
    shutil.rmtree(RUN_DIR)

    step("installed to be purged after a killed session", "-i", deb)
    run_dir_as_left("qxsvc.lock", "routes")
    r = step("purged after a killed session", "--purge", "quexa")
    check(run_dir_holds() == ["routes"] and "/run/quexa is left: it holds routes" in r.stdout,
          "purged after a killed session: the lock goes, the journal stays for the next start "
          "(holds %s)\n%s" % (run_dir_holds(), r.stdout))
    shutil.rmtree(RUN_DIR)

    step("purged when not installed", "--purge", "quexa")
    check(run_dir_holds() is None, "nothing made in /run")


def readme_removal_line(build):
    """The README's line that removes what `cmake --install` put there,
    with this build's manifest in place of the one it names."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    with open(readme) as f:
        lines = [l.strip() for l in f if "install_manifest.txt" in l and l.startswith("    ")]
    if not check(len(lines) == 1, "the README has one removal line (%s)" % lines):
        return None
    words = lines[0].split()
    at = words.index("<") + 1
    if not check(words[at].endswith("/build-release/install_manifest.txt"),
                 "the removal line reads a release build's manifest (%s)" % words[at]):
        return None
    words[at] = os.path.join(build, "install_manifest.txt")
    return " ".join(words)


def removal_line_life(build):
    """A real install in the namespace, removed by the README's line run from /."""
    line = readme_removal_line(build)
    if not line:
        return
    r = run(["cmake", "--install", build, "--prefix", PREFIX])
    if not check(r.returncode == 0, "cmake --install\n" + r.stdout):
        return
    links_work("installed by cmake --install")
    r = run(["sh", "-ec", line], cwd="/")
    check(r.returncode == 0, "the README's removal line from /: %s\n%s" % (line, r.stdout))
    removed_cleanly("removed by the README's line")


def step(what, *args):
    r = dpkg(*args)
    check(r.returncode == 0, "%s: dpkg %s\n%s" % (what, " ".join(args), r.stdout))
    return r


def package_life(deb, work, build):
    """In a private mount namespace: /usr an overlay whose /usr/local holds
    only an empty bin/ (a plain directory, as on a real host), dpkg's
    database an overlay, /run a tmpfs; their changes stay in work."""
    for lower in ("/usr", "/var/lib/dpkg"):
        name = lower.strip("/").replace("/", "-")
        upper, scratch = os.path.join(work, name + "-upper"), os.path.join(work, name + "-work")
        os.mkdir(upper)
        os.mkdir(scratch)
        argv = ["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s"
                % (lower, upper, scratch), lower]
        r = run(argv)
        if not check(r.returncode == 0, " ".join(argv) + "\n" + r.stdout):
            return
    argv = ["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run"]
    r = run(argv)
    if not check(r.returncode == 0, " ".join(argv) + "\n" + r.stdout):
        return
    for entry in os.listdir(LOCAL):
        path = os.path.join(LOCAL, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    os.mkdir(BIN, 0o755)
    if "installed" in run(["dpkg-query", "-W", "-f=${Status}", "quexa"]).stdout:
        step("the host's quexa purged in the copy", "--purge", "quexa")

    step("installed", "-i", deb)
    links_work("installed")
    listed = dpkg("-L", "quexa").stdout.splitlines()
    check(dpkg("-S", BIN).returncode != 0 and dpkg("-S", LOCAL).returncode != 0
          and BIN not in listed and LOCAL not in listed,
          "no package owns /usr/local/bin or /usr/local")
    step("installed again", "-i", deb)
    links_work("installed again")
    r = step("removed", "-r", "quexa")
    check("/usr/local" not in r.stdout, "dpkg -r says nothing about /usr/local")
    removed_cleanly("removed")

    old = older_package(deb, work)
    step("the older package", "-i", old)
    step("the older package removed", "-r", "quexa")
    check(not os.path.exists(BIN), "the older package's removal takes /usr/local/bin with it "
          "(the fault this check guards against)")
    os.makedirs(BIN, 0o755, exist_ok=True)
    step("the older package", "-i", old)
    step("upgraded from the older package", "-i", deb)
    links_work("upgraded")
    step("removed after the upgrade", "-r", "quexa")
    removed_cleanly("removed after the upgrade")

    # A host without /usr/local: preinst makes it, postinst makes bin/;
    # neither goes with the package.
    shutil.rmtree(LOCAL)
    step("installed where /usr/local is missing", "-i", deb)
    links_work("installed where /usr/local is missing")
    step("removed again", "-r", "quexa")
    removed_cleanly("removed again")

    # What the administrator put there is theirs.
    own_file, own_link = os.path.join(BIN, "qxdiag"), os.path.join(BIN, "qxsvc")
    with open(own_file, "w") as f:
        f.write("#!/bin/sh\necho the administrator's\n")
    os.symlink("/opt/elsewhere/qxsvc", own_link)
    for what, args in (("installed beside the administrator's files", ("-i", deb)),
                       ("removed beside the administrator's files", ("-r", "quexa"))):
        step(what, *args)
        with open(own_file) as f:
            kept = f.read() == "#!/bin/sh\necho the administrator's\n"
        check(kept and os.readlink(own_link) == "/opt/elsewhere/qxsvc",
              "%s: a file and a foreign link at the links' places are left as they were" % what)
    os.remove(own_file)
    os.remove(own_link)

    purge_life(deb)
    removal_line_life(build)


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
    if argv[:1] == ["--package-life"] and len(argv) == 4:
        package_life(*argv[1:])
        return 1 if failures else 0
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
            deb = check_package(build, work)
            if deb:
                check_package_life(deb, work, build)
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
