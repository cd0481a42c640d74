#!/usr/bin/env python3
"""From Ok on the role dialog to the host-limit dialog on screen, with a
100,000-host hosts_roles.yml, against `ansible -i FILE all --list-hosts` on the
same file, both printing to a terminal (a pty drained here), in the same run.

The launcher runs the whole stack on loopback (Vault fixture, Git fixture over
TLS, the sample repository with the large inventory), on a pseudo-terminal of
its own: Tab and Enter answer the inventory dialog, Tab moves to the role
dialog's Ok once it is drawn and quiet, and after DWELL_SECONDS there (an
operator reading the roles) the clock runs from the Enter that presses Ok
until the limit dialog's title has been drawn and the terminal has gone quiet.
The listing was read while the first two dialogs were up; what is left is
printing the names and drawing the dialog. Fails unless that is at
least TARGET_RATIO times faster than Ansible's listing.

The pane's own printing is the reference: `cat` of the same names (escaped
as the launcher prints them) into a pseudo-terminal of the same size, timed
the same way, in the same run. Both are taken less the same time with one
host, so what is compared is the work per name; the launcher must take at
most MAX_OVER_CAT of the reference.

Then a few limits on the same file: `list-hosts --limit LIMIT FILE` (the
inventory library's command, reading the file and checking the limit) against
Ansible's `ansible -i FILE all --list-hosts --limit LIMIT`, each a whole
process printing to a pty, timed the same way: fails unless each is at least
CHECK_RATIO times faster. The check alone (list-hosts --limit-time, the file
read before) is printed beside it.

Usage: bench_limit_dialog.py [BUILD_DIR] [--runs N] [--hosts N]
"""

import argparse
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
import time
import fcntl
import termios

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)
from fixtures.stack import Stack  # noqa: E402
from bench_inventory import ansible_hosts, generate, run_on_pty  # noqa: E402
from bench_startup import CURSOR_QUERY, QUIET_SECONDS, end_process  # noqa: E402

TARGET_RATIO = 150.0
MAX_OVER_CAT = 1.10
TIMEOUT = 120
# An operator's time on the role dialog before pressing Ok: a second to read
# the roles, shorter than anyone takes to tick them.
DWELL_SECONDS = 1.0
LIMIT_TITLE = b"Inventory Limit"
# A limit that keeps most hosts prints them all: the listing's own target (bench_inventory.py).
CHECK_RATIO = 100.0
# Groups, globs over every name, names of hosts, exclusions.
CHECK_LIMITS = ["webservers,&*eu*,!web-0000*", "[a-d]*-0001?.*", "db-00042.us-east.example.com,app-00007.eu-west.example.com",
                "all,!canary,!debian12"]


class Terminal:
    """A program on a pty of its own (the launcher, through bench_session_exec,
    which makes the pty its controlling terminal; or the reference's cat);
    reads what it draws."""

    def __init__(self, argv, env):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        self.pid = os.posix_spawn(argv[0], argv, dict(env, TERM="xterm"), setsid=True,
                                  setsigdef=(signal.SIGPIPE, signal.SIGXFSZ),
                                  file_actions=[(os.POSIX_SPAWN_DUP2, slave, fd) for fd in (0, 1, 2)]
                                  + [(os.POSIX_SPAWN_CLOSE, self.master)])
        os.close(slave)

    def until(self, text):
        """Reads until `text` has been drawn and the terminal has gone quiet; the time `text` appeared.
        Only the end of what was drawn is kept, so draining megabytes of names costs
        this harness no more than a terminal."""
        tail = b""
        appeared = None
        deadline = time.monotonic() + TIMEOUT
        while True:
            wait = QUIET_SECONDS if appeared is not None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self.master], [], [], wait)
            if not ready:
                if appeared is not None:
                    return appeared
                raise RuntimeError("no %r within %d s: %r" % (text, TIMEOUT, tail[-400:]))
            try:
                data = os.read(self.master, 1 << 16)
            except OSError:  # EIO: the program closed its end
                data = b""
            if not data:
                if appeared is not None:
                    return appeared
                raise RuntimeError("the program ended: %r" % tail[-400:])
            if CURSOR_QUERY in data:
                os.write(self.master, b"\033[1;1R")
            tail = tail[-len(text):] + data
            if appeared is None and text in tail:
                appeared = time.perf_counter()

    def keys(self, data):
        os.write(self.master, data)

    def close(self):
        end_process(self.pid)
        os.close(self.master)


def cat_on_pty(path):
    """Seconds from starting `cat path` on a pty of the launcher's size until the
    title that ends the file has been read, by the same reader that times the
    launcher (its work per chunk read is the harness's, and counts for both)."""
    start = time.perf_counter()
    t = Terminal(["/bin/cat", path], dict(os.environ))
    try:
        return t.until(LIMIT_TITLE) - start
    finally:
        t.close()


def ok_to_limit_dialog(session_exec, launcher, stack, runs):
    """Median seconds from the role dialog's Ok to the limit dialog drawn."""
    env = stack.launcher_env()
    times = []
    for _ in range(runs):
        # bench_session_exec starts the launcher in the run directory.
        t = Terminal([session_exec, stack.run_dir, launcher], env)
        try:
            t.until(b"Inventory Selection")
            t.keys(b"\t\r")
            t.until(b"Role Selection")
            t.keys(b"\t")
            t.until(b"Ok  >")  # the button, highlighted
            time.sleep(DWELL_SECONDS)
            start = time.perf_counter()
            t.keys(b"\r")
            times.append(t.until(LIMIT_TITLE) - start)
        finally:
            t.close()
    return statistics.median(times)


def names_file(names, work, tag):
    """`names` one a line in a file, as the launcher prints them, then the
    limit dialog's title, whose arrival ends the timing as it does for the launcher."""
    path = os.path.join(work, "names-%s.txt" % tag)
    with open(path, "w") as f:
        f.write("".join(name + "\n" for name in names) + LIMIT_TITLE.decode() + "\n")
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--hosts", type=int, default=100000)
    args = parser.parse_args()
    launcher = os.path.join(os.path.abspath(args.build_dir), "playbook-launcher")
    session_exec = os.path.join(os.path.abspath(args.build_dir), "bench_session_exec")
    list_hosts = os.path.join(os.path.abspath(args.build_dir), "list-hosts")
    ansible = shutil.which("ansible")
    if not all(os.access(p, os.X_OK) for p in (launcher, session_exec, list_hosts)) or not ansible:
        print("needs the launcher (build it first) and ansible", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="bench-limit-dialog-")
    try:
        inventory = os.path.join(work, "hosts_roles.yml")
        count = generate(inventory, args.hosts)
        with open(inventory) as f:
            text = f.read()
        one_text = "all:\n  hosts:\n    web-00001.example.com:\n"
        with Stack(os.path.join(work, "stack"), repo_files={"hosts_roles.yml": text}) as stack:
            median = ok_to_limit_dialog(session_exec, launcher, stack, args.runs)
            aenv = dict(os.environ, HOME=work, ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_NOCOLOR="1",
                        ANSIBLE_INVENTORY_UNPARSED_WARNING="False")
            aenv.pop("ANSIBLE_CONFIG", None)
            listed = [run_on_pty([ansible, "-i", inventory, "all", "--list-hosts"], env=aenv) for _ in range(2)]
            theirs = min(run[0] for run in listed)
            checks = []
            for limit in CHECK_LIMITS:
                p = subprocess.run([list_hosts, "--limit-time", limit, inventory], capture_output=True, text=True,
                                   timeout=TIMEOUT)
                if p.returncode != 0:
                    print(f"list-hosts --limit-time {limit!r}: {p.stdout.strip()} {p.stderr.strip()}",
                          file=sys.stderr)
                    return 1
                check = max(int(p.stdout), 1) / 1e6  # a clock tick at least
                our_run = run_on_pty([list_hosts, "--limit", limit, inventory])[0]
                their_run = run_on_pty([ansible, "-i", inventory, "all", "--list-hosts", "--limit", limit],
                                       env=aenv)[0]
                checks.append((limit, check, our_run, their_run))
        with Stack(os.path.join(work, "stack-one"), repo_files={"hosts_roles.yml": one_text}) as stack:
            base = ok_to_limit_dialog(session_exec, launcher, stack, args.runs)
        names = names_file(ansible_hosts(listed[0][2]), work, "all")
        one_name = names_file(["web-00001.example.com"], work, "one")
        cat_all = statistics.median(cat_on_pty(names) for _ in range(args.runs))
        cat_one = statistics.median(cat_on_pty(one_name) for _ in range(args.runs))
        ours_per_names = median - base
        cat_per_names = cat_all - cat_one
        over_cat = ours_per_names / cat_per_names
        print(f"launcher, Ok to limit dialog: {median * 1000:.0f} ms, with one host {base * 1000:.0f} ms:"
              f" {ours_per_names * 1000:.0f} ms for the names")
        print(f"cat of the names into a pty: {cat_all * 1000:.0f} ms, of one name {cat_one * 1000:.0f} ms:"
              f" {cat_per_names * 1000:.0f} ms for the names; the launcher takes {over_cat:.2f}x"
              f" (at most {MAX_OVER_CAT}x)")
        ratio = theirs / median
        print(f"{'hosts':>8} {'Ok to limit dialog':>19} {'ansible --list-hosts':>21} {'ratio':>8}   "
              f"(median of {args.runs}; Ansible's best of 2)")
        print(f"{count:8d} {median * 1000:16.0f} ms {theirs * 1000:18.0f} ms {ratio:7.0f}x")
        print(f"{'limit':>48} {'check alone':>12} {'list-hosts --limit':>19} {'ansible --limit':>16} {'ratio':>8}"
              f"   (one run each)")
        missed = []
        for limit, check, our_run, their_run in checks:
            print(f"{limit:>48} {check * 1000:9.2f} ms {our_run * 1000:16.0f} ms {their_run * 1000:13.0f} ms"
                  f" {their_run / our_run:7.0f}x")
            if their_run / our_run < CHECK_RATIO:
                missed.append(limit)
        if over_cat > MAX_OVER_CAT:
            print(f"target missed: the launcher's printing takes {over_cat:.2f}x cat's (at most {MAX_OVER_CAT}x)",
                  file=sys.stderr)
            return 1
        if ratio < TARGET_RATIO:
            print(f"target missed: {ratio:.0f}x faster than Ansible's listing (at least {TARGET_RATIO:.0f}x)",
                  file=sys.stderr)
            return 1
        if missed:
            print(f"target missed: the check of {', '.join(missed)} is not {CHECK_RATIO:.0f}x faster than Ansible's "
                  f"--limit", file=sys.stderr)
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
