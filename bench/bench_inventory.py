#!/usr/bin/env python3
"""Inventory listing: the library's list-hosts against `ansible -i FILE all --list-hosts`.

usage: bench_inventory.py [BUILD_DIR] [--sizes 1000,10000,100000]

Generates realistic YAML inventories (role groups per region with host vars,
ranges, anchored group vars, a vault value; region and cross-cutting groups
made of children) in a temp dir. Both programs print the names to a
terminal (a pty whose other end this script drains, as the operator's
terminal would); each is timed from start to exit. Also timed: list-hosts
--count, the parse alone, which gives our peak memory (VmHWM); Ansible's is
its peak RSS. Both listings must hold the
same names in the same order. Fails unless, at the largest size, ours is at
least 100x faster with a peak under 30 MB.
"""

import argparse
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time

TARGET_RATIO = 100.0
TARGET_RSS_MB = 30.0

REGIONS = ["eu-west", "eu-central", "us-east", "us-west", "ap-south", "ap-east", "sa-east", "af-south"]
ROLES = ["web", "app", "db", "cache", "mq", "mon"]
VAULT = """!vault |
          $ANSIBLE_VAULT;1.1;AES256
          62313365396662343061393464336163383764373764613633653634306231386433626436623361
          6134333665353966363534333632666535333761666131620a663537646436643839373237343765
          3832"""


def generate(path, total):
    """Writes an inventory with about `total` hosts; returns how many it defines.

    The groups that hold hosts are all children of `all` itself, so Ansible's
    order is defined (it walks deeper levels through a set)."""
    per_group = max(1, total // (len(REGIONS) * len(ROLES)))
    out = ["---", "all:", "  vars:", "    ansible_user: deploy", "    ntp_servers: [ntp1.example.com, ntp2.example.com]",
           "    deploy_key: " + VAULT, "  children:"]
    count = 0
    for region in REGIONS:
        r = region.replace("-", "_")
        for role in ROLES:
            g = f"{r}_{role}"
            out += [f"    {g}:", f"      vars: &{g}_vars", f"        role: {role}", f"        region: {region}",
                    "        monitoring: {enabled: true, interval: 30}", "      hosts:"]
            explicit = per_group * 4 // 5
            for i in range(1, explicit + 1):
                ip = f"10.{REGIONS.index(region)}.{ROLES.index(role) * 20 + i // 250}.{i % 250 + 1}"
                out += [f"        {role}-{i:05d}.{region}.example.com:",
                        f"          ansible_host: {ip}",
                        f"          rack: r{i % 40:02d}",
                        "          tags: [prod, " + role + "]"]
            if per_group > explicit:
                out.append(f"        {role}-[{explicit + 1:05d}:{per_group:05d}].{region}.example.com:")
            count += per_group
    out += ["    canary:", "      vars: *eu_west_web_vars", "      hosts:", "        canary-[01:20].example.com:",
            "          ansible_port: 2222"]
    count += 20
    # Groups made of children, and hosts listed again in another group.
    for region in REGIONS:
        r = region.replace("-", "_")
        out += [f"{r}:", "  vars:", f"    region: {region}", "  children:"] + [f"    {r}_{role}:" for role in ROLES]
    out += ["webservers:", "  children:"] + [f"    {r.replace('-', '_')}_web:" for r in REGIONS]
    out += ["databases:", "  children:"] + [f"    {r.replace('-', '_')}_db:" for r in REGIONS]
    out += ["debian12:", "  hosts:"]
    for region in REGIONS[:2]:
        for i in range(1, min(per_group * 4 // 5, 500) + 1):
            out.append(f"    app-{i:05d}.{region}.example.com:")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return count


def run_on_pty(argv, env=None):
    """Runs argv with stdout on a fresh pty drained here; returns (seconds, peak RSS MB, output text)."""
    master, slave = pty.openpty()
    devnull = os.open(os.devnull, os.O_WRONLY)
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.setsid()
        os.dup2(slave, 1)
        os.dup2(devnull, 2)
        os.close(master)
        os.execvpe(argv[0], argv, env if env is not None else os.environ)
    os.close(slave)
    os.close(devnull)
    chunks = []
    while True:
        try:
            data = os.read(master, 1 << 16)
        except OSError:  # EIO: the child closed its end
            break
        if not data:
            break
        chunks.append(data)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.monotonic() - start
    os.close(master)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[0]} exited with {os.waitstatus_to_exitcode(status)}")
    return seconds, usage.ru_maxrss / 1024.0, b"".join(chunks).decode().replace("\r\n", "\n")


def run_parse_only(binary, path):
    """list-hosts --count: the parse alone; returns (seconds, peak MB as the program measures its own pages).

    The rusage of a child counts its parent's pages from before exec, so the
    program reads its own VmHWM."""
    start = time.monotonic()
    p = subprocess.run([binary, "--count", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    seconds = time.monotonic() - start
    return seconds, int(p.stdout.split()[1]) / 1024.0


def ansible_hosts(text):
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("  hosts (") and line.endswith("):"):
            return [h.strip() for h in lines[i + 1:]]
    raise RuntimeError("no host list in Ansible's output")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--sizes", default="1000,10000,100000")
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build_dir), "list-hosts")
    if not os.access(binary, os.X_OK):
        print(f"list-hosts not found in {args.build_dir}", file=sys.stderr)
        return 1
    ansible = shutil.which("ansible")
    if not ansible:
        print("ansible is not installed: cannot compute the ratio", file=sys.stderr)
        return 1
    sizes = [int(s) for s in args.sizes.split(",")]
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, HOME=tmp, ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_NOCOLOR="1",
                   ANSIBLE_INVENTORY_UNPARSED_WARNING="False", ANSIBLE_HOST_PATTERN_MISMATCH="ignore")
        env.pop("ANSIBLE_CONFIG", None)
        print(f"{'hosts':>8} {'file MB':>8} {'parse s':>8} {'ours s':>8} {'peak MB':>8} "
              f"{'ansible s':>10} {'ansible MB':>10} {'ratio':>8}", flush=True)
        for size in sizes:
            path = os.path.join(tmp, f"hosts_{size}.yml")
            expected = generate(path, size)
            parse = min((run_parse_only(binary, path) for _ in range(3)), key=lambda r: r[0])
            ours = min((run_on_pty([binary, path]) for _ in range(3)), key=lambda r: r[0])
            theirs = run_on_pty([ansible, "-i", path, "all", "--list-hosts"], env=env)
            our_hosts = ours[2].split()
            their_hosts = ansible_hosts(theirs[2])
            if len(our_hosts) != expected or our_hosts != their_hosts:
                print(f"{size}: listings differ (ours {len(our_hosts)}, ansible {len(their_hosts)}, "
                      f"same order: {our_hosts == their_hosts})", file=sys.stderr)
                failed = True
            ratio = theirs[0] / ours[0]
            print(f"{expected:>8} {os.path.getsize(path) / 1e6:>8.1f} {parse[0]:>8.3f} {ours[0]:>8.3f} "
                  f"{parse[1]:>8.1f} {theirs[0]:>10.2f} {theirs[1]:>10.1f} {ratio:>7.1f}x", flush=True)
            if size == max(sizes):
                if ratio < TARGET_RATIO:
                    print(f"target missed: {ratio:.1f}x faster, want {TARGET_RATIO:.0f}x", file=sys.stderr)
                    failed = True
                if parse[1] >= TARGET_RSS_MB:
                    print(f"target missed: peak {parse[1]:.1f} MB, want under {TARGET_RSS_MB:.0f} MB",
                          file=sys.stderr)
                    failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
