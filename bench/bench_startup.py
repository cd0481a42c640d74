#!/usr/bin/env python3
"""Start-up cost of the launcher, from its start to the first dialog.

Runs the whole stack on loopback (Vault fixture, Git fixture over TLS, the
sample repository) and measures, over several runs, for a first clone and for
an update of an existing working copy:

  - the launcher's wall time up to the point where it would draw the first
    dialog (it runs without a controlling terminal, so it stops right there
    with its "no terminal" diagnostic), next to the same Git operation run
    directly with the same credentials: the reference;
  - the launcher's own CPU time and peak memory while the first dialog is up
    (read from /proc in a real terminal under tmux).

Usage: bench_startup.py [BUILD_DIR] [--runs N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from fixtures.stack import Stack  # noqa: E402
from fixtures.launcher import LauncherPane  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# The launcher's own work (settings, Vault, checks) may add at most this much
# to the bare Git operation it wraps.
MAX_RATIO = 1.5


def timed(argv, **kwargs):
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=120, **kwargs)
    return time.perf_counter() - start, done


def launcher_until_dialog(launcher, stack, env):
    seconds, done = timed([launcher], cwd=stack.run_dir, env=env, stdin=subprocess.DEVNULL,
                          start_new_session=True)  # no controlling terminal
    if "no terminal" not in done.stderr:
        raise RuntimeError("launcher did not reach the first dialog: " + done.stderr.strip())
    return seconds


def git_env(stack, env):
    env = dict(env)
    env.update({
        "GIT_SSL_CAINFO": stack.git.ca_cert, "GIT_TERMINAL_PROMPT": "0", "BENCH_TOKEN": stack.gitlab_token,
        "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "credential.helper",
        "GIT_CONFIG_VALUE_0": '!f() { echo username=oauth2; echo "password=$BENCH_TOKEN"; }; f',
    })
    return env


def own_usage_at_first_dialog(launcher, stack, env):
    """(CPU seconds, VmHWM in MB) of the launcher itself with the first dialog up."""
    pane = LauncherPane(stack.run_dir, env, launcher=launcher)
    try:
        pid = pane.pid()
        pane.wait_for_screen("Inventory Selection", timeout=60)
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime, this process only
        with open("/proc/%d/status" % pid) as f:
            hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024
        return cpu, hwm
    finally:
        pane.close()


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
            rows = {"clone": ([], []), "update": ([], [])}
            for _ in range(args.runs):
                shutil.rmtree(stack.clone_dir, ignore_errors=True)
                rows["clone"][0].append(launcher_until_dialog(launcher, stack, env))
                rows["update"][0].append(launcher_until_dialog(launcher, stack, env))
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
            print(f"{'case':8} {'launcher to dialog':>19} {'bare git':>10} {'ratio':>7}   (medians of {args.runs})")
            for case, (ours, ref) in rows.items():
                ratio = statistics.median(ours) / statistics.median(ref)
                worst = max(worst, ratio)
                print(f"{case:8} {statistics.median(ours) * 1000:16.0f} ms {statistics.median(ref) * 1000:7.0f} ms"
                      f" {ratio:6.2f}x")
            cpu, hwm = own_usage_at_first_dialog(launcher, stack, env)
            print(f"launcher's own CPU to the first dialog (update): {cpu * 1000:.0f} ms; peak memory {hwm:.1f} MB")
            if worst > MAX_RATIO:
                print(f"target missed: the launcher takes {worst:.2f}x its bare Git work (at most {MAX_RATIO}x)",
                      file=sys.stderr)
                return 1
            return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
