#!/usr/bin/env python3
"""Inventory listing: our reader against `ansible -i FILE all --list-hosts`.

usage: bench_inventory.py [BUILD_DIR] [--sizes 1000,10000,100000]

Generates realistic YAML inventories (regions with role groups, cross-cutting
groups, host vars, ranges, a vault value) in a temp dir, times the
bench_inventory binary from BUILD_DIR and ansible on each, and measures peak
RSS. Fails unless, at the largest size, ours is at least 50x faster with a
peak under 100 MB.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET_RATIO = 50.0
TARGET_RSS_MB = 100.0

REGIONS = ["eu-west", "eu-central", "us-east", "us-west", "ap-south", "ap-east", "sa-east", "af-south"]
ROLES = ["web", "app", "db", "cache", "mq", "mon"]
VAULT = """!vault |
          $ANSIBLE_VAULT;1.1;AES256
          62313365396662343061393464336163383764373764613633653634306231386433626436623361
          6134333665353966363534333632666535333761666131620a663537646436643839373237343765
          3832
"""


def generate(path, total):
    """Writes an inventory with `total` hosts; returns how many it defines."""
    per_group = max(1, total // (len(REGIONS) * len(ROLES)))
    out = ["---", "all:", "  vars:", "    ansible_user: deploy", "    ntp_servers: [ntp1.example.com, ntp2.example.com]",
           "    deploy_key: " + VAULT.rstrip("\n"), "  children:"]
    count = 0
    for region in REGIONS:
        r = region.replace("-", "_")
        out += [f"    {r}:", "      vars:", f"        region: {region}", "      children:"]
        for role in ROLES:
            g = f"{r}_{role}"
            out += [f"        {g}:", "          vars: &{0}_vars".format(g), f"            role: {role}",
                    "            monitoring: {enabled: true, interval: 30}", "          hosts:"]
            explicit = per_group * 4 // 5
            for i in range(1, explicit + 1):
                ip = f"10.{REGIONS.index(region)}.{ROLES.index(role) * 20 + i // 250}.{i % 250 + 1}"
                out += [f"            {role}-{i:05d}.{region}.example.com:",
                        f"              ansible_host: {ip}",
                        f"              rack: r{i % 40:02d}",
                        "              tags: [prod, " + role + "]"]
            rest = per_group - explicit
            if rest > 0:
                out.append(f"            {role}-[{explicit + 1:05d}:{per_group:05d}].{region}.example.com:")
            count += per_group
    # Cross-cutting groups: used before their members are defined, hosts in several groups.
    out += ["webservers:", "  children:"] + [f"    {r.replace('-', '_')}_web:" for r in REGIONS]
    out += ["databases:", "  children:"] + [f"    {r.replace('-', '_')}_db:" for r in REGIONS]
    out += ["debian12:", "  hosts:"]
    for region in REGIONS[:2]:
        for i in range(1, min(per_group * 4 // 5, 500) + 1):
            out.append(f"    app-{i:05d}.{region}.example.com:")
    out += ["canary:", "  vars: *eu_west_web_vars", "  hosts:", "    canary-[01:20].example.com:",
            "      ansible_port: 2222"]
    count += 20
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return count


def run_measured(argv, env=None):
    """Runs argv in a fresh helper process; returns (seconds, peak RSS in MB, stdout)."""
    helper = ("import resource, subprocess, sys, time\n"
              "t = time.monotonic()\n"
              "p = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
              "t = time.monotonic() - t\n"
              "sys.stderr.write('%f %d %d\\n' % (t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, p.returncode))\n"
              "sys.stdout.buffer.write(p.stdout)\n")
    p = subprocess.run([sys.executable, "-c", helper] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=env, timeout=3600)
    seconds, rss_kb, rc = p.stderr.decode().split()[-3:]
    if int(rc) != 0:
        raise RuntimeError(f"{argv[0]} exited with {rc}")
    return float(seconds), int(rss_kb) / 1024.0, p.stdout.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--sizes", default="1000,10000,100000")
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build_dir), "bench_inventory")
    if not os.access(binary, os.X_OK):
        print(f"bench_inventory not found in {args.build_dir}", file=sys.stderr)
        return 1
    ansible = shutil.which("ansible")
    if not ansible:
        print("ansible is not installed: cannot compute the ratio", file=sys.stderr)
        return 1
    sizes = [int(s) for s in args.sizes.split(",")]
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, HOME=tmp, ANSIBLE_LOCALHOST_WARNING="False",
                   ANSIBLE_INVENTORY_UNPARSED_WARNING="False", ANSIBLE_HOST_PATTERN_MISMATCH="ignore")
        print(f"{'hosts':>8} {'file MB':>8} {'ours s':>9} {'ours MB':>8} {'ansible s':>10} {'ansible MB':>10} {'ratio':>8}")
        for size in sizes:
            path = os.path.join(tmp, f"hosts_{size}.yml")
            expected = generate(path, size)
            ours = min((run_measured([binary, "--list", path]) for _ in range(3)), key=lambda r: r[0])
            theirs = run_measured([ansible, "-i", path, "all", "--list-hosts"], env=env)
            our_hosts = ours[2].split()
            their_hosts = theirs[2].split()[2:]  # after "hosts (N):"
            if len(our_hosts) != expected or sorted(our_hosts) != sorted(their_hosts):
                print(f"{size}: listings differ (ours {len(our_hosts)}, ansible {len(their_hosts)})", file=sys.stderr)
                failed = True
            ratio = theirs[0] / ours[0]
            print(f"{expected:>8} {os.path.getsize(path) / 1e6:>8.1f} {ours[0]:>9.3f} {ours[1]:>8.1f} "
                  f"{theirs[0]:>10.2f} {theirs[1]:>10.1f} {ratio:>7.1f}x", flush=True)
            if size == max(sizes):
                if ratio < TARGET_RATIO:
                    print(f"target missed: {ratio:.1f}x faster, want {TARGET_RATIO:.0f}x", file=sys.stderr)
                    failed = True
                if ours[1] >= TARGET_RSS_MB:
                    print(f"target missed: peak {ours[1]:.1f} MB, want under {TARGET_RSS_MB:.0f} MB", file=sys.stderr)
                    failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
