"""Our inventory reader against the real `ansible -i FILE all --list-hosts`.

For every fixture in ../src/inventory/testdata, where Ansible is installed, the
listing of our reader (list-hosts, built beside the launcher) must
equal the committed .expected file, and that file what Ansible prints now.
Random inventories (random_inventories.py, a fixed seed here) are compared
the same way.
Files whose .expected starts with "# any order" have groups deep below `all`
that Ansible walks in an unstable order: their .expected holds our own walk,
and Ansible's listing must be a permutation of it.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import random_inventories

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "src", "inventory", "testdata")
ANY_ORDER = "# any order"
HOSTS_LINE = re.compile(r"^  hosts \((\d+)\):$")


def fixture_files():
    return sorted(f for f in os.listdir(FIXTURES) if not f.endswith(".expected"))


def expected_of(name):
    path = os.path.join(FIXTURES, os.path.splitext(name)[0] + ".expected")
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        lines = lines_of(f.read())
    any_order = bool(lines) and lines[0].startswith(ANY_ORDER)
    return (lines[1:] if any_order else lines), any_order


def as_ansible_prints(names):
    """`names` as Ansible's display writes them: a name keeps a byte that is
    not UTF-8 (as a surrogate escape), or a lone surrogate of a JSON escape
    (which the reader keeps as its three bytes in WTF-8), and each is printed
    as one '?'."""
    return [re.sub("[\udc80-\udcff]", "?", re.sub("\udced[\udca0-\udcbf][\udc80-\udcbf]", "?", n))
            for n in names]


def text_of(output):
    return output.decode("utf-8", errors="surrogateescape")


def lines_of(text):
    """The lines of `text` split at "\n" only: str.splitlines() also splits at U+0085, U+2028 and U+2029,
    which a host's name may hold."""
    lines = text.split("\n")
    return lines[:-1] if lines and lines[-1] == "" else lines


class InventoryAgainstAnsible(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ansible = shutil.which("ansible")
        launcher = os.environ.get("PLAYBOOK_LAUNCHER", "")
        cls.reader = os.path.join(os.path.dirname(launcher), "list-hosts") if launcher else ""
        cls.home = tempfile.mkdtemp(prefix="inventory-ansible-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        if not self.ansible:
            self.skipTest("ansible is not installed")
        self.assertTrue(os.access(self.reader, os.X_OK),
                        f"list-hosts not found beside PLAYBOOK_LAUNCHER ({self.reader!r})")

    def run_ansible(self, path):
        env = dict(os.environ, HOME=self.home, ANSIBLE_LOCALHOST_WARNING="False",
                   ANSIBLE_INVENTORY_UNPARSED_WARNING="False", ANSIBLE_NOCOLOR="1")
        env.pop("ANSIBLE_CONFIG", None)
        p = subprocess.run([self.ansible, "-i", path, "all", "--list-hosts"], cwd=self.home, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = lines_of(p.stdout)
        starts = [i for i, line in enumerate(lines) if HOSTS_LINE.match(line)]
        self.assertEqual(len(starts), 1, p.stdout)
        count = int(HOSTS_LINE.match(lines[starts[0]]).group(1))
        hosts = [line[4:] for line in lines[starts[0] + 1:]]
        self.assertEqual(len(hosts), count, p.stdout)
        return hosts, "Unable to parse" in p.stderr

    def run_ours(self, path):
        p = subprocess.run([self.reader, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return lines_of(text_of(p.stdout)), "could not be read as an inventory" in text_of(p.stderr)

    def test_fixtures_match_ansible(self):
        names = fixture_files()
        self.assertGreaterEqual(len(names), 20)
        for name in names:
            with self.subTest(fixture=name):
                path = os.path.join(FIXTURES, name)
                theirs, they_failed = self.run_ansible(path)
                ours, we_failed = self.run_ours(path)
                committed, any_order = expected_of(name)
                self.assertEqual(ours, committed)
                printed = as_ansible_prints(committed)
                if any_order:
                    self.assertEqual(sorted(theirs), sorted(printed), "Ansible lists other hosts")
                else:
                    self.assertEqual(theirs, printed, "the committed .expected is stale")
                self.assertEqual(we_failed, they_failed, "a warning exactly when Ansible cannot parse the file")

    def ansible_limit(self, path, limit):
        """The hosts Ansible's --limit keeps of `path`; [] where it keeps none; None where it stops on the
        limit itself (a limit file missing or no file)."""
        env = dict(os.environ, HOME=self.home, ANSIBLE_LOCALHOST_WARNING="False",
                   ANSIBLE_INVENTORY_UNPARSED_WARNING="False", ANSIBLE_NOCOLOR="1")
        env.pop("ANSIBLE_CONFIG", None)
        p = subprocess.run([self.ansible, "-i", path, "all", "--list-hosts", "--limit", limit], cwd=self.home,
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        if p.returncode != 0 and ("leaves us with no hosts to target" in p.stderr
                                  or "No hosts matched the subscripted pattern" in p.stderr):
            return []
        if p.returncode != 0 and ("Unable to find limit file" in p.stderr or "must be a file" in p.stderr):
            return None
        self.assertEqual(p.returncode, 0, p.stderr)
        return [line[4:] for line in lines_of(p.stdout) if line.startswith("    ")]

    def our_limit(self, path, limit):
        """What list-hosts --limit gives, run where Ansible runs: hosts, None (refused) or "not checked"."""
        p = subprocess.run([self.reader, "--limit", limit, path], cwd=self.home, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        if p.returncode == 3:
            return "not checked"
        if p.returncode == 4:
            return None
        self.assertEqual(p.returncode, 0, p.stderr)
        return as_ansible_prints(lines_of(text_of(p.stdout)))

    def test_limit_forms_select_what_ansible_selects(self):
        # How a limit is split, read from a file and looked up: every form is checked, and selects what
        # Ansible selects, or is refused where Ansible stops on it.
        path = os.path.join(self.home, "forms.yml")
        with open(path, "w") as f:
            f.write("all:\n  hosts:\n    '!x':\n    '&y':\n    10.0.0.1:\n  children:\n"
                    "    web:\n      hosts:\n        web1:\n        web2:\n        web3:\n"
                    "    db:\n      hosts:\n        db1:\n        db2:\n")
        with open(os.path.join(self.home, "retry.txt"), "w") as f:
            f.write("  web1\r\ntypo,db1\n\n!x\n&db*\n")
        with open(os.path.join(self.home, "regex.txt"), "w") as f:
            f.write("~web{1,2}\n~db\\d{1,1}$\n")
        with open(os.path.join(self.home, "excl.txt"), "w") as f:
            f.write("!web*\n")
        os.makedirs(os.path.join(self.home, "subdir"), exist_ok=True)
        limits = ["web db", "web[", "web:db", "web:!db1", "web\u00a0db", " web\t:db[0] ", "[wd]*:!db*",
                  "web[0:1]:db", "10.0.0.[1:3]", "10.0.0.1:22", "web1:22", "[::1]:22", "web,!x", "web,&y",
                  "!x", "&y", "web[1:99999999999999999999],db", "web[123456789012345678]", "web[-99999999999999999999]",
                  "@retry.txt", "web2,@retry.txt", "web,@excl.txt", "@missing.txt", "db,@subdir", "@",
                  "web1,localhost", "localhost", "127.0.0.1,&localhost", "::1", "localhost[0],db1", "nothing[0],db1",
                  "~web[12]$", "~eb", "~(?i)DB", "~.*[!&]", "~\\d+\\.", "web,!~.*3$", "~w|d", "@regex.txt"]
        checks = [(limit, self.our_limit(path, limit)) for limit in limits]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            theirs = list(pool.map(lambda limit: self.ansible_limit(path, limit), limits))
        for (limit, ours), their in zip(checks, theirs):
            with self.subTest(limit=limit):
                self.assertNotEqual(ours, "not checked")
                self.assertEqual(None if ours is None else sorted(ours), None if their is None else sorted(their))

    def test_limits_select_what_ansible_selects(self):
        # The host selection of the limit check against Ansible's own --limit,
        # over the fixtures: which hosts, as a set (the order is Ansible's walk).
        limits = ["all", "*", "web*", "w?b*", "[wd]*", "[!w]*", "*.lab", "all,!web*", "web*,&db*", "!db*",
                  "nonexistent", "web*,nonexistent", "db,web", "*[0-9]", "ungrouped",
                  "web[0]", "web[-1]", "web[1:]", "web[0:1]", "web[2:0]", "db[7]", "ungrouped[0],web[1]",
                  "~w.b", "~.*[0-9]$,!~d", "all[1:2]", "all[-1]"]
        cases = []
        for name in fixture_files():
            path = os.path.join(FIXTURES, name)
            if not self.run_ours(path)[0]:
                continue
            for limit in limits:
                ours = self.our_limit(path, limit)
                if ours != "not checked":
                    cases.append((name, limit, path, sorted(ours)))
        self.assertGreater(len(cases), 100)
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            theirs = list(pool.map(lambda c: sorted(self.ansible_limit(c[2], c[1])), cases))
        for (name, limit, _, ours), their in zip(cases, theirs):
            with self.subTest(fixture=name, limit=limit):
                self.assertEqual(ours, their)

    def test_subscripts_over_parent_groups_pick_in_ansibles_order(self):
        # Where at most one group of each level below adds groups to the next, Ansible's order of a
        # parent's hosts is fixed: the subscript picks as Ansible picks, run after run. Elsewhere the
        # check says it cannot follow the subscript.
        path = os.path.join(self.home, "parents.yml")
        with open(path, "w") as f:
            f.write("all:\n  children:\n    parent:\n      hosts:\n        p1:\n      children:\n"
                    "        web:\n          hosts:\n            web1:\n            web2:\n"
                    "        mid:\n          hosts:\n            m1:\n            web1:\n          children:\n"
                    "            db:\n              hosts:\n                db1:\n                db2:\n"
                    "    other:\n      hosts:\n        o1:\n")
        unstable = os.path.join(self.home, "unstable.yml")
        with open(unstable, "w") as f:
            f.write("all:\n  children:\n    a:\n      children:\n        a1:\n          hosts:\n            h1:\n"
                    "    b:\n      children:\n        b1:\n          hosts:\n            h2:\n")
        limits = ["parent[0]", "parent[1:3]", "parent[-1]", "parent[3:]", "all[2:4]", "all[-1]", "mid[1:]",
                  "p*[2]", "parent[0],mid[-1]"]
        for limit in limits:
            with self.subTest(limit=limit):
                ours = self.our_limit(path, limit)
                self.assertNotEqual(ours, "not checked")
                for _ in range(3):
                    self.assertEqual(sorted(ours), sorted(self.ansible_limit(path, limit)))
        self.assertEqual(self.our_limit(unstable, "all[0]"), "not checked")
        self.assertEqual(self.our_limit(unstable, "a[0]"), ["h1"])

    def test_random_inventories_match_ansible(self):
        differing, summary = random_inventories.run(self.reader, count=48, seed=20261218, jobs=4)
        print(summary)
        self.assertEqual([d[:2] for d in differing], [])


if __name__ == "__main__":
    unittest.main()
