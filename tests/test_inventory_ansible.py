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
        lines = f.read().splitlines()
    any_order = bool(lines) and lines[0].startswith(ANY_ORDER)
    return (lines[1:] if any_order else lines), any_order


def as_ansible_prints(names):
    """`names` as Ansible's display writes them: a name keeps a byte that is
    not UTF-8 (as a surrogate escape) and is printed with '?' in its place."""
    return [re.sub("[\udc80-\udcff]", "?", n) for n in names]


def text_of(output):
    return output.decode("utf-8", errors="surrogateescape")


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
        lines = p.stdout.splitlines()
        starts = [i for i, line in enumerate(lines) if HOSTS_LINE.match(line)]
        self.assertEqual(len(starts), 1, p.stdout)
        count = int(HOSTS_LINE.match(lines[starts[0]]).group(1))
        hosts = [line[4:] for line in lines[starts[0] + 1:]]
        self.assertEqual(len(hosts), count, p.stdout)
        return hosts, "Unable to parse" in p.stderr

    def run_ours(self, path):
        p = subprocess.run([self.reader, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return text_of(p.stdout).splitlines(), "could not be read as an inventory" in text_of(p.stderr)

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
        """The hosts Ansible's --limit keeps of `path`; [] where it keeps none."""
        env = dict(os.environ, HOME=self.home, ANSIBLE_LOCALHOST_WARNING="False",
                   ANSIBLE_INVENTORY_UNPARSED_WARNING="False", ANSIBLE_NOCOLOR="1")
        env.pop("ANSIBLE_CONFIG", None)
        p = subprocess.run([self.ansible, "-i", path, "all", "--list-hosts", "--limit", limit], cwd=self.home,
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        if p.returncode != 0 and ("leaves us with no hosts to target" in p.stderr
                                  or "No hosts matched the subscripted pattern" in p.stderr):
            return []
        self.assertEqual(p.returncode, 0, p.stderr)
        return [line[4:] for line in p.stdout.splitlines() if line.startswith("    ")]

    def test_limits_select_what_ansible_selects(self):
        # The host selection of the limit check against Ansible's own --limit,
        # over the fixtures: which hosts, as a set (the order is Ansible's walk).
        limits = ["all", "*", "web*", "w?b*", "[wd]*", "[!w]*", "*.lab", "all,!web*", "web*,&db*", "!db*",
                  "nonexistent", "web*,nonexistent", "db,web", "*[0-9]", "ungrouped",
                  "web[0]", "web[-1]", "web[1:]", "web[0:1]", "web[2:0]", "db[7]", "ungrouped[0],web[1]"]
        cases = []
        for name in fixture_files():
            path = os.path.join(FIXTURES, name)
            if not self.run_ours(path)[0]:
                continue
            for limit in limits:
                p = subprocess.run([self.reader, "--limit", limit, path], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60)
                if p.returncode != 3:  # 3: not checked, nothing to compare
                    self.assertEqual(p.returncode, 0, p.stderr)
                    cases.append((name, limit, path, sorted(as_ansible_prints(text_of(p.stdout).splitlines()))))
        self.assertGreater(len(cases), 100)
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            theirs = list(pool.map(lambda c: sorted(self.ansible_limit(c[2], c[1])), cases))
        for (name, limit, _, ours), their in zip(cases, theirs):
            with self.subTest(fixture=name, limit=limit):
                self.assertEqual(ours, their)

    def test_random_inventories_match_ansible(self):
        differing, summary = random_inventories.run(self.reader, count=48, seed=20261218, jobs=4)
        print(summary)
        self.assertEqual([d[:2] for d in differing], [])


if __name__ == "__main__":
    unittest.main()
