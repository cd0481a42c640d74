#!/usr/bin/env python3
"""What reading the playbook's tags (ansible-playbook --list-tags) adds to a
run whose choices are all given, with the real ansible-playbook on the sample
repository, on loopback (Vault fixture, Git fixture over TLS).

Each round runs the same scripted run twice, in turn:

  - with the check: the launcher as it is;
  - with the check off (the reference): the same launcher, with an
    ansible-playbook first on PATH that answers --list-tags at once with the
    sample's tags and hands every other call to the real one unchanged.

The whole run is timed, from the launcher's start to its end. Printed: the
median of each, their difference (the check's cost) and their ratio. In an
interactive run the listing runs while the role and limit dialogs are up, so
the operator does not wait for it.

Usage: bench_tag_check.py [BUILD_DIR] [--runs N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from fixtures.launcher import write_program  # noqa: E402
from fixtures.stack import Stack  # noqa: E402
sys.path.insert(0, HERE)
from bench_startup import timed  # noqa: E402

ARGS = ["--inventory", "hosts_init.yml", "--role", "base", "--role", "web", "--limit-custom", "web03"]
INSTANT_LISTING = """#!/bin/sh
for a; do
  if [ "$a" = --list-tags ]; then
    printf '\\nplaybook: all.yml\\n\\n  play #1 (all): x\\tTAGS: []\\n      TASK TAGS: [always, base, db, web]\\n'
    exit 0
  fi
done
exec %s "$@"
"""


def timed_run(launcher, stack, env):
    # A session of its own, as from cron: no terminal shared with the bench.
    took, done = timed([launcher, *ARGS], cwd=stack.run_dir, env=env, stdin=subprocess.DEVNULL,
                       start_new_session=True)
    if done.returncode != 0:
        raise RuntimeError("the run failed with status %d:\n%s%s" % (done.returncode, done.stdout, done.stderr))
    return took, done.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    launcher = os.path.join(os.path.abspath(options.build_dir), "playbook-launcher")
    real = shutil.which("ansible-playbook")
    if real is None:
        print("ansible-playbook is not on PATH", file=sys.stderr)
        return 1
    workdir = tempfile.mkdtemp(prefix="bench-tags-")
    try:
        wrapper_dir = os.path.join(workdir, "bin")
        write_program(wrapper_dir, "ansible-playbook", INSTANT_LISTING % real)
        with Stack(os.path.join(workdir, "stack")) as stack:
            with_check = stack.launcher_env()
            without = stack.launcher_env({"PATH": wrapper_dir + os.pathsep + with_check.get("PATH", "")})
            for env in (with_check, without):  # the clone, Ansible's caches
                timed_run(launcher, stack, env)
            on, off = [], []
            for _ in range(options.runs):
                took, said = timed_run(launcher, stack, with_check)
                if "the tags were not checked" in said:
                    raise RuntimeError("the check did not run:\n" + said)
                on.append(took)
                off.append(timed_run(launcher, stack, without)[0])
        on_s, off_s = statistics.median(on), statistics.median(off)
        print("scripted run, median of %d: with the check %.3f s, with it off %.3f s" % (options.runs, on_s, off_s))
        print("the check adds %.3f s: ratio %.2f" % (on_s - off_s, on_s / off_s))
        return 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
