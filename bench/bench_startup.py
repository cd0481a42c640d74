#!/usr/bin/env python3
"""Start-up cost of the launcher, from its start to the first dialog.

Runs the whole stack on loopback (Vault fixture, Git fixture over TLS, the
sample repository) and measures, over several runs, for a first clone and for
an update of an existing working copy, with the launcher on a pseudo-terminal
of its own (its controlling terminal) until the first dialog is drawn:

  - its wall time to the first dialog, next to the same Git operation run
    directly with the same credentials (the reference), and their ratio;
  - its own CPU time in that window (its threads, not its children), from
    /proc/PID/task/*/schedstat, against at most MAX_ABOVE_FLOOR_MS above the
    libcurl floor measured in the same run (below);
  - its peak resident memory (VmHWM) at that point.

Measured the same way in the same run, for scale: a bare session start that
only prints the title, and the libcurl floor (bench_tls_floor: libcurl and its
libraries loaded, one HTTPS request to Vault), the least any libcurl program
spends before it could draw the dialog; "above floor" is the launcher's own
CPU less that floor.

With --rtt-ms MS, the launcher, the reference Git and the libcurl floor
reach both servers through a relay on loopback (Relay, below) that delays each
direction by half of MS: the start-up over a long network path, where every
round trip counts.

With --vault-front http2, Vault sits behind an HTTP/2 front (nginx), as a
real Vault's server offers HTTP/2 over TLS, and the reference is the whole
work done directly: one curl making the three Vault requests one after
another on one connection, then the Git operation. The launcher must then
take at most MAX_RATIO_DIRECT of that over a round trip (--rtt-ms), as its
three requests go at once.

Usage: bench_startup.py [BUILD_DIR] [--runs N] [--rtt-ms MS] [--vault-front http2]
"""

import argparse
import collections
import contextlib
import fcntl
import os
import pty
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from fixtures.stack import Stack  # noqa: E402

# The launcher's own work (settings, Vault, checks) may add at most this much
# to the bare Git operation it wraps.
MAX_RATIO = 1.5
# Against the whole work done directly, Vault's requests one after another:
# the two round trips the launcher saves give about 0.83.
MAX_RATIO_DIRECT = 0.88
# Own CPU from the start to the first dialog, the launcher's children left
# out, above what a bare libcurl program making the same first Vault request
# spends on the same machine in the same run; and the peak resident memory
# there. Both on loopback: behind the relay, the waits cost wake-ups of
# their own that say nothing of the launcher's work.
MAX_ABOVE_FLOOR_MS = 3
MAX_PEAK_MB = 16
DIALOG_TITLE = b"Inventory Selection"
CURSOR_QUERY = b"\033[6n"
QUIET_SECONDS = 0.1  # no output for this long: the dialog is drawn and waits for a key
TIMEOUT = 120


class Relay:
    """A TCP relay on 127.0.0.1 in front of `upstream` (host, port) that
    delays each direction by half of `rtt` seconds, bytes kept in order and
    flowing at loopback speed: the latency of a long path, not its bandwidth.
    The TCP handshake's round trip, which the kernel answers on loopback at
    once, is charged by holding the client's first bytes one round trip more.

        with Relay(("127.0.0.1", port), 0.05) as relay:
            relay.port
    """

    def __init__(self, upstream, rtt):
        self.upstream = upstream
        self.delay = rtt / 2
        self.rtt = rtt
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stopping = threading.Event()
        self._threads = []
        self._sockets = []
        self._lock = threading.Lock()

    def __enter__(self):
        self._spawn(self._accept_loop)
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        with self._lock:
            for sock in self._sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in list(self._threads):
            thread.join(timeout=5)
        with self._lock:
            for sock in self._sockets:
                sock.close()
        self._listener.close()

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        with self._lock:
            self._threads = [t for t in self._threads if t.is_alive()] + [thread]
        thread.start()

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            accepted = time.monotonic()
            try:
                server = socket.create_connection(self.upstream, timeout=10)
            except OSError:
                client.close()
                continue
            for sock in (client, server):
                sock.settimeout(None)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._sockets += [client, server]
            connection = _Connection(client, server)
            for source, target, not_before in ((client, server, accepted + self.rtt), (server, client, accepted)):
                self._spawn(self._read, connection, source, not_before)
                self._spawn(self._write, connection, target)

    def _read(self, connection, source, not_before):
        """Bytes read from `source` are due `delay` seconds later, and never
        before `not_before` + `delay`; its end of file follows them."""
        queue = connection.queues[source]
        try:
            while True:
                try:
                    data = source.recv(65536)
                except OSError:
                    data = b""
                with connection.ready:
                    queue.append((max(time.monotonic(), not_before) + self.delay, data))
                    connection.ready.notify_all()
                if not data:
                    return
        finally:
            connection.done(self)

    def _write(self, connection, target):
        queue = connection.queues[connection.other(target)]
        try:
            while True:
                with connection.ready:
                    while not queue:
                        connection.ready.wait()
                    due, data = queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    if not data:
                        target.shutdown(socket.SHUT_WR)
                        return
                    target.sendall(data)
                except OSError:
                    connection.shutdown()  # the readers stop too
                    return
        finally:
            connection.done(self)

    def _forget(self, sockets):
        with self._lock:
            for sock in sockets:
                self._sockets.remove(sock)
                sock.close()


class _Connection:
    """One relayed connection: a queue for each direction, closed once its
    four threads (a reader and a writer each way) have ended."""

    def __init__(self, client, server):
        self.sockets = (client, server)
        self.queues = {client: collections.deque(), server: collections.deque()}
        self.ready = threading.Condition()
        self._running = 4

    def other(self, sock):
        return self.sockets[1] if sock is self.sockets[0] else self.sockets[0]

    def shutdown(self):
        for sock in self.sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def done(self, relay):
        with self.ready:
            self._running -= 1
            last = self._running == 0
        if last:
            relay._forget(self.sockets)


def relayed(address, relay):
    """`address` (scheme://host:port/...) with the relay's port in place of its own."""
    parts = urllib.parse.urlsplit(address)
    return urllib.parse.urlunsplit(parts._replace(netloc="%s:%d" % (parts.hostname, relay.port)))


def upstream_of(address):
    parts = urllib.parse.urlsplit(address)
    return parts.hostname, parts.port


def point_dotenv_at(run_dir, settings):
    """Rewrites the run directory's .env lines NAME=... for the names in
    `settings` (its mode and owner stay)."""
    path = os.path.join(run_dir, ".env")
    with open(path) as f:
        lines = f.read().splitlines()
    lines = [next((f"{name}={value}" for name, value in settings.items() if line.startswith(name + "=")), line)
             for line in lines]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def timed(argv, **kwargs):
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=TIMEOUT, **kwargs)
    return time.perf_counter() - start, done


def own_cpu_ns(pid):
    """CPU time of every thread of `pid`, its children left out."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            total += int(f.read().split()[0])
    return total


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def until_dialog(argv, env):
    """(wall seconds, own CPU ns, peak RSS MB) of one start of `argv` (a
    bench_session_exec command) on a terminal of its own, until the first
    dialog's title has been drawn and the terminal has gone quiet.

    posix_spawn (glibc's shares this process's memory until the exec) keeps
    the harness out of the figures: a fork of this Python process would be
    copied and torn down again at the exec, and that work would be counted
    against the program measured."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    env = dict(env, TERM="xterm")
    pid = None
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env, setsid=True,
                             setsigdef=(signal.SIGPIPE, signal.SIGXFSZ),  # Python ignores these
                             file_actions=[(os.POSIX_SPAWN_DUP2, slave, fd) for fd in (0, 1, 2)])
        os.close(slave)
        slave = -1
        seen = b""
        wall = None
        deadline = time.monotonic() + TIMEOUT
        while True:
            wait = QUIET_SECONDS if wall is not None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([master], [], [], wait)
            if not ready:
                if wall is not None:
                    break
                raise RuntimeError("no dialog within %d s: %r" % (TIMEOUT, seen[-500:]))
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            if not data:
                raise RuntimeError("%s ended before the first dialog: %r" % (argv[-1], seen[-500:]))
            seen += data
            if CURSOR_QUERY in data:
                os.write(master, b"\033[1;1R")
            if wall is None and DIALOG_TITLE in seen:
                wall = time.perf_counter() - start
        return wall, own_cpu_ns(pid), peak_rss_mb(pid)
    finally:
        if pid is not None:
            end_process(pid)
        if slave >= 0:
            os.close(slave)
        os.close(master)


def end_process(pid):
    """SIGTERM, then SIGKILL after 10 s; reaped either way."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


def vault_directly(stack, vault_address):
    """Seconds for one curl to make the launcher's three Vault requests one
    after another on one connection (the token in a header file, not argv)."""
    header = os.path.join(stack.workdir, "bench-vault-headers")
    fd = os.open(header, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("X-Vault-Token: %s\nX-Vault-Request: true\n" % stack.vault_token)
    paths = ("/v1/auth/token/lookup-self", "/v1/secret/data/gitlab", "/v1/secret/data/ansible/vault")
    argv = ["curl", "-sS", "--fail", "--http2", "--cacert", stack.vault.ca_cert, "-H", "@" + header]
    for path in paths:
        argv += ["-o", "/dev/null", vault_address + path]
    seconds, done = timed(argv)
    if done.returncode != 0:
        raise RuntimeError("reference Vault requests failed: " + done.stderr.strip())
    return seconds


def git_env(stack, env):
    env = dict(env)
    env.update({
        "GIT_SSL_CAINFO": stack.git.ca_cert, "GIT_TERMINAL_PROMPT": "0", "BENCH_TOKEN": stack.gitlab_token,
        "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "credential.helper",
        "GIT_CONFIG_VALUE_0": '!f() { echo username=oauth2; echo "password=$BENCH_TOKEN"; }; f',
    })
    return env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--rtt-ms", type=float, default=0,
                        help="round trip of the path to both servers, through a delaying relay (default: none)")
    parser.add_argument("--vault-front", choices=("http2",),
                        help="Vault behind an HTTP/2 front; the reference makes the Vault requests too")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    launcher, session_exec, tls_floor = (os.path.join(build, name) for name in
                                         ("playbook-launcher", "bench_session_exec", "bench_tls_floor"))
    for program in (launcher, session_exec, tls_floor):
        if not os.path.exists(program):
            print(f"{program} is missing: build the project first", file=sys.stderr)
            return 1

    work = tempfile.mkdtemp(prefix="bench-startup-")
    try:
        with Stack(work, vault_front=args.vault_front) as stack, contextlib.ExitStack() as relays:
            vault_address, repo_url = stack.vault.address, stack.repo_url
            if args.rtt_ms > 0:
                rtt = args.rtt_ms / 1000
                vault_address = relayed(vault_address, relays.enter_context(Relay(upstream_of(vault_address), rtt)))
                repo_url = relayed(repo_url, relays.enter_context(Relay(upstream_of(repo_url), rtt)))
                point_dotenv_at(stack.run_dir, {"VAULT_ADDR": vault_address, "GITLAB_URL": repo_url})
                print(f"both servers behind a relay: {args.rtt_ms:g} ms of round trip", flush=True)
            env = stack.launcher_env()
            genv = git_env(stack, env)
            floor_env = dict(env, VAULT_ADDR=vault_address, VAULT_TOKEN=stack.vault_token)
            reference = os.path.join(work, "reference")
            rows = {"clone": ([], [], [], []), "update": ([], [], [], [])}
            idle_cpu, floor_cpu = [], []
            for _ in range(args.runs):
                shutil.rmtree(stack.clone_dir, ignore_errors=True)
                for case in ("clone", "update"):
                    wall, cpu, rss = until_dialog([session_exec, stack.run_dir, launcher], env)
                    rows[case][0].append(wall)
                    rows[case][2].append(cpu)
                    rows[case][3].append(rss)
                idle_cpu.append(until_dialog([session_exec, "--idle"], env)[1])
                floor_cpu.append(until_dialog([session_exec, stack.run_dir, tls_floor], floor_env)[1])
                shutil.rmtree(reference, ignore_errors=True)
                vault_seconds = vault_directly(stack, vault_address) if args.vault_front else 0.0
                seconds, done = timed(["git", "clone", "-q", "--branch=main", "--", repo_url, reference], env=genv)
                if done.returncode != 0:
                    raise RuntimeError("reference clone failed: " + done.stderr.strip())
                rows["clone"][1].append(vault_seconds + seconds)
                vault_seconds = vault_directly(stack, vault_address) if args.vault_front else 0.0
                seconds, done = timed(["git", "-C", reference, "checkout", "-q", "main"], env=genv)
                if done.returncode != 0:
                    raise RuntimeError("reference checkout failed: " + done.stderr.strip())
                pull_seconds, done = timed(["git", "-C", reference, "pull", "-q", "origin"], env=genv)
                if done.returncode != 0:
                    raise RuntimeError("reference pull failed: " + done.stderr.strip())
                rows["update"][1].append(vault_seconds + seconds + pull_seconds)

            floor_ms = statistics.median(floor_cpu) / 1e6
            worst_ratio = worst_cpu = worst_rss = 0.0
            reference_name = "directly" if args.vault_front else "bare git"
            # The round trips saved show only where round trips cost something.
            max_ratio = MAX_RATIO_DIRECT if args.vault_front and args.rtt_ms > 0 else MAX_RATIO
            print(f"{'case':8} {'to dialog':>10} {reference_name:>10} {'ratio':>7} {'own CPU':>10} {'above floor':>12}"
                  f" {'peak RSS':>9}   (medians of {args.runs})")
            for case, (ours, ref, cpu, rss) in rows.items():
                ratio = statistics.median(ours) / statistics.median(ref)
                cpu_ms = statistics.median(cpu) / 1e6
                worst_ratio = max(worst_ratio, ratio)
                worst_cpu = max(worst_cpu, cpu_ms)
                worst_rss = max(worst_rss, max(rss))
                print(f"{case:8} {statistics.median(ours) * 1000:7.0f} ms {statistics.median(ref) * 1000:7.0f} ms"
                      f" {ratio:6.2f}x {cpu_ms:7.1f} ms {cpu_ms - floor_ms:9.1f} ms {max(rss):6.1f} MB")
            print(f"own CPU of a bare session start (bench_session_exec --idle): "
                  f"{statistics.median(idle_cpu) / 1e6:.1f} ms")
            print(f"own CPU of the libcurl floor (bench_tls_floor: libcurl loaded, one HTTPS request to Vault): "
                  f"{floor_ms:.1f} ms", flush=True)
            missed = False
            if worst_ratio > max_ratio:
                print(f"target missed: the launcher takes {worst_ratio:.2f}x the work done {reference_name}"
                      f" (at most {max_ratio}x)",
                      file=sys.stderr)
                missed = True
            loopback = args.rtt_ms <= 0
            if loopback and worst_cpu - floor_ms > MAX_ABOVE_FLOOR_MS:
                print(f"target missed: {worst_cpu:.1f} ms of own CPU to the first dialog, {worst_cpu - floor_ms:.1f} ms"
                      f" above the libcurl floor of {floor_ms:.1f} ms (at most {MAX_ABOVE_FLOOR_MS} ms above it)",
                      file=sys.stderr)
                missed = True
            if loopback and worst_rss > MAX_PEAK_MB:
                print(f"target missed: a peak of {worst_rss:.1f} MB resident (at most {MAX_PEAK_MB} MB)", file=sys.stderr)
                missed = True
            return 1 if missed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
