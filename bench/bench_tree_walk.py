#!/usr/bin/env python3
"""The walk of the working copy before Git runs in it, against
`find -P DIR -perm /022` on the same tree in the same run: the same entries,
each examined for its mode, links not followed.

The tree is the sample repository with the large inventory (a 100,000-host
hosts_roles.yml, as bench_inventory.py writes it) and FILES more role files,
committed, so that .git holds their objects, loose (the worst case). Fails unless the walk takes at
most MAX_RATIO times that find.

Usage: bench_tree_walk.py [BUILD_DIR] [--runs N] [--files N]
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
sys.path.insert(0, HERE)
from bench_inventory import generate  # noqa: E402

SAMPLE = os.path.join(HERE, "..", "tests", "fixtures", "sample_repo")
MAX_RATIO = 1.5


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    walk = os.path.join(os.path.abspath(args.build_dir), "bench_tree_walk")
    if not os.path.exists(walk):
        print(f"{walk} is missing: build the project first", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="bench-tree-walk-")
    try:
        copy = os.path.join(work, "copy")
        shutil.copytree(SAMPLE, copy)
        generate(os.path.join(copy, "hosts_roles.yml"), 100000)
        for i in range(args.files):
            role = os.path.join(copy, "roles", "r%03d" % (i // 100), "tasks")
            os.makedirs(role, exist_ok=True)
            with open(os.path.join(role, "t%03d.yml" % (i % 100)), "w") as f:
                f.write("- debug: {msg: %d}\n" % i)
        env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@example.com", GIT_COMMITTER_NAME="b",
                   GIT_COMMITTER_EMAIL="b@example.com")
        for argv in (["init", "-q", "-b", "main"], ["add", "-A"], ["-c", "gc.auto=0", "commit", "-q", "-m", "large"]):
            subprocess.run(["git", "-C", copy] + argv, check=True, env=env)
        entries = sum(len(d) + len(f) for _, d, f in os.walk(copy))
        # Both as whole processes, in turn, timed the same way.
        ours, reference = [], []
        for _ in range(args.runs):
            start = time.perf_counter()
            walked = subprocess.run([walk, copy, "1"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            ours.append(time.perf_counter() - start)
            if walked.returncode != 0:
                raise RuntimeError("the walk refused the tree: " + walked.stderr.strip())
            start = time.perf_counter()
            subprocess.run(["find", "-P", copy, "-perm", "/022"], check=True, stdout=subprocess.DEVNULL)
            reference.append(time.perf_counter() - start)
        walk_ms = statistics.median(ours) * 1000
        find_ms = statistics.median(reference) * 1000
        ratio = walk_ms / find_ms
        print(f"{entries} entries: walk {walk_ms:.1f} ms, find {find_ms:.1f} ms, ratio {ratio:.2f}x"
              f"   (medians of {args.runs})")
        if ratio > MAX_RATIO:
            print(f"target missed: the walk takes {ratio:.2f}x that find (at most {MAX_RATIO}x)", file=sys.stderr)
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
