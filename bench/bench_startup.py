#!/usr/bin/env python3
"""Start-up cost of the launcher, from its start to the first dialog.

Runs the whole stack on loopback (Vault fixture, Git fixture over TLS, the
sample repository) and measures, over several runs, for a first clone and for
an update of an existing working copy, with the launcher on a pseudo-terminal
of its own (its controlling terminal) until the first dialog is drawn:

  - its wall time to the first dialog, next to the same Git operation run
    directly with the same credentials (the reference), and their ratio;
  - its own CPU time in that window (its threads, not its children), in
    nanoseconds from /proc/PID/task/*/schedstat;
  - its peak resident memory (VmHWM) at that point.

Usage: bench_startup.py [BUILD_DIR] [--runs N]
"""

import argparse
import fcntl
import os
import pty
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from fixtures.launcher import take_controlling_terminal  # noqa: E402
from fixtures.stack import Stack  # noqa: E402

# The launcher's own work (settings, Vault, checks) may add at most this much
# to the bare Git operation it wraps.
MAX_RATIO = 1.5
DIALOG_TITLE = b"Inventory Selection"
CURSOR_QUERY = b"\033[6n"
QUIET_SECONDS = 0.1  # no output for this long: the dialog is drawn and waits for a key
TIMEOUT = 120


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


def launcher_until_dialog(launcher, stack, env):
    """(wall seconds, own CPU ns, peak RSS MB) of one run to its first dialog."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    env = dict(env, TERM="xterm")
    proc = None
    try:
        start = time.perf_counter()
        proc = subprocess.Popen([launcher], cwd=stack.run_dir, env=env, stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True, preexec_fn=take_controlling_terminal)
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
                raise RuntimeError("launcher ended before the first dialog: %r" % seen[-500:])
            seen += data
            if CURSOR_QUERY in data:
                os.write(master, b"\033[1;1R")
            if wall is None and DIALOG_TITLE in seen:
                wall = time.perf_counter() - start
        return wall, own_cpu_ns(proc.pid), peak_rss_mb(proc.pid)
    finally:
        if proc is not None:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if slave >= 0:
            os.close(slave)
        os.close(master)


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
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    launcher = os.path.join(os.path.abspath(args.build_dir), "playbook-launcher")
    if not os.path.exists(launcher):
        print(f"{launcher} is missing: build the project first", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="bench-startup-")
    try:
        with Stack(work) as stack:
            env = stack.launcher_env()
            genv = git_env(stack, env)
            reference = os.path.join(work, "reference")
            rows = {"clone": ([], [], [], []), "update": ([], [], [], [])}
            for _ in range(args.runs):
                shutil.rmtree(stack.clone_dir, ignore_errors=True)
                for case in ("clone", "update"):
                    wall, cpu, rss = launcher_until_dialog(launcher, stack, env)
                    rows[case][0].append(wall)
                    rows[case][2].append(cpu)
                    rows[case][3].append(rss)
                shutil.rmtree(reference, ignore_errors=True)
                seconds, done = timed(["git", "clone", "-q", "--branch=main", "--", stack.repo_url, reference], env=genv)
                if done.returncode != 0:
                    raise RuntimeError("reference clone failed: " + done.stderr.strip())
                rows["clone"][1].append(seconds)
                seconds, done = timed(["git", "-C", reference, "pull", "-q", "origin"], env=genv)
                if done.returncode != 0:
                    raise RuntimeError("reference pull failed: " + done.stderr.strip())
                rows["update"][1].append(seconds)

            worst = 0.0
            print(f"{'case':8} {'to dialog':>10} {'bare git':>10} {'ratio':>7} {'own CPU':>10} {'peak RSS':>9}"
                  f"   (medians of {args.runs})")
            for case, (ours, ref, cpu, rss) in rows.items():
                ratio = statistics.median(ours) / statistics.median(ref)
                worst = max(worst, ratio)
                print(f"{case:8} {statistics.median(ours) * 1000:7.0f} ms {statistics.median(ref) * 1000:7.0f} ms"
                      f" {ratio:6.2f}x {statistics.median(cpu) / 1e6:7.1f} ms {max(rss):6.1f} MB")
            if worst > MAX_RATIO:
                print(f"target missed: the launcher takes {worst:.2f}x its bare Git work (at most {MAX_RATIO}x)",
                      file=sys.stderr)
                return 1
            return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
