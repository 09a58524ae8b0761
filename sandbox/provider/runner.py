"""Runs a command next to a private mail provider in fresh namespaces.

The outer part (any namespace) makes the state folder and starts
`unshare`; the inner part is PID 1 of the new PID namespace, owns every
process of the run and stops them by PID. The kernel ends whatever is left
when the inner part exits, so nothing survives the run even after SIGKILL.
The outer part keeps one end of a pipe: a signal to it, or its death,
tells the inner part to stop cleanly.
"""

import argparse
import ctypes
import fcntl
import json
import os
import pwd
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import sys
import tempfile
import time

from . import accounts as accounts_mod
from . import certs, configs, demo_mail
from .common import (CA_MOUNT_DIR, CA_MOUNT_PATH, CONTROL_PORT, HTTPS_PORT, IMAPS_PORT,
                     MAIL_HOST, SUBMISSIONS_PORT, WEBMAIL_HOST, Layout, atomic_write)

SANDBOX_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WITH_PROVIDER = os.path.join(SANDBOX_DIR, "with-provider")

# Passed through sudo for a non-root caller, so a GUI client still finds
# its display and session.
USER_ENV = ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
            "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
            "LANG", "LANGUAGE", "LC_ALL", "TERM", "PATH", "QT_QPA_PLATFORM",
            "QT_SCALE_FACTOR", "CTEST_OUTPUT_ON_FAILURE", "VOSTEL_PRESENTATION")


def say(msg):
    sys.stderr.write("with-provider: %s\n" % msg)
    sys.stderr.flush()


# ---------------------------------------------------------------------------
# Outer part

def _parser():
    ap = argparse.ArgumentParser(
        prog="with-provider",
        usage="with-provider [--seed demo|none] [--bulk N] [--show-users] [--as-user USER] [--keep]\n"
              "                     [--state-root DIR] [--demo-file FILE] -- CMD [ARGS...]",
        description="Run CMD inside private namespaces next to a local IMAP/SMTP/webmail provider.")
    ap.add_argument("--seed", choices=("demo", "none"), default="demo",
                    help="demo: alice, bob and carol with demo mail (default); none: no users")
    ap.add_argument("--bulk", type=int, default=0, metavar="N",
                    help="also write N generated messages into alice's INBOX")
    ap.add_argument("--show-users", action="store_true",
                    help="print the sandbox users and their passwords before CMD starts")
    ap.add_argument("--as-user", metavar="USER",
                    help="run CMD as this user (name or uid); default: the caller, root when run as root")
    ap.add_argument("--keep", action="store_true",
                    help="keep the state folder even when CMD succeeds")
    ap.add_argument("--state-root", default=os.environ.get("VOSTEL_SANDBOX_ROOT", "/tmp"),
                    help="where the per-run state folder is made (default /tmp or $VOSTEL_SANDBOX_ROOT)")
    ap.add_argument("--demo-file", metavar="FILE",
                    help="keep the users' passwords, generations and webmail sign-ins in FILE (mode 600, "
                         "read and written as the user of --as-user) from run to run")
    ap.add_argument("--_env", action="append", default=[], help=argparse.SUPPRESS)
    ap.add_argument("--_demo", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--_inside", help=argparse.SUPPRESS)
    ap.add_argument("--_stop-fd", dest="stop_fd", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--_t0", type=float, help=argparse.SUPPRESS)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    return ap


def _parse(argv):
    ap = _parser()
    args = ap.parse_args(argv)
    if args.cmd and args.cmd[0] == "--":
        args.cmd = args.cmd[1:]
    if not args.cmd:
        ap.error("a command is required after --")
    if args.bulk < 0 or args.bulk > 2_000_000:
        ap.error("--bulk must be 0..2000000")
    if args.demo_file is not None:
        args.demo_file = os.path.abspath(args.demo_file)
    if args.as_user is not None:
        try:
            pw = pwd.getpwuid(int(args.as_user)) if args.as_user.isdigit() else pwd.getpwnam(args.as_user)
        except (KeyError, ValueError):
            ap.error("--as-user: no such user: %s" % args.as_user)
        args.as_user = pw
    return args


def _reexec_with_sudo(argv):
    sudo = shutil.which("sudo")
    if sudo is None:
        say("must run as root (needs new network, PID and mount namespaces and runs "
            "Dovecot and Postfix as root); sudo was not found")
        return 126
    # The command still runs as the caller, with the caller's display and session.
    extra = [] if "--as-user" in argv else ["--as-user", str(os.getuid())]
    for name in USER_ENV:
        if name in os.environ:
            extra += ["--_env", "%s=%s" % (name, os.environ[name])]
    ask = []
    if os.environ.get("VOSTEL_SANDBOX_NO_PROMPT"):
        # A caller that already asked for the password (scripts/test.sh): a prompt here would
        # land inside its output.
        if subprocess.run([sudo, "-n", "-v"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            say("sudo would ask for a password here; run \"sudo -v\" first")
            return 126
        ask = ["-n"]
    cmd = [sudo] + ask + ["--", sys.executable, "-I", "-S", WITH_PROVIDER] + extra + list(argv)
    os.execv(sudo, cmd)


def _traversable(path):
    p = os.path.abspath(path)
    while True:
        st = os.stat(p)
        if not st.st_mode & 0o001:
            return p
        parent = os.path.dirname(p)
        if parent == p:
            return None
        p = parent


def _as_user(pw, action):
    """Runs `action` with the effective ids of `pw` (file access in the user's own folders)."""
    if pw is None or pw.pw_uid == 0 or os.geteuid() != 0:
        return action()
    os.setegid(pw.pw_gid)
    os.seteuid(pw.pw_uid)
    try:
        return action()
    finally:
        os.seteuid(0)
        os.setegid(0)


DEMO_FILE_LIMIT = 1 << 20


def _read_demo(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    with os.fdopen(fd, "rb") as f:
        data = f.read(DEMO_FILE_LIMIT + 1)
    if len(data) > DEMO_FILE_LIMIT:
        raise Fail("%s is larger than %d bytes" % (path, DEMO_FILE_LIMIT))
    return data


def _bring_demo_in(args, state):
    """Copies the caller's demo file (read as the caller) into the root-owned state folder."""
    try:
        data = _as_user(args.as_user, lambda: _read_demo(args.demo_file))
    except (OSError, Fail) as e:
        say("demo file %s not used: %s" % (args.demo_file, e))
        data = None
    if data is not None:
        with open(os.path.join(state, "demo.json"), "wb", opener=lambda p, fl: os.open(p, fl, 0o600)) as f:
            f.write(data)


def _take_demo_out(args, state):
    """Writes the run's demo file back to the caller's (as the caller, mode 600)."""
    try:
        with open(os.path.join(state, "demo.json"), "rb") as f:
            data = f.read(DEMO_FILE_LIMIT + 1)
        json.loads(data)
    except (OSError, ValueError):
        return
    try:
        _as_user(args.as_user, lambda: atomic_write(args.demo_file, data, mode=0o600))
    except OSError as e:
        say("could not keep the demo users in %s: %s" % (args.demo_file, e))


def outer_main(argv):
    t0 = time.time()
    args = _parse(argv)
    if os.geteuid() != 0:
        return _reexec_with_sudo(argv)
    bad = _traversable(args.state_root)
    if bad is not None:
        say("state root %s is not traversable by the mail daemons (%s lacks o+x)" % (args.state_root, bad))
        return 2
    state = tempfile.mkdtemp(prefix="vostel-sandbox.", dir=args.state_root)
    os.chmod(state, 0o755)
    if args.demo_file:
        _bring_demo_in(args, state)

    stop_r, stop_w = os.pipe()
    inner = ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--mount", "--kill-child", "--",
             sys.executable, "-I", "-S", WITH_PROVIDER, "--_inside", state, "--_stop-fd", str(stop_r),
             "--_t0", repr(t0), "--seed", args.seed, "--bulk", str(args.bulk)]
    if args.keep:
        inner.append("--keep")
    if args.show_users:
        inner.append("--show-users")
    if args.demo_file:
        inner.append("--_demo")
    if args.as_user:
        inner += ["--as-user", str(args.as_user.pw_uid)]
    for e in args._env:
        inner += ["--_env", e]
    inner += ["--"] + args.cmd

    stopped = []

    def forward(signum, frame):
        stopped.append(signum)
        try:
            os.write(stop_w, b"s")
        except OSError:
            pass

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, forward)
    proc = subprocess.Popen(inner, pass_fds=(stop_r,))
    os.close(stop_r)
    while True:
        try:
            rc = proc.wait()
            break
        except InterruptedError:
            continue
    os.close(stop_w)
    if rc < 0:
        rc = 128 - rc
    if args.demo_file:
        _take_demo_out(args, state)
    # Stopped by a signal (Ctrl+C on the demo) counts as a clean end, like the command ending.
    if (rc == 0 or stopped) and not args.keep:
        shutil.rmtree(state, ignore_errors=True)
    else:
        say("state kept in %s" % state)
    return rc


# ---------------------------------------------------------------------------
# Inner part

class Fail(Exception):
    pass


def _lo_up():
    # Same as "ip link set lo up", without starting a process.
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


_libc = None


def _bind_ro(src, dst):
    """Read-only bind mount (mount --bind, then remount ro)."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
        _libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]
    MS_RDONLY, MS_REMOUNT, MS_BIND = 1, 32, 4096
    for flags in (MS_BIND, MS_BIND | MS_REMOUNT | MS_RDONLY):
        if _libc.mount(src.encode(), dst.encode(), None, flags, None) != 0:
            e = ctypes.get_errno()
            raise Fail("mount %s on %s failed: %s" % (src, dst, os.strerror(e)))


class Inner:
    def __init__(self, args):
        self.args = args
        self.L = Layout(args._inside)
        self.run_id = os.path.basename(self.L.root).split(".", 1)[-1]
        pw = args.as_user
        self.invoker = (pw.pw_uid, pw.pw_gid) if pw and pw.pw_uid != 0 else None
        self.daemons = {}      # name -> pid
        self.exited = {}       # pid -> wait status
        self.stop_requested = False
        # Set only once the namespace checks passed; nothing is ever signalled
        # or stopped before that.
        self.isolated = False

    # -- process bookkeeping (we are PID 1: every orphan ends up here)
    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self.exited[pid] = status

    def alive(self, pid):
        self.reap()
        return pid not in self.exited

    def spawn(self, name, argv, log, **kw):
        out = open(log, "ab")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                             start_new_session=True, **kw)
        out.close()
        # Reaping is ours (waitpid(-1)); keep Popen from waiting on its own.
        p.returncode = 0
        self.daemons[name] = p.pid
        return p.pid

    def on_signal(self, signum, frame):
        self.stop_requested = True

    # -- steps
    def check_namespace(self):
        if os.getpid() != 1:
            raise Fail("refusing to run: not PID 1 of a fresh PID namespace")
        if os.readlink("/proc/self") != "1":
            raise Fail("refusing to run: /proc is not this PID namespace's own")
        with open("/proc/net/dev") as f:
            names = [line.split(":", 1)[0].strip() for line in f.readlines()[2:]]
        if names != ["lo"]:
            raise Fail("refusing to run: network namespace has interfaces %s (only lo expected)"
                       % ", ".join(names))
        self.isolated = True

    def network_and_mounts(self):
        _lo_up()
        L = self.L
        os.makedirs(L.etc, mode=0o755, exist_ok=True)
        with open(L.hosts, "w") as f:
            f.write("127.0.0.1\tlocalhost %s %s\n::1\tlocalhost ip6-localhost %s %s\n"
                    % (WEBMAIL_HOST, MAIL_HOST, WEBMAIL_HOST, MAIL_HOST))
        os.chmod(L.hosts, 0o644)
        # The mount point itself is shared with the host (an empty folder);
        # the mounted content exists only in this mount namespace.
        os.makedirs(CA_MOUNT_DIR, mode=0o755, exist_ok=True)
        os.makedirs(L.public, mode=0o755, exist_ok=True)
        for src, dst in ((L.hosts, "/etc/hosts"), (L.public, CA_MOUNT_DIR)):
            _bind_ro(src, dst)

    def seed_users(self):
        acc = accounts_mod.Accounts(self.L, self.invoker)
        kept = self._demo_passwords()
        if self.args.seed == "demo":
            for email in demo_mail.DEMO_USERS:
                acc.add(email, kept.get(email))
        elif self.args.bulk:
            acc.add(demo_mail.ALICE)
        acc.save()
        return acc

    def _demo_passwords(self):
        """The passwords of an earlier demo run (--demo-file), where they are still valid."""
        if not self.args._demo:
            return {}
        try:
            with open(self.L.demo, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            return {}
        passwords = data.get("passwords") if isinstance(data, dict) else None
        kept = {}
        for email, password in (passwords.items() if isinstance(passwords, dict) else ()):
            try:
                kept[accounts_mod.check_email(email)] = accounts_mod.check_password(password)
            except accounts_mod.AccountError:
                pass
        return kept

    def start_daemons(self):
        L = self.L
        self.spawn("dovecot", ["dovecot", "-F", "-c", L.dovecot_conf], os.path.join(L.log, "dovecot.out"))
        self.spawn("postfix", ["postfix", "-c", L.postfix_etc, "start-fg"],
                   os.path.join(L.log, "postfix.out"))
        owner = ["--owner", "%d:%d" % self.invoker] if self.invoker else []
        if self.args._demo:
            owner.append("--keep-sign-ins")
        boot = "import sys; sys.path.insert(0, %r); from provider.admission import main; sys.exit(main())" \
            % SANDBOX_DIR
        self.spawn("admission", [sys.executable, "-I", "-S", "-c", boot, "--state", L.root] + owner,
                   os.path.join(L.log, "admission.out"), cwd=SANDBOX_DIR)

    def seed_mail(self):
        n = 0
        if self.args.seed == "demo":
            n += demo_mail.seed_demo(self.L)
        if self.args.bulk:
            n += demo_mail.seed_bulk(self.L, demo_mail.ALICE, self.args.bulk)
        return n

    def _probe(self, family, addr, port, tls_check):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect((addr, port))
                if tls_check is None:
                    return True
                ctx = ssl.create_default_context(cafile=self.L.ca)
                with ctx.wrap_socket(s, server_hostname=tls_check[0]) as t:
                    return tls_check[1](t)
        except (OSError, ssl.SSLError):
            return False

    def wait_ready(self, timeout=30.0):
        def greeting(prefix):
            return lambda t: t.recv(512).startswith(prefix)

        def handshake_done(t):
            # A finished TLS handshake shows the server is serving; sending a
            # request would only put the probe into the webmail's request log.
            return True

        pending = []
        for fam, addr in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            pending += [("imaps %s" % addr, "dovecot", fam, addr, IMAPS_PORT, (MAIL_HOST, greeting(b"* OK"))),
                        ("submissions %s" % addr, "postfix", fam, addr, SUBMISSIONS_PORT,
                         (MAIL_HOST, greeting(b"220 "))),
                        ("https %s" % addr, "admission", fam, addr, HTTPS_PORT, (WEBMAIL_HOST, handshake_done))]
        pending.append(("control", "admission", socket.AF_INET, "127.0.0.1", CONTROL_PORT, None))
        deadline = time.time() + timeout
        done = set()
        lock = threading.Lock()

        def probe(item):
            while time.time() < deadline and not self.stop_requested:
                if self._probe(item[2], item[3], item[4], item[5]):
                    with lock:
                        done.add(item[0])
                    self.trace("ready " + item[0], self.args._t0 or 0)
                    return
                time.sleep(0.01)

        threads = [threading.Thread(target=probe, args=(item,), daemon=True) for item in pending]
        for t in threads:
            t.start()
        while pending:
            with lock:
                pending = [p for p in pending if p[0] not in done]
            for name, pid in self.daemons.items():
                if not self.alive(pid):
                    raise Fail("%s exited during start-up; see %s" % (name, self.L.log))
            if self.stop_requested:
                raise Fail("stopped during start-up")
            if time.time() > deadline:
                raise Fail("not answering after %.0f s: %s; see %s"
                           % (timeout, ", ".join(p[0] for p in pending), self.L.log))
            if pending:
                time.sleep(0.01)

    def env_for_cmd(self):
        L = self.L
        env = {k: v for k, v in os.environ.items() if not k.startswith("SUDO_")}
        for e in self.args._env:   # what the caller had before sudo reset it
            k, _, v = e.partition("=")
            if k in USER_ENV:
                env[k] = v
        key = L.key
        cn_only_key = L.cn_only_key
        refused_tls = L.refused_tls
        if self.invoker:
            pw = self.args.as_user
            env.update(HOME=pw.pw_dir, USER=pw.pw_name, LOGNAME=pw.pw_name)
            # The daemons keep their root-only key; the command gets its own copy.
            key = os.path.join(L.tls, "peer.key")
            shutil.copyfile(L.key, key)
            os.chown(key, *self.invoker)
            os.chmod(key, 0o600)
            cn_only_key = os.path.join(L.tls, "peer-cn-only.key")
            shutil.copyfile(L.cn_only_key, cn_only_key)
            os.chown(cn_only_key, *self.invoker)
            os.chmod(cn_only_key, 0o600)
            # The refused certificates and keys, readable by the command's user.
            refused_tls = os.path.join(L.tls, "peer-refused")
            shutil.rmtree(refused_tls, ignore_errors=True)
            shutil.copytree(L.refused_tls, refused_tls)
            for root, dirs, files in os.walk(refused_tls):
                for f in dirs + files:
                    os.chown(os.path.join(root, f), *self.invoker)
            os.chown(refused_tls, *self.invoker)
        env.update({
            "VOSTEL_SANDBOX_DIR": L.root,
            "VOSTEL_SANDBOX_CA": CA_MOUNT_PATH,
            "VOSTEL_SANDBOX_CERT": L.cert,
            "VOSTEL_SANDBOX_KEY": key,
            "VOSTEL_SANDBOX_CN_ONLY_CERT": L.cn_only_cert,
            "VOSTEL_SANDBOX_CN_ONLY_KEY": cn_only_key,
            "VOSTEL_SANDBOX_REFUSED_TLS": refused_tls,
            "VOSTEL_SANDBOX_USERS": L.users,
            "VOSTEL_SANDBOX_CONTROL": "http://127.0.0.1:%d" % CONTROL_PORT,
        })
        return env

    def run_cmd(self, env):
        kw = {}
        if self.invoker:
            uid, gid = self.invoker
            kw = dict(user=uid, group=gid,
                      extra_groups=os.getgrouplist(self.args.as_user.pw_name, gid))
        try:
            p = subprocess.Popen(self.args.cmd, env=env, **kw)
        except OSError as e:
            say("cannot start %s: %s" % (self.args.cmd[0], e))
            return 127
        p.returncode = 0
        pid = p.pid
        stop_fd = self.args.stop_fd
        term_sent = kill_at = None
        while True:
            self.reap()
            if pid in self.exited:
                break
            if self.stop_requested and term_sent is None:
                say("stop requested; ending the command")
                os.kill(pid, signal.SIGTERM)
                term_sent = time.time()
                kill_at = term_sent + 5
            if kill_at is not None and time.time() > kill_at:
                os.kill(pid, signal.SIGKILL)
                kill_at = None
            if stop_fd is not None and not self.stop_requested:
                r, _, _ = select.select([stop_fd], [], [], 0.05)
                if r:
                    os.read(stop_fd, 64)   # a byte or EOF: either way, stop
                    self.stop_requested = True
            else:
                time.sleep(0.05)
        status = self.exited[pid]
        if os.WIFSIGNALED(status):
            return 128 + os.WTERMSIG(status)
        return os.WEXITSTATUS(status)

    def stop_all(self):
        order = ["admission", "postfix", "dovecot"]
        pids = {}
        for name in order:
            pid = self.daemons.get(name)
            if pid is None or not self.alive(pid):
                continue
            if name == "postfix":
                mpid = self._postfix_master()
                if mpid and self.alive_in_ns(mpid):
                    os.kill(mpid, signal.SIGTERM)
            os.kill(pid, signal.SIGTERM)
            pids[name] = pid
        deadline = time.time() + 10
        while pids and time.time() < deadline:
            for name, pid in list(pids.items()):
                if not self.alive(pid):
                    del pids[name]
            time.sleep(0.02)
        for name, pid in pids.items():
            say("%s did not stop in time; killing it" % name)
            os.kill(pid, signal.SIGKILL)
        self._end_leftovers()

    def _postfix_master(self):
        try:
            with open(os.path.join(self.L.postfix_queue, "pid", "master.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def alive_in_ns(self, pid):
        self.reap()
        return os.path.exists("/proc/%d" % pid) and pid not in self.exited

    def _others(self):
        out = []
        for d in os.listdir("/proc"):
            if d.isdigit() and int(d) != 1:
                try:
                    with open("/proc/%s/stat" % d) as f:
                        if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                            continue
                except (OSError, IndexError):
                    continue
                out.append(int(d))
        return out

    def _end_leftovers(self):
        # Whatever the command or the daemons left behind: every process in
        # this PID namespace was started by this run. Outside such a
        # namespace this must never run.
        if not self.isolated or os.getpid() != 1 or os.readlink("/proc/self") != "1":
            return
        self.reap()
        left = self._others()
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.time() + 3
        while time.time() < deadline:
            self.reap()
            left = self._others()
            if not left:
                return
            time.sleep(0.02)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.reap()

    def trace(self, what, t0):
        if os.environ.get("VOSTEL_SANDBOX_TRACE"):
            say("%-14s %.3f s" % (what, time.time() - t0))

    def banner(self, acc, took, nmail):
        L = self.L
        say("provider up in %.2f s (state %s, %d messages seeded)" % (took, L.root, nmail))
        say("webmail https://%s/vo/inbox/  imaps %s:%d  submissions %s:%d  control http://127.0.0.1:%d"
            % (WEBMAIL_HOST, MAIL_HOST, IMAPS_PORT, MAIL_HOST, SUBMISSIONS_PORT, CONTROL_PORT))
        if self.args.show_users:
            for a in acc.all():
                say("  user %-22s password %s" % (a["email"], a["password"]))
        else:
            say("%d users with passwords in %s (--show-users prints them)" % (len(acc.all()), L.users))

    def main(self):
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, self.on_signal)
        t0 = self.args._t0 or time.time()
        rc = 1
        try:
            self.check_namespace()
            self.network_and_mounts()
            self.trace("namespace", t0)
            certs.make_certs(self.L, self.run_id)
            self.trace("certs", t0)
            configs.write_configs(self.L, self.run_id)
            acc = self.seed_users()
            self.trace("configs+users", t0)
            self.start_daemons()
            self.trace("spawned", t0)
            nmail = self.seed_mail()
            self.trace("mail", t0)
            self.wait_ready()
            took = time.time() - t0
            with open(os.path.join(self.L.root, "startup.json"), "w") as f:
                json.dump({"seconds": round(took, 3)}, f)
            self.banner(acc, took, nmail)
            rc = self.run_cmd(self.env_for_cmd())
        except Fail as e:
            say(str(e))
            rc = 125
        except Exception as e:
            say("start-up failed: %s: %s" % (type(e).__name__, e))
            rc = 125
        finally:
            if self.isolated:
                t = time.time()
                self.stop_all()
                say("stopped in %.2f s; exit status %d" % (time.time() - t, rc))
        return rc


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = _parse(argv)
    if args._inside:
        return Inner(args).main()
    return outer_main(argv)
