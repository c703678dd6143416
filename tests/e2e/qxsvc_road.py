#!/usr/bin/python3
"""The real road with the real service program: the namespaces of e2e_rig,
the test gateway serving the web sign-in and the tunnel at one address on
port 443 (web_front.py in front of qxgw), and a set-uid root copy of qxsvc
that throw-away users run inside the client namespace.

    with QxsvcRoad(build_dir) as road:
        svc = road.qxsvc(["-h", road.GATEWAY, "-u", "alice", "-p", "s3cret",
                          "-m", road.pin()])          # as qxuser
        road.wait_tunnel(svc)
        road.ping()
        road.kill_as("qxuser", svc, signal.SIGQUIT)   # the sign-out signal
        svc.wait(30)
    # road.host_diff: the host state against the snapshot taken before

Other programs of the users (a JVM loading libqxui, say) start with
road.start_as(user, argv, cwd=road.bin_dir()); the gateway's name, pins
and certificate file are road.GATEWAY, road.pin("MD5" | "SHA256") and
road.certificate_for(user); road.signin_records(), road.logins() and
road.front_command("sessions" | "upgrades") tell what the gateway saw.

The client namespace gets a private /run (the instance lock and the
firewall's rules file live there) and, in its /etc overlay, the users
"qxuser" (54321) and "qxother" (54322) with homes in the road's directory.
The gateway's sign-in accepts user "alice" with password "s3cret" (see
tests/signin_gateway/gateway.py; front_settings changes them) and issues a
fresh DSID at each sign-in; only a DSID it issued (or road.dsid, valid from
the start for the parameter block and user interfaces) opens a tunnel.
Needs root; everything it makes goes with the road.
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_rig import (LOAD_MARGIN, Program, Road, RoadError, await_pid,  # noqa: E402
                     read_text)  # (adds tests/netns and tests/support)
import qxnetns  # noqa: E402

USERS = {"qxuser": 54321, "qxother": 54322}
SIGNIN_USER, SIGNIN_PASSWORD = "alice", "s3cret"


class Qxsvc:
    """One run of the set-uid qxsvc in the client namespace (its pid
    namespace: it dies with the road)."""

    def __init__(self, road, args, user="qxuser", stdin=None, env=(), shell="",
                 redirects="", tty=None, controlling_tty=False):
        road._runs += 1
        n = road._runs
        self.road, self.args, self.user = road, list(args), user
        self.out_path = os.path.join(road.dir, "qxsvc%d.out" % n)
        self.err_path = os.path.join(road.dir, "qxsvc%d.err" % n)
        command = road.command(args, user, env)
        if controlling_tty:
            # qxsvc leads a session of its own whose controlling terminal is
            # tty, as in a terminal window: closing the terminal's other end
            # sends it SIGHUP. (No fork: the shell leads no process group.)
            command = ["/usr/bin/setsid", "--ctty"] + command
        # A shell of root's sets what the caller controls (umask, limits,
        # descriptors), then becomes the user's qxsvc.
        script = "%s\nexec %s %s" % (shell, " ".join(_quote(w) for w in command), redirects)
        argv = ["/bin/sh", "-c", script]
        if tty is not None:
            ins = outs = errs = tty
        else:
            ins = subprocess.PIPE if stdin == "pipe" else (
                subprocess.DEVNULL if stdin is None else subprocess.PIPE)
            outs, errs = open(self.out_path, "wb"), open(self.err_path, "wb")
        self.service = road.t.start("client", "qxsvc", argv, stdin=ins, stdout=outs,
                                    stderr=errs,
                                    start_new_session=tty is not None and not controlling_tty)
        self.proc = self.service.proc
        if tty is None:
            outs.close()
            errs.close()
        if isinstance(stdin, (bytes, str)) and stdin != "pipe":
            data = stdin.encode() if isinstance(stdin, str) else stdin
            try:
                self.proc.stdin.write(data)
                self.proc.stdin.close()
            except (BrokenPipeError, OSError):
                pass

    def pid(self):
        """qxsvc's pid as the host sees it (the child of nsenter)."""
        return self.service.inner_pid()

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def running(self):
        return self.proc.poll() is None

    def out(self):
        return read_text(self.out_path)

    def err(self):
        return read_text(self.err_path)

    def status_line(self):
        """The Uid line of /proc/<pid>/status: real, effective, saved, fs."""
        pid = self.pid()
        for line in read_text("/proc/%d/status" % pid if pid else "/nonexistent").splitlines():
            if line.startswith("Uid:"):
                return line.split()[1:]
        return None


def as_user(user):
    """The prefix that runs a command as `user` (of USERS), without groups."""
    uid = USERS[user]
    return ["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"]


def _quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


def install_staged(build_tree, stage, prefix="/usr/local"):
    """Installs build_tree's programs (its install component "quexa", so
    that a real install's install_manifest.txt stays as it was) under
    stage as DESTDIR; returns the path of the installed qxsvc, which must
    be set-uid root."""
    r = subprocess.run(["cmake", "--install", build_tree, "--component", "quexa",
                        "--prefix", prefix], env=dict(os.environ, DESTDIR=stage),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    program = stage + prefix + "/qx/qxsvc"
    if r.returncode != 0:
        raise RoadError("cmake --install %s failed:\n%s" % (build_tree, r.stdout))
    st = os.stat(program)
    if (st.st_uid, st.st_mode & 0o7777) != (0, 0o4755):
        raise RoadError("%s is not set-uid root (owner %d, mode %o)"
                        % (program, st.st_uid, st.st_mode & 0o7777))
    return program


class QxsvcRoad(Road):
    """A Road whose service side is the set-uid qxsvc (see the module's
    text). front_settings: settings of the sign-in site (gateway.DEFAULTS)."""

    GATEWAY = qxnetns.GATEWAY_NAME

    def __init__(self, build_dir, config="split.conf", variant="routed", front_settings=None,
                 prepare=None, install_from=None, **kw):
        super().__init__(build_dir, config=config, variant=variant, start_host=False, **kw)
        # A build tree: the set-uid qxsvc is then the one its install step
        # puts into a staging directory of the road (a copy otherwise).
        self.install_from = install_from
        self.front_settings = dict(front_settings or {})
        self.prepare = prepare  # shell lines run in the client before the snapshot
        self.front = None
        self._runs = 0
        self.program = None

    # ---- up and down

    def set_up_client(self):
        # The users must reach their homes and the program below it.
        os.chmod(self.dir, 0o755)
        self._users()
        self._install()
        if self.prepare:
            self.t.sh("client", self.prepare)

    def start_programs(self):
        self.start_gateway()
        self.start_front()

    def _users(self):
        passwd = "".join("%s:x:%d:%d::%s:/bin/sh\n" % (n, u, u, self.home(n))
                         for n, u in USERS.items())
        group = "".join("%s:x:%d:\n" % (n, u) for n, u in USERS.items())
        self.t.sh("client", "printf '%%s' '%s' >> /etc/passwd && printf '%%s' '%s' >> /etc/group"
                  % (passwd, group))
        os.mkdir(os.path.join(self.dir, "home"), 0o755)
        for name, uid in USERS.items():
            os.mkdir(self.home(name), 0o700)
            os.chown(self.home(name), uid, uid)

    def _install(self):
        if self.install_from:
            self.program = install_staged(self.install_from, os.path.join(self.dir, "stage"))
            return
        bindir = os.path.join(self.dir, "bin")
        os.mkdir(bindir, 0o755)
        self.program = os.path.join(bindir, "qxsvc")
        shutil.copyfile(os.path.join(self.build, "qxsvc"), self.program)
        os.chown(self.program, 0, 0)
        os.chmod(self.program, 0o4755)

    def start_gateway(self):
        # On loopback of the gateway's namespace, behind the front; ESP
        # (when offered) on the public address.
        return self._start_gateway(["--listen", "127.0.0.1:0", "--esp-addr",
                                    self.t.addr["gateway"]])

    def start_front(self):
        front_dir = os.path.join(self.dir, "front")
        os.mkdir(front_dir, 0o700)
        argv = ["/usr/bin/python3", os.path.join(HERE, "web_front.py"), "--listen",
                self.t.addr["gateway"] + ":443", "--tunnel", "127.0.0.1:" + self.gw.values["PORT"],
                "--dir", front_dir, "--session", self.dsid]
        for key, value in self.front_settings.items():
            argv += ["--set", "%s=%s" % (key, value)]
        self.front = Program(self.t, "gateway", "web_front", argv,
                             os.path.join(self.dir, "web_front.log")).wait_ready()
        return self.front

    def down(self):
        try:
            if self.front:
                self.front.stop()
        finally:
            super().down()

    # ---- the gateway

    def pin(self, kind="SHA256"):
        return self.front.values[kind]

    def certificate_for(self, user):
        """A copy of the gateway's certificate (DER) in the user's home."""
        path = os.path.join(self.home(user), "gw.der")
        shutil.copyfile(self.front.values["DER"], path)
        os.chown(path, USERS[user], USERS[user])
        return path

    def signin_records(self):
        text = read_text(self.front.values["RECORD"])
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def logins(self):
        """The sign-in site's records of the logins it saw."""
        return [r for r in self.signin_records() if r["path"].endswith("/login.cgi")]

    def front_command(self, line):
        return json.loads(self.front.command(line))

    # ---- the users and the program

    def home(self, user):
        return os.path.join(self.dir, "home", user)

    def log_dir(self, user):
        return os.path.join(self.home(user), ".corvane_networks", "quexa")

    def log_of(self, user, name="qxsvc.log"):
        return read_text(os.path.join(self.log_dir(user), name))

    def command(self, args, user="qxuser", env=()):
        """The argument vector that runs the set-uid copy as `user` (root
        for "root") with an empty environment plus env."""
        cmd = [] if user == "root" else as_user(user)
        return cmd + ["/usr/bin/env", "-i", "ASAN_OPTIONS=detect_leaks=0"] + list(env) + \
            [self.program] + list(args)

    def qxsvc(self, args, user="qxuser", **kw):
        return Qxsvc(self, args, user, **kw)

    def start_as(self, user, argv, env=(), cwd="/", name=None, binds=(), **popen_kw):
        """Any program run by `user` in the client namespace (its pid
        namespace, so it ends with the road), with an environment of only
        HOME (the user's), PATH and env, in directory cwd; e.g. a JVM that
        loads libqxui, with cwd the directory of the set-uid qxsvc
        (road.bin_dir()). Returns a qxnetns.Service (proc, inner_pid(),
        stop()).

        The program gets a mount namespace of its own whose /proc shows the
        client's pid namespace, as a host's /proc shows the host: the
        controller in a JVM finds, watches and signals its service by the
        pids it reads there (the client namespace's own /proc is the real
        host's, whose pids mean other processes in here). binds are
        (source, target) directories bound there before the program becomes
        the user, e.g. a staged install over /usr/local; nothing outside
        that namespace sees them."""
        full = as_user(user) + [
            "/usr/bin/env", "-i", "HOME=" + self.home(user),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin"] + list(env) + list(argv)
        if binds:
            mounts = " && ".join("/bin/mount --bind %s %s" % (_quote(source), _quote(target))
                                 for source, target in binds)
            full = ["/bin/sh", "-c", mounts + ' && exec "$@"', "sh"] + full
        full = ["/usr/bin/unshare", "--mount-proc", "--"] + full
        for key in ("stdin", "stdout", "stderr"):
            popen_kw.setdefault(key, subprocess.DEVNULL)
        proc = subprocess.Popen(self.t.nsenter("client", pidns=True, wd=cwd) + full,
                                preexec_fn=qxnetns._die_with(os.getpid()), **popen_kw)
        service = qxnetns.Service(name or os.path.basename(argv[0]), proc)
        self.t.services.append(service)
        return service

    def bin_dir(self):
        """The root-owned directory that holds the set-uid qxsvc."""
        return os.path.dirname(self.program)

    def signin_args(self, pin_kind="SHA256"):
        return ["-h", self.GATEWAY, "-u", SIGNIN_USER, "-p", SIGNIN_PASSWORD, "-m",
                self.pin(pin_kind)]

    def block(self, cookie=None, host=None):
        """The parameter block of -x for road.dsid (or another cookie) and
        the gateway (or another host)."""
        return "cookie\nDSID=%s\nvrxhost\n%s\ncert_md5\n%s\n" % (
            cookie or self.dsid, host or self.GATEWAY, self.pin())

    def wait_log(self, user, text, timeout=30, svc=None, count=1):
        """Waits until the user's qxsvc.log holds text (count times); False
        at the deadline or when svc ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log_of(user).count(text) >= count:
                return True
            if svc is not None and not svc.running():
                return self.log_of(user).count(text) >= count
            time.sleep(0.1)
        return False

    def tunnels(self, user="qxuser"):
        """How many tunnels the user's log tells of so far."""
        return self.log_of(user).count("received onConnect")

    def wait_tunnel(self, svc, timeout=30, after=0):
        """Waits for the client's tunnel (its connect reply; one more than
        `after`, the tunnels() before the start); raises with the logs when
        it does not come."""
        if not self.wait_log(svc.user, "received onConnect", timeout, svc, after + 1):
            raise RoadError("no tunnel; qxsvc status %s, out %r, err %r; log:\n%s" % (
                svc.proc.poll(), svc.out(), svc.err(), self.log_of(svc.user)[-4000:]))

    def wait_listening(self, svc, port=4242, timeout=20):
        """Waits until something listens on 127.0.0.1:port in the client;
        False when svc ended first or at the deadline."""
        try:
            self.t.wait_listening("client", "tcp", "127.0.0.1:%d" % port, svc.proc, timeout)
            return True
        except qxnetns.TopologyError:
            return False

    @staticmethod
    def kill_as(user, svc, sig):
        """Sends sig to the qxsvc run as `user` would: True when the kernel
        let it through."""
        pid = svc.pid() if isinstance(svc, Qxsvc) else svc
        uid = USERS[user]
        child = os.fork()
        if child == 0:
            try:
                os.setgroups([])
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)
                os.kill(pid, sig)
                os._exit(0)
            except PermissionError:
                os._exit(1)
            except BaseException:
                os._exit(2)
        # The signal goes at once; the margin is for a busy machine.
        return await_pid(child, "the child that signals as %s" % user, LOAD_MARGIN) == 0

    def run_as(self, user, argv, timeout=30, input=None):
        """A command in the client namespace as `user`, in / (the test's
        own working directory may be out of the user's reach)."""
        return self.run_input(as_user(user) + list(argv), timeout, input, wd="/")

    def popen_as(self, user, argv, **popen_kw):
        """A program started in the client namespace as `user`, in /; it
        is ended by the road's down()."""
        return self.t.popen("client", as_user(user) + list(argv), wd="/", **popen_kw)

    def run_input(self, argv, timeout=30, input=None, wd=None):
        return subprocess.run(self.t.nsenter("client", wd=wd) + list(argv), input=input,
                              capture_output=True, text=True, timeout=timeout)

