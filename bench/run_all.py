#!/usr/bin/env python3
"""Runs every benchmark against the build in BUILD_DIR (default: build)."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    failed = []
    # The start-up twice: on loopback, and over a 50 ms round trip with Vault behind HTTP/2.
    for script, *options in (["bench_startup.py"], ["bench_startup.py", "--rtt-ms", "50", "--vault-front", "http2"],
                             ["bench_dialog.py"], ["bench_inventory.py"], ["bench_limit_dialog.py"],
                             ["bench_tree_walk.py"], ["bench_tag_check.py"]):
        path = os.path.join(HERE, script)
        name = " ".join([script] + options)
        print(f"== {name}", flush=True)
        if subprocess.run([sys.executable, path, build_dir] + options).returncode != 0:
            failed.append(name)
    if failed:
        print("targets missed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
