"""End to end: the dialogs answered on the command line (with and without a
terminal), the record of runs (RUN_HISTORY=on) in its file and in the system
log, --history, --log and --again, against the Vault and Git fixtures."""

import json
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from fixtures.launcher import BASE_PATH, LAUNCHER, FakePlaybook, LauncherTestCase, read_file, run_without_terminal, \
    wait_for, without_revision_line, write_program
from fixtures.stack import REPO_NAME, Stack, sample_repo_files

INVENTORY_TITLE = "Inventory Selection - Version"
ANSWERED = ("--inventory", "hosts_roles.yml", "--role", "web", "--role", "db", "--limit", "web01",
            "--limit=Debian 12", "--limit-custom", "db01.infra.lan,!backup*")
SECRET_VALUE = "extra-var-value-that-the-system-log-must-not-show"
RECORD_FIELDS = ["event", "run", "start", "user", "host", "pid", "pid_start", "clone_dir", "gitlab_url", "branch", "commit",
                 "local_changes", "inventory", "roles", "skipped_roles", "limit", "extra"]
END_FIELDS = RECORD_FIELDS + ["output", "status", "signal", "failed_hosts", "duration"]


class ScriptedRunsTest(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stack = Stack(os.path.join(cls.root, "stack"))
        cls.stack.__enter__()
        cls.addClassCleanup(cls.stack.__exit__, None, None, None)
        cls.fake_bin = os.path.join(cls.root, "fakebin")
        FakePlaybook(cls.fake_bin)

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="test-", dir=self.root)
        self.state = os.path.join(self.workdir, "state")
        self.record = os.path.join(self.state, "playbook-launcher", "runs.jsonl")

    def env(self, mode=None, history="on", **settings):
        """The launcher's environment: the fake playbook (in `mode`), the record in this test's state directory."""
        fake = tempfile.mkdtemp(prefix="fake-", dir=self.workdir)
        env = self.stack.launcher_env(dict(FakePlaybook(self.fake_bin).settings(fake, mode),
                                           XDG_STATE_HOME=self.state, RUN_HISTORY=history, **settings))
        return env, fake

    def run_scripted(self, args, mode=None, **settings):
        env, fake = self.env(mode, **settings)
        status, out, err = run_without_terminal(args, cwd=self.stack.run_dir, env=env)
        return status, out, err, fake

    def records(self):
        with open(self.record, encoding="utf-8", errors="surrogateescape") as f:
            return [json.loads(line) for line in f.read().splitlines()]

    def assert_nothing_secret(self, text):
        for secret in (self.stack.gitlab_token, self.stack.vault_password, self.stack.vault_token,
                       self.stack.scratch_dir):  # the last one: a value only .env holds
            self.assertNotIn(secret, text)

    def fake_args(self, fake):
        args = read_file(os.path.join(fake, "args")).splitlines()
        i = args.index("--vault-password-file")
        return args[:i] + args[i + 2:]  # without the password's descriptor

    def test_all_answers_given_run_without_a_terminal_and_are_recorded(self):
        status, out, err, fake = self.run_scripted(ANSWERED + ("--", "-e", "note=" + SECRET_VALUE, "--check"))
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        limit = "['web01.infra.lan', 'debian12', 'db01.infra.lan,!backup*']"
        self.assertIn("Selected roles: ['web', 'db']", lines)
        self.assertIn("Running playbook all.yml with inventory hosts_roles.yml and limit " + limit, lines)
        self.assertIn("Execution finished successfully.", lines)
        self.assertNotIn("web02.infra.lan", lines, "the host listing goes with the dialog only")
        self.assertEqual(self.fake_args(fake),
                         ["-i", "hosts_roles.yml", self.stack.clone_dir + "/all.yml",
                          "--limit", "web01.infra.lan,debian12,db01.infra.lan,!backup*", "--tags", "web,db",
                          "-e", "note=" + SECRET_VALUE, "--check"])
        self.assertRegex(without_revision_line(self, err), r"^playbook-launcher: the limit matches \d+ of 5 hosts")

        start, end = self.records()
        self.assertEqual(list(start), RECORD_FIELDS)
        self.assertEqual(list(end), END_FIELDS)
        commit = subprocess.run(["git", "-C", self.stack.clone_dir, "rev-parse", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
        self.assertRegex(start["run"], r"^[0-9a-f]{32}$")
        self.assertRegex(start["start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(start["pid"], end["pid"])
        self.assertGreater(start["pid_start"], 0)
        self.assertEqual({k: start[k] for k in RECORD_FIELDS[7:]}, {
            "clone_dir": self.stack.clone_dir, "gitlab_url": self.stack.repo_url, "branch": "main",
            "commit": commit, "local_changes": False, "inventory": "hosts_roles.yml", "roles": ["web", "db"],
            "skipped_roles": [], "limit": ["web01.infra.lan", "debian12", "db01.infra.lan,!backup*"],
            "extra": ["-e", "note=" + SECRET_VALUE, "--check"]})
        self.assertEqual(start["user"], "root" if os.geteuid() == 0 else os.environ.get("USER", start["user"]))
        self.assertEqual(start["host"], socket.gethostname())
        self.assertEqual({k: end[k] for k in RECORD_FIELDS[1:]}, {k: start[k] for k in RECORD_FIELDS[1:]})
        self.assertEqual((end["status"], end["signal"]), (0, ""))
        # Milliseconds: the fake playbook may end within the first one.
        self.assertGreaterEqual(end["duration"], 0)
        self.assertLess(end["duration"], 30)
        with open(self.record, encoding="utf-8") as f:
            self.assert_nothing_secret(f.read())
        self.assertEqual(stat.S_IMODE(os.stat(self.record).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.record)).st_mode), 0o700)

    def test_failed_and_interrupted_runs_record_how_they_ended(self):
        status, _, err, _ = self.run_scripted(ANSWERED, mode="fail")
        self.assertEqual(status, 3, err)

        # The operator's interrupt reaches the launcher and the playbook alike.
        env, fake = self.env("trap-term")
        proc = subprocess.Popen([LAUNCHER, *ANSWERED], cwd=self.stack.run_dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        self.assertTrue(wait_for(lambda: read_file(os.path.join(fake, "pid")), 60), "the playbook did not start")
        os.killpg(proc.pid, signal.SIGINT)
        self.assertEqual(proc.wait(timeout=30), 130)
        proc.stderr.close()

        # A terminating signal to the launcher alone: the end line comes from its handler.
        env, fake = self.env("trap-term")
        proc = subprocess.Popen([LAUNCHER, *ANSWERED], cwd=self.stack.run_dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.assertTrue(wait_for(lambda: read_file(os.path.join(fake, "pid")), 60), "the playbook did not start")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), -signal.SIGTERM)
        self.assertEqual(read_file(os.path.join(fake, "got")).strip(), "TERM")

        records = self.records()
        self.assertEqual([r["event"] for r in records], ["start", "end"] * 3)
        ends = [r for r in records if r["event"] == "end"]
        self.assertEqual([(r["status"], r["signal"]) for r in ends], [(3, ""), (130, "SIGINT"), (143, "SIGTERM")])
        for r in ends:
            self.assertEqual(list(r), END_FIELDS)
            self.assertEqual(r["limit"], ["web01.infra.lan", "debian12", "db01.infra.lan,!backup*"])
        self.assertEqual(len({r["run"] for r in records}), 3)

    def test_nothing_is_recorded_with_the_setting_off(self):
        for history in ("", "off"):
            status, _, err, _ = self.run_scripted(ANSWERED, history=history)
            self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(self.state))
        status, _, err, _ = self.run_scripted(ANSWERED, history="yes")
        self.assertEqual((status, err), (1, "playbook-launcher: RUN_HISTORY is 'yes': leave it empty (or off) for "
                                            "no record of runs, or set it to on\n"))

    def test_history_shows_the_recorded_runs(self):
        env, _ = self.env()
        status, out, err = run_without_terminal(["--history"], cwd=self.stack.run_dir, env=env)
        self.assertEqual((status, out.splitlines()), (0, ["ID  START  USER  COMMIT  INVENTORY  ROLES  LIMIT  ARGUMENTS  MODE  RESULT  "
                                                          "DURATION"]))
        self.assertEqual(err, "playbook-launcher: no run is recorded in %s: set RUN_HISTORY=on to record runs\n"
                         % self.record)
        self.assertEqual(self.run_scripted(ANSWERED)[0], 0)
        self.assertEqual(self.run_scripted(ANSWERED[:2] + ("--no-roles", "--skip-role", "web", "--limit", "all"),
                                           mode="fail")[0], 3)
        status, out, err = run_without_terminal(["--history"], cwd=self.stack.run_dir, env=env)
        self.assertEqual((status, err), (0, ""))
        rows = out.splitlines()
        self.assertEqual(len(rows), 3, out)
        commit = self.records()[0]["commit"][:10]
        self.assertRegex(rows[1], r"^[0-9a-f]{8}  \d{4}-\d\d-\d\d \d\d:\d\d  \S+ +%s  hosts_roles\.yml  web,db +"
                                  r"web01\.infra\.lan,debian12,db01\.infra\.lan,!backup\* +- +- +ok +\d+s$" % commit)
        self.assertRegex(rows[2], r"  hosts_roles\.yml  \(all\) skip:web +all +- +- +status 3 +\d+s$")
        self.assertEqual(self.records()[-1]["skipped_roles"], ["web"])
        status, out, _ = run_without_terminal(["--history", "1"], cwd=self.stack.run_dir, env=env)
        self.assertEqual(len(out.splitlines()), 2)
        status, out, _ = run_without_terminal(["--history", "1", "--json"], cwd=self.stack.run_dir, env=env)
        with open(self.record, encoding="utf-8") as f:
            self.assertEqual(out, "".join(f.read().splitlines(keepends=True)[2:]))

    def test_history_tells_a_check_run_and_a_live_one(self):
        env, fake = self.env("trap-term")
        proc = subprocess.Popen([LAUNCHER, *ANSWERED, "--", "-vC", "-e", "x=" + SECRET_VALUE], cwd=self.stack.run_dir,
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.assertTrue(wait_for(lambda: read_file(os.path.join(fake, "pid")), 60), "the playbook did not start")
        status, out, err = run_without_terminal(["--history"], cwd=self.stack.run_dir, env=env)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), -signal.SIGTERM)
        self.assertEqual(status, 0, err)
        self.assertRegex(out.splitlines()[1], r"  -vC -e \*\*\*  check  running  -$")
        self.assertNotIn(SECRET_VALUE, out)
        # Its start line alone, as a launcher killed outright leaves it: no end.
        with open(self.record, encoding="utf-8") as f:
            start = f.readline()
        with open(self.record, "w", encoding="utf-8") as f:
            f.write(start)
        status, out, err = run_without_terminal(["--history"], cwd=self.stack.run_dir, env=env)
        self.assertRegex(out.splitlines()[1], r"  check  no end  -$")

    def test_again_repeats_the_last_recorded_run(self):
        status, _, err, first = self.run_scripted(ANSWERED + ("--", "--diff"))
        self.assertEqual(status, 0, err)
        status, out, err, again = self.run_scripted(["--again"])
        self.assertEqual(status, 0, err)
        self.assertEqual(self.fake_args(again), self.fake_args(first))
        self.assertIn("playbook-launcher: repeating the run of ", err)
        self.assertIn("inventory hosts_roles.yml, roles ['web', 'db'], limit ['web01.infra.lan', 'debian12', "
                      "'db01.infra.lan,!backup*'], arguments ['--diff']\n", err)
        self.assertIn("Selected roles: ['web', 'db']", out.splitlines())
        # What is given beside it wins.
        status, _, err, beside = self.run_scripted(["--again", "--inventory", "hosts_init.yml", "--no-roles", "--",
                                                    "--check"])
        self.assertEqual(status, 0, err)
        self.assertEqual(self.fake_args(beside),
                         ["-i", "hosts_init.yml", self.stack.clone_dir + "/all.yml",
                          "--limit", "web01.infra.lan,debian12,db01.infra.lan,!backup*", "--check"])
        runs = [r for r in self.records() if r["event"] == "end"]
        self.assertEqual([r["inventory"] for r in runs], ["hosts_roles.yml", "hosts_roles.yml", "hosts_init.yml"])

        # A record edited by hand is held to the command line's rules.
        with open(self.record, encoding="utf-8") as f:
            text = f.read()
        with open(self.record, "w", encoding="utf-8") as f:
            f.write(text.replace('"extra":["--check"]', '"extra":["-lweb*"]'))
        status, out, err, _ = self.run_scripted(["--again"])
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "playbook-launcher: --again: the recorded arguments are refused: argument '-lweb*' "
                              "(-l): the host limit is chosen in the launcher's host-limit dialog; it cannot be "
                              "given after '--' (see --help)\n")

        status, out, err, _ = self.run_scripted(["--again"], history="")
        self.assertEqual((status, out, err), (2, "", "playbook-launcher: --again repeats a recorded run, and runs "
                                                     "are recorded only with RUN_HISTORY=on\n"))
        status, out, err, _ = self.run_scripted(["--again"], CLONE_DIR=os.path.join(self.workdir, "other"))
        self.assertEqual((status, out), (2, ""))
        self.assertRegex(err, r"^playbook-launcher: note: the environment's CLONE_DIR is used, not the value in "
                              r"\S+/\.env\nplaybook-launcher: --again: no run on \S+/other is recorded in "
                              r"\S+runs\.jsonl\n$")

    def test_log_goes_through_the_pager_on_a_terminal(self):
        self.assertEqual(self.run_scripted(ANSWERED)[0], 0)
        run = self.records()[-1]["run"]
        output = os.path.join(self.state, "playbook-launcher", "runs", run, "output.log")
        with open(output, "w", encoding="utf-8") as f:
            f.write("".join("line %d\n" % n for n in range(1, 201)))
        env, _ = self.env()
        # $PAGER split on blanks, never a shell: the quote reaches sed as it is.
        t = self.start_pane(self.stack.run_dir, dict(env, PAGER="  sed  -e s/^/'paged:/"), args=["--log"])
        self.assertEqual(t.wait_status(), "exit 0")
        self.assertIn("'paged:line 200", t.history())
        # less by default, LESS=FRX: the terminal's Ctrl-C is the pager's, q ends both.
        t = self.start_pane(self.stack.run_dir, env, args=["--log", run[:8]], height=20)
        t.wait_for_screen("line 19", timeout=30)
        t.keys("C-c")
        t.keys("q")
        self.assertEqual(t.wait_status(), "exit 0")
        self.assertNotIn("line 40", t.history())
        # Not a terminal: written plainly.
        status, out, err = run_without_terminal(["--log"], cwd=self.stack.run_dir, env=env)
        self.assertEqual((status, err, out.count("\n")), (0, "", 200))

    def test_a_run_prunes_the_directories_of_the_oldest(self):
        runs = os.path.join(self.state, "playbook-launcher", "runs")
        os.makedirs(runs, mode=0o700)
        os.chmod(os.path.dirname(runs), 0o700)
        old = ["%032x" % n for n in range(100)]
        for n, run in enumerate(old):
            os.mkdir(os.path.join(runs, run))
            os.utime(os.path.join(runs, run), (1000 + n, 1000 + n))
        status, _, err, _ = self.run_scripted(ANSWERED)
        self.assertEqual(status, 0, err)
        self.assertNotIn("pruned", err)
        self.assertEqual(sorted(os.listdir(runs)), sorted(old[1:] + [self.records()[-1]["run"]]))

    def test_a_link_on_the_way_is_followed_once(self):
        # CLONE_DIR reached through the operator's own link, pointed at another
        # tree once the sync is done (here by the tag listing, which the run
        # waits for): the playbook still runs in the tree that was judged, and
        # the argument list printed is the one run.
        first, second = (os.path.join(self.workdir, name) for name in ("first", "second"))
        os.mkdir(first)
        link = os.path.join(self.workdir, "ops")
        os.symlink("first", link)
        clone_dir = os.path.join(link, "playbooks")
        status, _, err, _ = self.run_scripted(["--inventory", "hosts_init.yml", "--no-roles", "--limit", "all"],
                                              CLONE_DIR=clone_dir)
        self.assertEqual(status, 0, err)
        shutil.copytree(os.path.join(first, "playbooks"), os.path.join(second, "playbooks"), symlinks=True)
        swapping = os.path.join(self.workdir, "swapping-bin")
        write_program(swapping, "ansible-playbook", (
            "#!/bin/sh\n"
            "for a; do\n"
            "  if [ \"$a\" = --list-tags ]; then ln -sfn second %s; echo '      TASK TAGS: [db, web]'; exit 0; fi\n"
            "done\n"
            "pwd -P > \"$FAKE_PLAYBOOK_DIR/cwd\"\n"
            "printf '%%s\\n' \"$@\" > \"$FAKE_PLAYBOOK_DIR/args\"\n") % shlex.quote(link))
        status, out, err, fake = self.run_scripted(ANSWERED, CLONE_DIR=clone_dir,
                                                   PATH=swapping + os.pathsep + BASE_PATH)
        self.assertEqual(status, 0, err)
        self.assertEqual(os.readlink(link), "second", "the link was pointed elsewhere during the run")
        judged = os.path.join(os.path.realpath(first), "playbooks")
        self.assertEqual(read_file(os.path.join(fake, "cwd")), judged + "\n")
        args = self.fake_args(fake)
        self.assertEqual(args[2], judged + "/all.yml")
        self.assertIn("'%s/all.yml'" % judged, [line for line in out.splitlines() if line.startswith("['")][0])
        # Lines of the launcher's own, and the record, keep CLONE_DIR as written.
        self.assertEqual([r["clone_dir"] for r in self.records()][-1], clone_dir)
        self.assertIn("playbook-launcher: note: the environment's CLONE_DIR is used", err)

    def test_refusals(self):
        # Judged before anything is contacted: status 2, nothing on standard output.
        for args, why in [
            (["--inventory", "hosts_other.yml"], "--inventory 'hosts_other.yml' is not an inventory the launcher "
                                                 "offers: hosts_init.yml or hosts_roles.yml"),
            (["--limit-custom", "a", "--limit-custom", "b"], "--limit-custom is given twice"),
        ]:
            status, out, err, _ = self.run_scripted(args)
            self.assertEqual((status, out, err), (2, "", "playbook-launcher: %s\n" % why))
        # Judged against the working copy, right after the sync: status 1.
        roles = os.path.join(self.stack.clone_dir, "roles")
        for args, why in [
            (["--role", "web", "--role", "mail"], "--role 'mail' is not a role of %s: it offers "
                                                  "['base', 'db', 'web']" % roles),
            (["--skip-role", "mail"], "--skip-role 'mail' is not a role of %s: it offers ['base', 'db', 'web']"
                                      % roles),
            (["--role", "web", "--skip-role", "web"], "--skip-role 'web' is also ticked: a role is either run or "
                                                      "skipped"),
            (["--limit", "Fedora 40"], "--limit 'Fedora 40' is neither a value nor a label of the host-limit "
                                       "table (limit_table.yml, or the built-in rows): its rows are ['All hosts: all', "
                                       "'web01: web01.infra.lan', 'web02: web02.infra.lan', 'db01: db01.infra.lan', "
                                       "'backup01: backup01.infra.lan', 'monitor01: monitor01.infra.lan', "
                                       "'Ubuntu 22.04: ubuntu2204', 'Ubuntu 24.04: ubuntu2404', 'Debian 11: debian11', "
                                       "'Debian 12: debian12', 'Rocky 9: rocky9']; for a pattern of your own, give "
                                       "--limit-custom 'Fedora 40'"),
            (["--limit", "web01", "--limit", "web01.infra.lan"], "--limit 'web01.infra.lan' names the row 'web01' a "
                                                                 "second time"),
        ]:
            full = ["--inventory", "hosts_roles.yml", "--no-roles", "--limit", "all"]
            given = {a for a in args if a.startswith("--")}
            if "--role" in given:
                full = ["--inventory", "hosts_roles.yml", "--limit", "all"]
            if "--limit" in given:
                full = ["--inventory", "hosts_roles.yml", "--no-roles"]
            status, out, err, fake = self.run_scripted(full + args)
            self.assertEqual(status, 1, err)
            self.assertIn("Updating repository...", out)
            self.assertEqual(without_revision_line(self, err), "playbook-launcher: %s\n" % why)
            self.assertIsNone(read_file(os.path.join(fake, "args")), "the playbook ran")
        # A dialog left to show needs a terminal, checked before Vault; the line names what is missing.
        for args, missing in [(["--inventory", "hosts_roles.yml", "--no-roles"],
                               "the host limit (--limit or --limit-custom)"),
                              (["--limit", "all"], "the inventory (--inventory), the roles (--role or --no-roles)")]:
            status, out, err, _ = self.run_scripted(args)
            self.assertEqual((status, out), (1, ""))
            self.assertRegex(err, r"^playbook-launcher: no terminal for the dialogs: cannot open /dev/tty \([^)]*\); "
                                  r"not given on the command line: %s\n$" % re.escape(missing))

    def test_each_option_answers_its_dialog_in_a_terminal(self):
        # The dialogs left, in order, each answered by its keys: a dialog
        # shown wrongly would stand where the next one is awaited.
        inventory = (INVENTORY_TITLE, ("Enter", "Tab", "Enter"))
        roles = ("Role Selection", ("Tab", "Enter"))
        limit = ("Inventory Limit", ("Space", "Tab", "Enter"))
        cases = [
            (("--inventory", "hosts_init.yml"), [roles, limit],
             "Running playbook all.yml with inventory hosts_init.yml and limit ['all']"),
            (("--role", "base"), [inventory, limit], "Selected roles: ['base']"),
            (("--limit", "Rocky 9"), [inventory, roles],
             "Running playbook all.yml with inventory hosts_init.yml and limit ['rocky9']"),
        ]
        for args, dialogs, line in cases:
            with self.subTest(args=args):
                env, _ = self.env()
                t = self.start_pane(self.stack.run_dir, env, args=args, width=100, height=30)
                for title, keys in dialogs:
                    t.wait_for_screen(title, timeout=60)
                    t.keys(*keys)
                self.assertEqual(t.wait_status(), "exit 0")
                self.assertIn(line, t.history())


def closed_port():
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FailedHostsTest(LauncherTestCase):
    """The real ansible-playbook: a play fails on db01, web02 cannot be reached
    (SSH to a closed port); the record keeps both, --again --failed runs them."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        failing_db = "- name: Break\n  ansible.builtin.fail:\n    msg: the sample db role fails on purpose\n"
        inventory = sample_repo_files()["hosts_roles.yml"].replace(
            "        web02.infra.lan:\n",
            "        web02.infra.lan:\n          ansible_connection: ssh\n          ansible_host: 127.0.0.1\n"
            "          ansible_port: %d\n" % closed_port(), 1)
        cls.stack = Stack(os.path.join(cls.root, "stack"),
                          repo_files={"roles/db/tasks/main.yml": failing_db, "hosts_roles.yml": inventory})
        cls.stack.__enter__()
        cls.addClassCleanup(cls.stack.__exit__, None, None, None)

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="state-", dir=self.root)
        self.record = os.path.join(self.state, "playbook-launcher", "runs.jsonl")

    def run_real(self, args, **settings):
        env = self.stack.launcher_env(dict(XDG_STATE_HOME=self.state, RUN_HISTORY="on", **settings))
        return run_without_terminal(["--inventory", "hosts_roles.yml", "--no-roles", *args], cwd=self.stack.run_dir,
                                    env=env)

    def ends(self):
        with open(self.record, encoding="utf-8") as f:
            return [r for r in map(json.loads, f.read().splitlines()) if r["event"] == "end"]

    def recap_hosts(self, out):
        return sorted(re.findall(r"^(\S+)\s+: ok=", out, re.M))

    def test_failed_and_unreachable_hosts_are_recorded_named_and_run_again(self):
        status, out, err = self.run_real(["--limit-custom", "web*,db*"])
        self.assertEqual(status, 4, err)
        self.assertIn("not all jobs finished", out)
        end, = self.ends()
        failed = ["db01.infra.lan", "web02.infra.lan"]
        self.assertEqual(end["failed_hosts"], failed)
        run_dir = os.path.join(self.state, "playbook-launcher", "runs", end["run"])
        retry = os.path.join(run_dir, "all.retry")
        self.assertEqual(stat.S_IMODE(os.stat(run_dir).st_mode), 0o700)
        self.assertIn("to retry, use: --limit @" + retry, out)
        self.assertEqual(err.splitlines()[-1],
                         "playbook-launcher: 2 of 3 hosts failed or were unreachable: db01.infra.lan, "
                         "web02.infra.lan; to run them again: playbook-launcher --again --failed")

        status, out, err = self.run_real(["--again", "--failed"])
        self.assertEqual(status, 4, err)
        self.assertIn("'--limit', '@%s'" % retry, out)
        self.assertEqual(self.recap_hosts(out), failed)
        again = self.ends()[-1]
        self.assertEqual((again["limit"], again["failed_hosts"]), (["@" + retry], failed))
        self.assertRegex(err.splitlines()[-1], r"^playbook-launcher: 2 (of 2 )?hosts failed or were unreachable: ")

        # A clean run records none, and --again --failed after it is refused before anything is contacted.
        status, out, err = self.run_real(["--limit", "web01.infra.lan"])
        self.assertEqual(status, 0, err)
        self.assertEqual(self.ends()[-1]["failed_hosts"], [])
        self.assertNotIn("failed or were unreachable", err)
        status, out, err = self.run_real(["--again", "--failed"], VAULT_ADDR="https://127.0.0.1:1")
        self.assertEqual((status, out), (2, ""))
        note, refusal = err.splitlines()
        self.assertTrue(note.startswith("playbook-launcher: note: the environment's VAULT_ADDR is used"), note)
        self.assertEqual(refusal, "playbook-launcher: --again --failed: the last run on %s had no failed or "
                                  "unreachable host" % self.stack.clone_dir)

    def test_the_sites_own_retry_settings_win(self):
        status, out, err = self.run_real(["--limit-custom", "web*,db*"], ANSIBLE_RETRY_FILES_ENABLED="false")
        self.assertEqual(status, 4, err)
        end, = self.ends()
        self.assertIsNone(end["failed_hosts"])
        self.assertNotIn("to retry, use", out)
        self.assertNotIn("failed or were unreachable", err)
        self.assertNotIn("all.retry", os.listdir(os.path.join(self.state, "playbook-launcher", "runs", end["run"])))
        status, out, err = self.run_real(["--again", "--failed"])
        self.assertEqual(status, 2)
        self.assertRegex(err, r"^playbook-launcher: --again --failed: the last run on \S+ kept no retry file of its "
                              r"own .*: its failed hosts are not known\n$")


    def test_the_kept_output_is_shown_unless_the_site_logs_itself(self):
        status, out, err = self.run_real(["--limit-custom", "web*,db*"])
        self.assertEqual(status, 4, err)
        end, = self.ends()
        kept = os.path.join(self.state, "playbook-launcher", "runs", end["run"], "output.log")
        self.assertEqual(end["output"], kept)
        for args in (["--log"], ["--log", end["run"][:8]], ["--log=" + end["run"][:5]]):
            status, log, err = run_without_terminal(args, cwd=self.stack.run_dir, env=self.stack.launcher_env(
                dict(XDG_STATE_HOME=self.state)))
            self.assertEqual((status, err), (0, ""), args)
            self.assertIn("PLAY RECAP", log)
            self.assertRegex(log, r"(?m)^\d{4}-\d\d-\d\d [\d:,]+ p=\d+ u=\S+ n=ansible .*db01\.infra\.lan\s+: ok=")
        status, _, err = run_without_terminal(["--log", "x"], cwd=self.stack.run_dir,
                                              env=self.stack.launcher_env(dict(XDG_STATE_HOME=self.state)))
        self.assertEqual((status, err), (1, "playbook-launcher: --log: no run recorded in %s has an id beginning with "
                                            "'x'\n" % self.record))

        # The site's own log, from the environment or from the working copy's ansible.cfg: left alone and named.
        site_log = os.path.join(self.state, "site.log")
        config = os.path.join(self.stack.clone_dir, "ansible.cfg")
        self.addCleanup(lambda: os.path.exists(config) and os.remove(config))
        for how in ("environment", "ansible.cfg"):
            with self.subTest(how):
                if how == "environment":
                    status, out, err = self.run_real(["--limit", "web01.infra.lan"], ANSIBLE_LOG_PATH=site_log)
                else:
                    with open(config, "w", encoding="utf-8") as f:
                        f.write("[defaults]\nlog_path = %s\n" % site_log)
                    status, out, err = self.run_real(["--limit", "web01.infra.lan"])
                self.assertEqual(status, 0, err)
                end = self.ends()[-1]
                self.assertEqual(end["output"], site_log)
                run_dir = os.path.join(self.state, "playbook-launcher", "runs", end["run"])
                self.assertNotIn("output.log", os.listdir(run_dir))
                with open(site_log, encoding="utf-8") as f:
                    self.assertIn("PLAY RECAP", f.read())
                os.remove(site_log)
                status, log, err = run_without_terminal(["--log"], cwd=self.stack.run_dir,
                                                        env=self.stack.launcher_env(dict(XDG_STATE_HOME=self.state)))
                self.assertEqual((status, log, err), (1, "", "playbook-launcher: the output of run %s went to the "
                                                             "site's own log, %s\n" % (end["run"][:8], site_log)))

        # A pruned directory: said so.
        shutil.rmtree(os.path.dirname(kept))
        status, _, err = run_without_terminal(["--log", self.ends()[0]["run"]],
                                              cwd=self.stack.run_dir,
                                              env=self.stack.launcher_env(dict(XDG_STATE_HOME=self.state)))
        self.assertEqual((status, err), (1, "playbook-launcher: the output of run %s is no longer kept\n"
                                            % self.ends()[0]["run"][:8]))

    def test_again_says_when_the_commit_moved(self):
        status, _, err = self.run_real(["--limit", "web01.infra.lan"])
        self.assertEqual(status, 0, err)
        recorded = self.ends()[-1]
        start = recorded["start"].replace("T", " ")[:16]

        def short(commit):
            return subprocess.run(["git", "-C", self.stack.clone_dir, "rev-parse", "--short", commit],
                                  capture_output=True, text=True, check=True).stdout.strip()

        self.stack.git.commit(REPO_NAME, {"notes/one.txt": "one\n"})
        self.stack.git.commit(REPO_NAME, {"notes/two.txt": "two\n"})
        status, _, err = self.run_real(["--again"])
        self.assertEqual(status, 0, err)
        now = self.ends()[-1]["commit"]
        self.assertIn("playbook-launcher: warning: the recorded run of %s UTC was at %s; this run is at %s, 2 commits "
                      "later\n" % (start, short(recorded["commit"]), short(now)), err)

        # The branch rewritten since: the run goes on, on today's commit.
        recorded = self.ends()[-1]
        self.stack.git.rewrite(REPO_NAME, {"notes/two.txt": "two, again\n"})
        status, _, err = self.run_real(["--again"])
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"playbook-launcher: warning: the recorded run of [-0-9]+ [0-9:]+ UTC was at %s; this run "
                              r"is at [0-9a-f]{7,}, which does not descend from it\n" % recorded["commit"][:7])
        # No warning when nothing moved.
        status, _, err = self.run_real(["--again"])
        self.assertEqual(status, 0, err)
        self.assertNotIn("the recorded run of", err)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare for a private /dev/log")
class SystemLogTest(LauncherTestCase):
    """syslog(3) reports nothing: the line is read where it is delivered, on a
    /dev/log socket of the test's own, mounted over /dev in a private mount
    namespace of the launcher's."""

    def test_start_and_end_reach_the_system_log_without_secrets(self):
        stack = self.entered(Stack(os.path.join(self.root, "stack")))
        stage = os.path.join(self.root, "dev")
        os.makedirs(stage)
        for name in ("null", "zero", "urandom", "random"):
            open(os.path.join(stage, name), "w").close()
        os.symlink("/proc/self/fd", os.path.join(stage, "fd"))
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(log.close)
        log.bind(os.path.join(stage, "log"))
        log.settimeout(60)
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: " + probe.stderr.decode(errors="replace").strip())
        fake_dir = os.path.join(self.root, "fake")
        env = stack.launcher_env(dict(FakePlaybook(os.path.join(self.root, "fakebin")).settings(fake_dir),
                                      XDG_STATE_HOME=os.path.join(self.root, "state"), RUN_HISTORY="on"))
        script = ('set -e; for n in null zero urandom random; do mount --bind "/dev/$n" "$0/$n"; done; '
                  'mount --rbind "$0" /dev; exec "$@"')
        args = [*ANSWERED, "--", "-e", "note=" + SECRET_VALUE, "--extra-vars=x=" + SECRET_VALUE]
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, stage,
                               LAUNCHER, *args], cwd=stack.run_dir, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120, start_new_session=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        messages = []
        log.settimeout(5)
        while len(messages) < 2:
            messages.append(log.recv(65536).decode("utf-8", errors="replace"))
        pattern = r"^<85>\w{3} [ \d]\d \d\d:\d\d:\d\d playbook-launcher\[\d+\]: %s run=[0-9a-f]{32} user='\S+' "
        self.assertRegex(messages[0], pattern % "start")
        self.assertRegex(messages[1], pattern % "end")
        self.assertRegex(messages[1], r" status=0 duration=\d+\.\d{3}s$")
        for message in messages:
            self.assertIn("inventory='hosts_roles.yml' roles=['web', 'db'] limit=['web01.infra.lan', 'debian12', "
                          "'db01.infra.lan,!backup*'] extra=['-e', '***', '--extra-vars=***']", message)
            self.assertNotIn(SECRET_VALUE, message)
            for secret in (stack.gitlab_token, stack.vault_password, stack.vault_token):
                self.assertNotIn(secret, message)


if __name__ == "__main__":
    unittest.main()
