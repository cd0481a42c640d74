#!/usr/bin/env python3
"""Random inventories: list-hosts against `ansible -i FILE all --list-hosts`.

usage: random_inventories.py LIST_HOSTS [--count N] [--seed S] [--jobs J] [--limits L] [--keep DIR]

Writes N small random inventories (YAML, JSON and INI; groups, children,
line separators and lone surrogates in JSON escapes, UTF-16, a NUL after JSON,
tagged !!value keys, !!binary values,
vars, ranges, ports, anchors, aliases, merge keys, repeated keys, tags, group
priorities, date-like names and values that Python cannot build, JSON that
libyaml would refuse, Unicode spaces and non-word characters before a port,
now and then a mistake Ansible refuses) and compares the two listings of
each. Then, on each file Ansible lists hosts of, L random limits (blanks,
colons and brackets between patterns, names beginning with ! or &, globs,
subscripts with large numbers, localhost names, regular expressions, @file)
are compared with `ansible --limit`: the hosts kept as a set, or both
stopping on the limit; the share the check does not follow is counted.
The default run is short; --count sets a long one. Where groups two or more levels below `all` hold hosts,
Ansible's order is unstable (it walks those levels through a set), so there
the names are compared as a multiset. Exits 1 on any difference and prints
the file; --keep DIR keeps the differing files there.
"""

import argparse
import json
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HOSTS_LINE = re.compile(r"^  hosts \((\d+)\):$")
GROUPS = ["web", "db", "g1", "g2", "g3", "mon", "all", "ungrouped"]
CHILDREN = ["c1", "c2", "c3", "c4", "c5", "web", "db", "ungrouped"]
HOSTS = ["h1", "h2", "h3", "web", "db1", "x", "alpha.example.com", "10.0.0.1", "!x", "&y"]
PATTERNS = ["h[1:3]", "n[01:03]", "l[a:c]", "s[1:9:4]", "e[3:1]", "h1:22", "[2001:db8::1]:22", "p[1:2][a:b]",
            "bad[1:x]", "h2:2222"]
PRIORITIES = ["1", "'2'", "x", "1.5", "true", "0x10", "'\u0665'", "(3)", "-(4)", "[1]", "1_0"]


def host_name(rng):
    return rng.choice(PATTERNS) if rng.random() < 0.25 else rng.choice(HOSTS)


def yaml_scalar_key(rng, name):
    r = rng.random()
    if r < 0.1:
        return f"'{name}'"
    if r < 0.13:
        return f"!unsafe '{name}'"
    return name if ":" not in name and name[0] not in "!&" else f"'{name}'"


def yaml_host_value(rng, indent):
    r = rng.random()
    if r < 0.5:
        return ""
    if r < 0.65:
        return " {}"
    if r < 0.8:
        return f"\n{indent}  ansible_port: {rng.randint(1, 99)}\n{indent}  tags: [a, b]"
    if r < 0.85:
        return " {x: 1, x: 2}"
    if r < 0.9:
        return " !vault |\n" + indent + "  $ANSIBLE_VAULT;1.1;AES256\n" + indent + "  6231"
    if r < 0.98:
        return " ''"
    return " text"  # not a mapping: Ansible refuses it


class YamlWriter:
    def __init__(self, rng):
        self.rng = rng
        self.anchors = []
        self.counter = 0

    def group_body(self, indent, depth):
        rng = self.rng
        r = rng.random()
        if r < 0.12:
            return ""
        if r < 0.15:
            return " {}"
        if r < 0.2 and self.anchors:
            return " *" + rng.choice(self.anchors)
        lines = []
        anchor = ""
        if rng.random() < 0.25:
            self.counter += 1
            anchor = f" &a{self.counter}"
        if rng.random() < 0.15 and self.anchors:
            lines.append(f"{indent}<<: *{rng.choice(self.anchors)}")
        sections = ["hosts", "children", "vars"]
        rng.shuffle(sections)
        for section in sections[:rng.randint(0, 3)]:
            if section == "hosts":
                if rng.random() < 0.1:
                    lines.append(f"{indent}hosts: {rng.choice(HOSTS)}")
                    continue
                lines.append(f"{indent}hosts:")
                for _ in range(rng.randint(0, 4)):
                    lines.append(f"{indent}  {yaml_scalar_key(rng, host_name(rng))}:{yaml_host_value(rng, indent + '  ')}")
            elif section == "children":
                if depth >= 3:
                    continue
                lines.append(f"{indent}children:")
                for _ in range(rng.randint(0, 3)):
                    body = self.group_body(indent + "    ", depth + 1)
                    lines.append(f"{indent}  {rng.choice(CHILDREN)}:{body}")
            else:
                lines.append(f"{indent}vars:")
                if rng.random() < 0.15:
                    lines.append(f"{indent}  ansible_group_priority: {rng.choice(PRIORITIES)}")
                lines.append(f"{indent}  v: {rng.randint(0, 9)}")
        if rng.random() < 0.05:
            lines.append(f"{indent}junk: {rng.randint(0, 9)}")
        if rng.random() < 0.03:
            lines.append(f"{indent}bad: !custom 1")
        if not lines:
            return anchor
        if anchor:
            self.anchors.append(anchor[2:])
        return anchor + "\n" + "\n".join(lines)

    def document(self):
        rng = self.rng
        out = ["---"] if rng.random() < 0.2 else []
        for _ in range(rng.randint(1, 5)):
            out.append(f"{rng.choice(GROUPS)}:{self.group_body('  ', 1)}")
        text = "\n".join(out) + "\n"
        if rng.random() < 0.05:
            text = text.replace("\n", "\r\n")
        if rng.random() < 0.03:
            text += "'unclosed: 1\n"
        return text


# Values and names at the edges of YAML 1.1's timestamps and ints: some build,
# some Python refuses (the file then fails), some are plain names.
SCALAR_EDGES = ["2024-02-29", "2023-02-29", "2026-02-30", "2026-13-01", "2026-01-01 10:00:60",
                "2026-01-01T10:00:00+24", "2026-1-1 9:05:07", "0x_", "0b_", "0x1f", "1_000", "1:30", "._1"]
NAME_EDGES = ["2026-01-01 bastion", "2026-1-1", "2026-01-01x", "web\u20131:22", "web\u00e91:22", "web\ufeff2:22",
              "alpha\U0001F600:22", "\u03b1\u03b2:22"]


def edge_document(rng):
    """A small inventory at one of the edges the readers must agree on with Ansible's loaders."""
    hosts = [rng.choice(NAME_EDGES) if rng.random() < 0.4 else f"h{rng.randint(1, 9)}" for _ in range(rng.randint(1, 4))]
    kind = rng.choice(["yaml", "json", "ini"])
    if kind == "ini":
        space = rng.choice(["", "\u00a0", "\u3000", " "])
        lines = [f"[web]{space}"] + [h + rng.choice(["", "\u00a0", " ansible_port=22"]) for h in hosts]
        if rng.random() < 0.5:
            lines += [f"[db:children]{space}", f"web{space}"]
        return ".ini", "\n".join(lines) + "\n"
    value = rng.choice(SCALAR_EDGES)
    if kind == "json":
        doc = {"all": {"hosts": {h: ({"v": value} if rng.random() < 0.3 else None) for h in hosts},
                       "children": {"g": {"hosts": {("k" * rng.choice([3, 1100])): {"n": "a\u0085b"}}}}}}
        latin1 = rng.random() < 0.2
        text = json.dumps(doc, indent=rng.choice([None, 1, "\t"]), ensure_ascii=not latin1 and rng.random() < 0.5)
        if latin1:  # a Latin-1 byte (written through a surrogate escape) in a host's name and a group's
            text = text.replace('"g"', '"gr\udcfcn"').replace(f'"{hosts[0]}"', f'"{hosts[0]}\udce9"', 1)
        if rng.random() < 0.2:
            text = json.dumps({"all": {"hosts": rng.choice([1e3, 7, "web1"])}})
        return rng.choice([".json", ".yml"]), text + "\n"
    lines = ["all:", "  hosts:"]
    for h in hosts:
        lines.append(f"    {h}:" if rng.random() < 0.7 else f"    {h}:\n      when: {value}")
    return ".yml", "\n".join(lines) + "\n"


# Names at the edges of Ansible's loaders: line separators and lone surrogates in JSON escapes.
LOADER_NAMES = ["web\\u00851", "db\\u20281", "x\\u20292", "h\\udce9", "g\\udcfc\\udcfc", "s\\ud800x", "t\\udc41",
                "pair\\ud83d\\ude00", "h1"]


def loader_edge_document(rng):
    """(suffix, bytes): JSON with escapes libyaml folds or nlohmann refuses, a text after a NUL, UTF-16 with a byte
    order mark, explicitly tagged !!value keys, !!binary values."""
    kind = rng.choice(["json", "json", "nul", "utf16", "value", "binary"])
    if kind in ("json", "nul"):
        names = rng.sample(LOADER_NAMES, rng.randint(1, 4))
        text = '{"all": {"hosts": {' + ", ".join(f'"{n}": {{"v": "{rng.choice(LOADER_NAMES)}"}}' for n in names) + "}}}"
        return rng.choice([".json", ".yml", ""]), (text + ("\0" if kind == "nul" else "") + "\n").encode()
    if kind == "utf16":
        text = "all:\n  hosts:\n    web1:\n" if rng.random() < 0.5 else '{"all": {"hosts": {"web1": {}}}}\n'
        return rng.choice([".yml", ".json", ""]), text.encode(rng.choice(["utf-16", "utf-16-le", "utf-16-be"]))
    if kind == "value":
        keys = [rng.choice(["? !!value x", "? !!value", "? !!value 'y z'", "? !!str w", "h1:"]) for _ in range(3)]
        return ".yml", ("all:\n  hosts:\n" + "".join(f"    {k}\n" for k in keys)).encode()
    blob = rng.choice(["aGVsbG8=", "12", "aGVsbG8", "ab=c=", "a=bc=d", "\u00e9", "'!!!!'", "ab="])
    return ".yml", f"all:\n  hosts:\n    web1:\n      blob: !!binary {blob}\n    h2:\n".encode()


def ini_document(rng):
    out = []
    for _ in range(rng.randint(0, 2)):
        out.append(host_name(rng))
    for _ in range(rng.randint(1, 5)):
        group = rng.choice(GROUPS + CHILDREN)
        kind = rng.choice(["", "", ":hosts", ":children", ":vars"])
        out.append(f"[{group}{kind}]")
        for _ in range(rng.randint(0, 4)):
            if kind == ":children":
                out.append(rng.choice(CHILDREN))
            elif kind == ":vars":
                if rng.random() < 0.25:
                    out.append(f"ansible_group_priority={rng.choice(PRIORITIES)}")
                else:
                    out.append(f"v{rng.randint(0, 9)}={rng.randint(0, 9)}")
            else:
                line = host_name(rng)
                if rng.random() < 0.3:
                    line += f" ansible_port={rng.randint(1, 99)} note='a b'"
                if rng.random() < 0.1:
                    line += "  # comment"
                out.append(line)
        if rng.random() < 0.1:
            out.append("; comment")
    return "\n".join(out) + "\n"


def ansible_listing(path, home):
    env = dict(os.environ, HOME=home, ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_INVENTORY_UNPARSED_WARNING="False",
               ANSIBLE_NOCOLOR="1")
    env.pop("ANSIBLE_CONFIG", None)
    p = subprocess.run(["ansible", "-i", path, "all", "--list-hosts"], cwd=home, env=env, capture_output=True,
                       text=True, timeout=120)
    lines = lines_of(p.stdout)
    starts = [i for i, line in enumerate(lines) if HOSTS_LINE.match(line)]
    hosts = [line[4:] for line in lines[starts[0] + 1:]] if starts else []
    return hosts, "Unable to parse" in p.stderr


def lines_of(text):
    """`text` split at "\n" alone (a name may hold U+0085, U+2028 or U+2029, where str.splitlines() splits)."""
    lines = text.split("\n")
    return lines[:-1] if lines and lines[-1] == "" else lines


def as_printed(name):
    """A name as Ansible prints it: each byte that is not UTF-8, and each lone surrogate (kept as its
    three bytes in WTF-8), as one '?'."""
    return re.sub("[\udc80-\udcff]", "?", re.sub("\udced[\udca0-\udcbf][\udc80-\udcbf]", "?", name))


def our_listing(binary, path):
    p = subprocess.run([binary, path], capture_output=True, timeout=60)
    out, err = (b.decode("utf-8", errors="surrogateescape") for b in (p.stdout, p.stderr))
    # Ansible prints a byte of a name that is not UTF-8 as '?'.
    hosts = [as_printed(line) for line in lines_of(out)]
    return hosts, "could not be read as an inventory" in err or "cannot read" in err


# Pieces of random limits: names the generator uses, globs, subscripts, localhost names, regexes.
LIMIT_ATOMS = ["web", "db", "g1", "g2", "c1", "c2", "mon", "h1", "h2", "db1", "x", "!x", "&y", "nothing", "all",
               "ungrouped", "web*", "h?", "[wd]*", "[!w]*", "*.example.com", "10.0.0.*", "*1", "c[1-3]", "h[", "[",
               "web[0]", "web[-1]", "h[1:]", "db[0:1]", "g1[1-2]", "web[1:99999999999999999999]", "c1[0]",
               "g2[123456789012345678]", "all[0]", "*[0]", "nothing[0]", "all[1:3]", "all[-1]", "c1[1:]", "g1[0]",
               "web[-2]", "*[1]", "localhost", "127.0.0.1", "::1",
               "localhost[0]", "~web.*", "~h[12]$", "~eb", "~(?i)WEB", "~\\w+\\d$", "~[^h]", "~x|h1", "~.*\\.",
               "~h\\d?$", "~web\\Z", "~\\s", "~(", "~a{,3}", "h1:22", "10.0.0.[1:3]"]
SEPARATORS = [",", ",", ",", ", ", ":", " ", "\t", " : ", "\u00a0"]


def random_limit(rng, home, names, serial):
    """A random limit over `names` (the listed hosts) and LIMIT_ATOMS; limit files go to `home`."""
    parts = []
    for k in range(rng.randint(1, 4)):
        roll = rng.random()
        if roll < 0.1:
            name = f"limit{serial}_{k}.txt"
            lines = [rng.choice([""] * 2 + ["!", "&"]) + rng.choice(LIMIT_ATOMS + names) for _ in range(rng.randint(1, 4))]
            with open(os.path.join(home, name), "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(rng.choice(["\n", "\r\n", " \n"]).join(lines) + rng.choice(["", "\n"]))
            parts.append("@" + name)
            continue
        if roll < 0.12:
            parts.append(rng.choice(["@missing.txt", "@."]))
            continue
        atom = rng.choice(names) if names and roll < 0.35 else rng.choice(LIMIT_ATOMS)
        parts.append(rng.choice(["", "", "", "!", "&"]) + atom)
    return rng.choice(SEPARATORS).join(parts)


def ansible_limit(path, home, limit):
    """The hosts Ansible's --limit keeps; None where it stops on the limit itself; "error" where it fails."""
    env = dict(os.environ, HOME=home, ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_INVENTORY_UNPARSED_WARNING="False",
               ANSIBLE_NOCOLOR="1")
    env.pop("ANSIBLE_CONFIG", None)
    p = subprocess.run(["ansible", "-i", path, "all", "--list-hosts", "--limit", limit], cwd=home, env=env,
                       capture_output=True, text=True, timeout=120)
    if p.returncode == 0:
        return sorted(line[4:] for line in lines_of(p.stdout) if line.startswith("    "))
    if "no hosts to target" in p.stderr or "No hosts matched the subscripted pattern" in p.stderr:
        return []
    if "Unable to find limit file" in p.stderr or "must be a file" in p.stderr:
        return None
    return "error"


def our_limit(binary, path, home, limit):
    """list-hosts --limit, where Ansible runs: sorted hosts as Ansible prints them, None (refused) or "not checked"."""
    p = subprocess.run([binary, "--limit", limit, path], cwd=home, capture_output=True, timeout=60)
    if p.returncode == 3:
        return "not checked"
    if p.returncode == 4:
        return None
    out = p.stdout.decode("utf-8", errors="surrogateescape")
    return sorted(as_printed(line) for line in lines_of(out))


def compare_limits(binary, path, home, names, rng, count, serial):
    """(differences, limits compared, limits not checked)."""
    differences, not_checked = [], 0
    for k in range(count):
        limit = random_limit(rng, home, names, f"{serial}_{k}")
        ours, theirs = our_limit(binary, path, home, limit), ansible_limit(path, home, limit)
        if ours == "not checked":
            not_checked += 1
        elif ours != theirs:
            differences.append(f"--limit {limit!r}: ours {ours}, ansible {theirs}")
    return differences, count, not_checked


def deep_hosts(text):
    """Whether groups two or more levels down may hold hosts (Ansible's order is then unstable)."""
    return "children:" in text or ":children]" in text


def compare(binary, path, home, limits=0, seed=0):
    """(difference or None, hosts, Ansible failed, limits compared, limits not checked)."""
    theirs, they_failed = ansible_listing(path, home)
    ours, we_failed = our_listing(binary, path)
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
        text = f.read()
    if ours == theirs or (deep_hosts(text) and sorted(ours) == sorted(theirs)):
        if we_failed == they_failed:
            # A run on a file Ansible cannot parse fails whatever its limit.
            if not theirs or they_failed or not limits:
                return None, len(theirs), they_failed, 0, 0
            serial = os.path.splitext(os.path.basename(path))[0]
            differences, compared, not_checked = compare_limits(binary, path, home, theirs, random.Random(seed),
                                                                limits, serial)
            return "; ".join(differences) or None, len(theirs), they_failed, compared, not_checked
    return f"ours {ours} (failed: {we_failed}), ansible {theirs} (failed: {they_failed})", len(theirs), they_failed, 0, 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("list_hosts")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--limits", type=int, default=3, help="random limits per inventory")
    parser.add_argument("--keep")
    args = parser.parse_args()
    if not shutil.which("ansible"):
        print("ansible is not installed", file=sys.stderr)
        return 1
    differing, summary = run(args.list_hosts, args.count, args.seed, args.jobs, args.keep, args.limits)
    for path, difference, text in differing:
        print(f"== {os.path.basename(path)}: {difference}\n{text}")
    print(summary)
    return 1 if differing else 0


def run(list_hosts, count, seed, jobs, keep=None, limits=3):
    """Compares `count` random inventories, and `limits` random limits on each; returns
    ([(file, difference, text)], summary line)."""
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory(prefix="random-inventories-") as tmp:
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        paths = []
        for i in range(count):
            roll = rng.random()
            if roll < 0.08:
                suffix, text = loader_edge_document(rng)
            elif roll < 0.2:
                suffix, text = edge_document(rng)
            elif roll < 0.68:
                suffix, text = ".yml", YamlWriter(rng).document()
            else:
                suffix, text = ".ini", ini_document(rng)
            path = os.path.join(tmp, f"inv{i:05d}" + suffix)
            if isinstance(text, bytes):
                with open(path, "wb") as f:
                    f.write(text)
            else:
                with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
                    f.write(text)
            paths.append((path, rng.random()))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            results = list(pool.map(lambda p: (p[0], compare(list_hosts, p[0], home, limits, p[1])), paths))
        differing = [(p, d[0]) for p, d in results if d[0]]
        refused = sum(1 for _, d in results if d[2])
        hosts = sum(d[1] for _, d in results)
        compared = sum(d[3] for _, d in results)
        not_checked = sum(d[4] for _, d in results)
        out = []
        for path, difference in differing:
            with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
                out.append((path, difference, f.read()))
            if keep:
                os.makedirs(keep, exist_ok=True)
                shutil.copy(path, keep)
        share = f"{100 * not_checked / compared:.1f}%" if compared else "none"
        return out, (f"{len(paths) - len(differing)} of {len(paths)} random inventories list as Ansible lists them "
                     f"({hosts} hosts in all; Ansible could not parse {refused}); {compared} random limits, "
                     f"{not_checked} not checked ({share})")

if __name__ == "__main__":
    sys.exit(main())
