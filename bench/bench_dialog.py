#!/usr/bin/env python3
"""Runs the dialog benchmark of the build in BUILD_DIR (default: build)."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    binary = os.path.join(build_dir, "bench_dialog")
    if not os.path.exists(binary):
        print(f"{binary} is missing: build the project first", file=sys.stderr)
        return 1
    return subprocess.run([binary], timeout=300).returncode


if __name__ == "__main__":
    sys.exit(main())
