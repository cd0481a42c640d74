"""End to end: the whole run in a real terminal (tmux) against the Vault and
Git fixtures, with the real ansible-playbook over the sample repository, or a
stand-in for it where the test needs a child that misbehaves."""

import fcntl
import glob
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from fixtures.git_server import Executable, Symlink
from fixtures.launcher import LAUNCHER, FakePlaybook, LauncherTestCase, RUN_TIMEOUT as STAGE_TIMEOUT, read_file, \
    run_on_terminal, run_without_terminal, wait_for
from fixtures.stack import Stack


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def wait_gone(pid, timeout):
    return wait_for(lambda: gone(pid), timeout, interval=0.005)


def unique_marker():
    """A sleep argument no other process has: seconds with a random fraction."""
    return "%d.%06d" % (3000 + secrets.randbelow(1000), secrets.randbelow(10 ** 6))


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def run_processes(marker):
    """The pids of the processes with `marker` in an argument."""
    return [int(name) for name in os.listdir("/proc")
            if name.isdigit() and any(marker in a for a in command_of(int(name)))]


def stop_run(marker, launcher=None):
    """Ends what a failed test left of its run, by pid."""
    if launcher is not None and launcher.poll() is None:
        launcher.kill()
        launcher.wait()
    for pid in run_processes(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def assert_lock_free(clone_dir):
    """Both locks a run takes can be taken at once."""
    for path in (clone_dir, os.path.join(clone_dir, ".git", "playbook-launcher.lock")):
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)


class PlaybookRunTest(LauncherTestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="test-", dir=self.root)
        self.tmpdir = os.path.join(self.workdir, "tmp")
        os.makedirs(self.tmpdir)
        self.terminal = None
        self.fake = None  # where the fake playbook of the last launch records

    def start_stack(self, **kwargs):
        return self.entered(Stack(os.path.join(self.workdir, "stack"), **kwargs))

    def launch(self, stack, settings=None, args=()):
        """Starts the launcher in a new pane (closing the last); returns its pid."""
        if self.terminal is not None:
            self.terminal.close()
        # A private TMPDIR, so a leftover password file shows.
        env = stack.launcher_env(dict({"TMPDIR": self.tmpdir}, **(settings or {})))
        self.terminal = self.start_pane(stack.run_dir, env, args=args, width=120, height=40,
                                        options={"history-limit": "100000", "status": "off"})
        return self.terminal.pid()

    def fake_playbook(self, mode):
        """Settings for a launch whose playbook is the fake one in `mode`."""
        self.fake = tempfile.mkdtemp(prefix="fake-", dir=self.workdir)
        return FakePlaybook(os.path.join(self.workdir, "fakebin")).settings(self.fake, mode)

    def recorded(self, name):
        """A file the fake playbook wrote, once it is there."""
        text = wait_for(lambda: read_file(os.path.join(self.fake, name)), STAGE_TIMEOUT)
        self.assertTrue(text, "the fake playbook wrote no %s" % name)
        return text.strip()

    def choose(self, inventory_down=1, role_keys=(), limit_keys=("Space",), custom=None):
        """Answers the three dialogs. Roles are listed base, db, web."""
        t = self.terminal
        t.wait_for_screen("Inventory Selection - Version", timeout=STAGE_TIMEOUT)
        t.keys(*(["Down"] * inventory_down), "Enter", "Tab", "Enter")
        t.wait_for_screen("Role Selection", timeout=STAGE_TIMEOUT)
        t.keys(*role_keys, "Tab", "Enter")
        t.wait_for_screen("Inventory Limit", timeout=STAGE_TIMEOUT)
        t.keys(*limit_keys, "Tab", "Enter")
        if custom is not None:
            t.wait_for_screen("Enter custom hosts (comma-separated): ", timeout=STAGE_TIMEOUT)
            t.type(custom)
            t.keys("Enter")

    def finish(self):
        return self.terminal.wait_status()

    def lines(self):
        return [line.rstrip() for line in self.terminal.history().splitlines()]

    def password_files_left(self):
        return glob.glob(os.path.join(self.tmpdir, "playbook-launcher-*"))

    def assert_password_in_memory(self, child):
        """The running playbook reads the password from an anonymous memory
        file it inherited; no file of it is under TMPDIR."""
        self.assertEqual(os.readlink("/proc/%d/fd/3" % child), "/memfd:playbook-launcher-vault-password (deleted)")
        self.assertEqual(self.password_files_left(), [])

    def assert_in_order(self, lines, wanted):
        position = -1
        for want in wanted:
            later = [i for i, line in enumerate(lines) if i > position and line == want]
            self.assertTrue(later, "%r missing after line %d in:\n%s" % (want, position, "\n".join(lines)))
            position = later[0]

    def command_line(self, lines):
        found = [line for line in lines if line.startswith("['ansible-playbook', ")]
        self.assertEqual(len(found), 1, "\n".join(lines))
        return found[0]

    def test_full_run(self):
        stack = self.start_stack()
        self.launch(stack)
        # Roles are base, db, web: tick web, then db.
        self.choose(inventory_down=1, role_keys=("End", "Space", "Up", "Space"), limit_keys=("Home", "Space"))
        self.assertEqual(self.finish(), "exit 0")
        lines = self.lines()
        command = self.command_line(lines)
        self.assertRegex(command, r"^\['ansible-playbook', '-i', 'hosts_roles\.yml', '%s', "
                                  r"'--vault-password-file', '/dev/fd/3', '--tags', 'web,db'\]$"
                         % (stack.clone_dir + "/all.yml"))
        self.assert_in_order(lines, [
            "Connecting to Vault...", "Retrieving secrets...", "Cloning repository...",
            "web01.infra.lan", "web02.infra.lan", "db01.infra.lan", "backup01.infra.lan", "monitor01.infra.lan",
            "Selected roles: ['web', 'db']",
            "Running playbook all.yml with inventory hosts_roles.yml and limit ['all']",
            command, "Execution finished successfully."])
        self.assertNotIn("not all jobs finished", lines)
        self.assertNotIn(stack.vault_password, "\n".join(lines))
        # The vaulted greeting was decrypted with the password file's content,
        # and written where SAMPLE_SCRATCH_DIR, set only in .env, points.
        for host in ("web01.infra.lan", "web02.infra.lan", "db01.infra.lan", "backup01.infra.lan",
                     "monitor01.infra.lan"):
            with open(os.path.join(stack.scratch_dir, host + ".greeting")) as f:
                self.assertEqual(f.read(), stack.greeting + "\n")
        written = sorted(os.listdir(stack.scratch_dir))
        self.assertEqual(written, ["backup01.infra.lan.greeting", "db01.infra.lan.db", "db01.infra.lan.greeting",
                                   "monitor01.infra.lan.greeting", "web01.infra.lan.greeting", "web01.infra.lan.web",
                                   "web02.infra.lan.greeting", "web02.infra.lan.web"], "only the ticked roles ran")
        self.assertEqual(self.password_files_left(), [])

    def test_check_mode_after_the_separator_changes_nothing(self):
        stack = self.start_stack()
        self.launch(stack, args=("--", "--check", "--diff"))
        self.choose(inventory_down=1, role_keys=("Space", "Down", "Space", "Down", "Space"),
                    limit_keys=("Home", "Space"))
        self.assertEqual(self.finish(), "exit 0")
        lines = self.lines()
        command = self.command_line(lines)
        self.assertRegex(command, r"^\['ansible-playbook', '-i', 'hosts_roles\.yml', '%s', "
                                  r"'--vault-password-file', '/dev/fd/3', "
                                  r"'--tags', 'base,db,web', '--check', '--diff'\]$"
                         % (stack.clone_dir + "/all.yml"))
        self.assert_in_order(lines, ["Selected roles: ['base', 'db', 'web']", command,
                                     "Execution finished successfully."])
        # Every copy would have changed something, and --diff shows what.
        recap = [line for line in lines if re.match(r"[a-z0-9]+\.infra\.lan +: ", line) and "changed=" in line]
        self.assertEqual(len(recap), 5, "\n".join(lines))
        for line in recap:
            self.assertNotRegex(line, r"changed=0\b", line)
        self.assertIn("+%s" % stack.greeting, lines)
        self.assertEqual(os.listdir(stack.scratch_dir), [], "check mode wrote files")
        self.assertNotIn(stack.vault_password, "\n".join(lines))
        self.assertEqual(self.password_files_left(), [])

    def test_an_inventory_ansible_cannot_read_fails_the_run(self):
        # Missing, or there and unparsable: Ansible would fall back to the
        # implicit localhost, skip every play and end with status 0.
        cases = [("missing", {"hosts_init.yml": None}),
                 ("unparsable", {"hosts_init.yml": "all:\n  hosts: [\n"})]
        for why, files in cases:
            with self.subTest(why):
                stack = self.start_stack(repo_files=files)
                self.launch(stack)
                self.choose(inventory_down=0, role_keys=(), limit_keys=("Home", "Space"))
                self.assertEqual(self.finish(), "exit 1")
                lines = self.lines()
                command = self.command_line(lines)
                self.assertTrue(command.startswith("['ansible-playbook', '-i', 'hosts_init.yml', "), command)
                self.assertIn("not all jobs finished", lines)
                self.assertNotIn("Execution finished successfully.", lines)
                self.assertEqual(os.listdir(stack.scratch_dir), [])
                if why == "missing":
                    warning = ("playbook-launcher: warning: inventory hosts_init.yml does not exist in %s (CLONE_DIR, "
                               "from %s): the run fails, as Ansible parses no inventory"
                               % (stack.clone_dir, os.path.join(stack.run_dir, ".env")))
                    self.assert_in_order(lines, ["Running playbook all.yml with inventory hosts_init.yml and limit "
                                                 "['all']", warning, command, "not all jobs finished"])
                    self.assertEqual(lines.count(warning), 1)
                stack.stop()
                shutil.rmtree(stack.workdir, ignore_errors=True)

    def test_custom_limit_without_roles(self):
        stack = self.start_stack()
        self.launch(stack)
        self.choose(inventory_down=0, role_keys=(), limit_keys=("End", "Space"), custom="web03,db02")
        self.assertEqual(self.finish(), "exit 0")
        lines = self.lines()
        command = self.command_line(lines)
        self.assertTrue(command.startswith("['ansible-playbook', '-i', 'hosts_init.yml', "), command)
        self.assertTrue(command.endswith(", '--limit', 'web03,db02']"), command)
        self.assert_in_order(lines, [
            "Selected roles: []",
            "Running playbook all.yml with inventory hosts_init.yml and limit ['web03,db02']",
            "playbook-launcher: no role ticked: every role of all.yml runs",
            command, "Execution finished successfully."])
        self.assertEqual(sorted(os.listdir(stack.scratch_dir)),
                         ["db02.base", "db02.db", "db02.greeting", "web03.base", "web03.greeting", "web03.web"])
        self.assertEqual(self.password_files_left(), [])

    def test_every_row_of_the_limit_table_runs_in_the_sample_repository(self):
        # The demo's path: Ok on the first inventory, Ok with no role, one row ticked.
        rows = [("web01.infra.lan", ["web01.infra.lan"]), ("web02.infra.lan", ["web02.infra.lan"]),
                ("db01.infra.lan", ["db01.infra.lan"]), ("backup01.infra.lan", ["backup01.infra.lan"]),
                ("monitor01.infra.lan", ["monitor01.infra.lan"]), ("ubuntu2204", ["web01.infra.lan"]),
                ("ubuntu2404", ["web02.infra.lan"]), ("debian11", ["backup01.infra.lan"]),
                ("debian12", ["db01.infra.lan"]), ("rocky9", ["monitor01.infra.lan"])]
        stack = self.start_stack()
        for row, (pattern, hosts) in enumerate(rows, start=1):
            with self.subTest(pattern):
                for name in os.listdir(stack.scratch_dir):
                    os.unlink(os.path.join(stack.scratch_dir, name))
                self.launch(stack)
                self.choose(inventory_down=0, role_keys=(), limit_keys=("Down",) * row + ("Space",))
                self.assertEqual(self.finish(), "exit 0", "\n".join(self.lines()))
                self.assertTrue(self.command_line(self.lines()).endswith(", '--limit', '%s']" % pattern))
                self.assertEqual(sorted(name.rsplit(".", 1)[0] for name in os.listdir(stack.scratch_dir)
                                        if name.endswith(".greeting")), hosts)

    def test_the_limit_is_checked_against_the_chosen_inventory(self):
        # hosts_init.yml holds seven hosts. All matched; a typo beside a host
        # (Ansible would run on the one and only warn); nothing matched (Ansible
        # refuses too, later and less clearly).
        stack = self.start_stack()
        cases = [("all", 0, ["playbook-launcher: the limit matches 7 of 7 hosts of hosts_init.yml"]),
                 ("web*,typo99", 0, ["playbook-launcher: the limit matches 3 of 7 hosts of hosts_init.yml",
                                     "playbook-launcher: warning: the pattern 'typo99' of the limit matches no host "
                                     "of hosts_init.yml"]),
                 ("typo99", 1, ["playbook-launcher: the limit matches no host of hosts_init.yml: typo99"]),
                 # No comma: split as Ansible splits it.
                 ("web db:!db02", 0, ["playbook-launcher: the limit matches 4 of 7 hosts of hosts_init.yml"]),
                 # A limit file in the working copy, where the playbook runs: its lines are never shown.
                 ("@retry.txt", 0, ["playbook-launcher: the limit matches 2 of 7 hosts of hosts_init.yml",
                                    "playbook-launcher: warning: 1 pattern read from a limit file matches no host "
                                    "of hosts_init.yml"]),
                 ("web03,@missing.txt", 1, ["playbook-launcher: Unable to find limit file missing.txt"])]
        for typed, status, said in cases:
            with self.subTest(typed):
                if os.path.isdir(stack.clone_dir):  # cloned by the first run
                    with open(os.path.join(stack.clone_dir, "retry.txt"), "w") as f:
                        f.write("web03\ndb02, typo99\ndb02\n")
                self.launch(stack, self.fake_playbook("0"))
                self.choose(inventory_down=0, role_keys=("Space",), limit_keys=("End", "Space"), custom=typed)
                self.assertEqual(self.finish(), "exit %d" % status)
                lines = self.lines()
                summary = "Running playbook all.yml with inventory hosts_init.yml and limit [%r]" % typed
                if status == 0:
                    self.assert_in_order(lines, [summary] + said + [self.command_line(lines)])
                else:
                    self.assert_in_order(lines, [summary] + said)
                    self.assertEqual([line for line in lines if line.startswith("['ansible-playbook'")], [],
                                     "nothing started")

    def test_the_sites_own_limit_table(self):
        table = "".join("- label: Rack %d\n  pattern: %s\n" % (i, host) for i, host in enumerate(
            ["web01.infra.lan", "web02.infra.lan", "db01.infra.lan", "backup01.infra.lan", "monitor01.infra.lan",
             "web", "db", "backup", "monitor", "web03"], start=1))
        stack = self.start_stack(repo_files={"limit_table.yml": table})
        self.launch(stack, self.fake_playbook("0"))
        self.choose(inventory_down=0, role_keys=("Space",), limit_keys=("Down",) * 6 + ("Space",))
        self.assertEqual(self.finish(), "exit 0")
        self.assertTrue(self.command_line(self.lines()).endswith(", '--limit', 'web', '--tags', 'base']"), self.lines())
        stack.stop()
        shutil.rmtree(stack.workdir, ignore_errors=True)
        # Not the shape: the run stops before the first dialog, naming the entry.
        stack = self.start_stack(repo_files={"limit_table.yml": table.replace("pattern: db\n", "pattern: db,web\n")})
        self.launch(stack)
        self.assertEqual(self.finish(), "exit 1")
        lines = self.lines()
        self.assertIn("playbook-launcher: %s/limit_table.yml: entry 7: its pattern 'db,web' holds a comma or blank: "
                      "one host pattern a row" % stack.clone_dir, lines)
        self.assertFalse([line for line in lines if "Inventory Selection" in line])

    def test_failed_runs_keep_ansibles_status(self):
        failing_db = "- name: Break\n  ansible.builtin.fail:\n    msg: the sample db role fails on purpose\n"
        cases = [
            ("a failing task", {"repo_files": {"roles/db/tasks/main.yml": failing_db}},
             "the sample db role fails on purpose"),
            ("a wrong vault password", {"ansible_password": "not-the-password"}, "Decryption failed"),
        ]
        for why, stack_args, reason in cases:
            with self.subTest(why):
                stack = self.start_stack(**stack_args)
                self.launch(stack)
                self.choose(role_keys=("Down", "Space"), limit_keys=("Space",))
                self.assertEqual(self.finish(), "exit 2", "Ansible's status for failed hosts")
                lines = self.lines()
                self.assertIn(reason, "\n".join(lines))
                command = self.command_line(lines)
                self.assertIn("not all jobs finished", lines)
                self.assertLess(lines.index(command), lines.index("not all jobs finished"))
                self.assertNotIn("Execution finished successfully.", lines)
                self.assertEqual(self.password_files_left(), [])
                stack.stop()
                shutil.rmtree(stack.workdir, ignore_errors=True)

    def test_ansible_playbook_missing(self):
        stack = self.start_stack()
        only_git = os.path.join(self.workdir, "only-git")
        os.makedirs(only_git)
        os.symlink(shutil.which("git"), os.path.join(only_git, "git"))
        self.launch(stack, {"PATH": only_git})
        self.choose(role_keys=(), limit_keys=("Space",))
        self.assertEqual(self.finish(), "exit 127")
        lines = self.lines()
        command = self.command_line(lines)
        self.assert_in_order(lines, [command, "not all jobs finished"])
        self.assertEqual(lines[lines.index(command) + 1], "not all jobs finished", "nothing else is printed")
        # Then the reason, on a line of its own.
        self.assertEqual(lines[lines.index(command) + 2],
                         "playbook-launcher: cannot start ansible-playbook: No such file or directory")
        self.assertNotIn("Execution finished successfully.", lines)
        self.assertEqual(self.password_files_left(), [])

    def test_interrupt_kills_a_child_that_ignores_it(self):
        stack = self.start_stack()
        self.launch(stack, self.fake_playbook("ignore-int"))
        self.choose(role_keys=(), limit_keys=("Space",))
        self.terminal.wait_for_screen("fake playbook ignores the interrupt", timeout=STAGE_TIMEOUT)
        child = int(self.recorded("pid"))
        sent = time.monotonic()
        self.terminal.keys("C-c")
        self.assertTrue(wait_gone(child, 5), "the child was not killed")
        delay = time.monotonic() - sent
        self.assertEqual(self.finish(), "exit 130")
        print("kill delay after Ctrl-C: %.3f s" % delay, file=sys.stderr)
        self.assertGreaterEqual(delay, 0.2)
        self.assertLess(delay, 3.0, "killed after its grace, not when it chose to end")
        lines = self.lines()
        # The terminal echoes the interrupt as "^C" just before the report.
        self.assertTrue(any(line.endswith("not all jobs finished") for line in lines), "\n".join(lines))
        self.assertNotIn("Execution finished successfully.", lines)
        self.assertEqual(self.password_files_left(), [])

    def test_interrupt_of_a_real_run(self):
        slow_db = "- name: Wait\n  ansible.builtin.command: sleep 30\n"
        stack = self.start_stack(repo_files={"roles/db/tasks/main.yml": slow_db})
        self.launch(stack)
        self.choose(role_keys=("Down", "Space"), limit_keys=("Space",))
        self.terminal.wait_for_screen("TASK [db : Wait]", timeout=STAGE_TIMEOUT)
        time.sleep(0.5)
        self.terminal.keys("C-c")
        self.assertEqual(self.finish(), "exit 130")
        lines = self.lines()
        self.assertTrue(any(line.endswith("not all jobs finished") for line in lines), "\n".join(lines))
        self.assertNotIn("Execution finished successfully.", lines)
        self.assertEqual(self.password_files_left(), [])

    def run_to_a_waiting_playbook(self, stack):
        """A run whose (fake) playbook waits for a signal; (launcher pid, playbook pid),
        the password already in the playbook's memory file."""
        launcher = self.launch(stack, self.fake_playbook("trap-term"))
        self.choose(role_keys=(), limit_keys=("Space",))
        self.terminal.wait_for_screen("fake playbook waits", timeout=STAGE_TIMEOUT)
        child = int(self.recorded("pid"))
        self.assert_password_in_memory(child)
        return launcher, child

    def test_terminating_signals_during_the_run(self):
        # Every signal whose default action ends the launcher: the file goes,
        # the playbook gets the signal, and the launcher ends by it.
        stack = self.start_stack()
        for sig in (signal.SIGTERM, signal.SIGUSR1, signal.SIGALRM, signal.SIGXCPU):
            with self.subTest(signal=sig.name):
                launcher, child = self.run_to_a_waiting_playbook(stack)
                os.kill(launcher, sig)
                self.assertEqual(self.finish(), "signal %d" % sig)
                self.assertEqual(self.recorded("got"), sig.name[3:],
                                 "passed on to the child")
                self.assertTrue(wait_gone(child, 5), "no child left")
                self.assertEqual(self.password_files_left(), [])

    def test_a_launcher_dying_without_its_handlers_takes_the_run_with_it(self):
        # Killed by a signal no handler sees (SIGKILL, a fault sent from
        # outside, the C library's reserved 32), the launcher leaves nothing
        # on disk, and its playbook gets SIGTERM within seconds; then the
        # working copy is free for the next run. (33 is caught by the C
        # library itself once the launcher has started a thread.)
        stack = self.start_stack()
        for sig in (signal.SIGABRT, signal.SIGKILL, 32):
            with self.subTest(signal=sig):
                launcher, child = self.run_to_a_waiting_playbook(stack)
                os.kill(launcher, sig)
                self.assertEqual(self.finish(), "signal %d" % sig)
                try:
                    self.assertTrue(wait_gone(child, 5), "the playbook outlived the launcher")
                    self.assertEqual(self.recorded("got"), "TERM")
                    self.assertEqual(self.password_files_left(), [])
                    status, out, err = run_on_terminal(cwd=stack.run_dir, env=stack.launcher_env())
                    self.assertEqual(status, 0, err)
                    self.assertNotIn("in use by another run", err)
                finally:
                    if not gone(child):
                        os.kill(child, signal.SIGKILL)

    # A play over three local hosts, five forks, whose tasks sleep with an
    # argument of the test's own: ansible-playbook, its workers (the extra
    # variable is on their command line) and the sleeps all carry it.
    SLEEPING_ROLE = {"roles/web/tasks/main.yml": "- name: Wait\n  ansible.builtin.command: sleep {{ run_marker }}\n"}

    def sleeping_run_args(self, marker):
        return ("--inventory", "hosts_init.yml", "--role", "web", "--limit-custom", "web",
                "--", "--forks", "5", "-e", "run_marker=" + marker)

    def wait_for_sleeps(self, marker):
        sleeping = wait_for(lambda: len([p for p in run_processes(marker) if command_of(p)[:1] == ["sleep"]]) >= 3,
                            STAGE_TIMEOUT)
        self.assertTrue(sleeping, "the three tasks did not start")

    def assert_run_gone(self, marker, stack, within=0.0):
        wait_for(lambda: not run_processes(marker), within)
        self.assertEqual([command_of(p) for p in run_processes(marker)], [], "processes of the run are left")
        assert_lock_free(stack.clone_dir)

    def test_no_process_of_the_run_outlives_the_launcher(self):
        stack = self.start_stack(repo_files=self.SLEEPING_ROLE)
        # (signal, the launcher's end, seconds the run may take to end after it)
        cases = [(signal.SIGTERM, -signal.SIGTERM, 0), (signal.SIGHUP, -signal.SIGHUP, 0),
                 (signal.SIGINT, 130, 0), (signal.SIGKILL, -signal.SIGKILL, 5)]
        for sig, status, within in cases:
            with self.subTest(signal=sig.name):
                marker = unique_marker()
                env = stack.launcher_env({"TMPDIR": self.tmpdir})
                with open(os.path.join(self.workdir, "out-" + sig.name), "w") as out:
                    launcher = subprocess.Popen([LAUNCHER, *self.sleeping_run_args(marker)], cwd=stack.run_dir,
                                                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                                start_new_session=True)
                try:
                    self.wait_for_sleeps(marker)
                    os.kill(launcher.pid, sig)
                    self.assertEqual(launcher.wait(timeout=60), status)
                    # Each later row is a second run on the same working copy.
                    self.assert_run_gone(marker, stack, within)
                finally:
                    stop_run(marker, launcher)

    def test_interrupt_in_a_terminal_ends_the_whole_run(self):
        stack = self.start_stack(repo_files=self.SLEEPING_ROLE)
        marker = unique_marker()
        self.launch(stack, args=self.sleeping_run_args(marker))
        try:
            self.wait_for_sleeps(marker)
            self.terminal.keys("C-c")
            self.assertEqual(self.finish(), "exit 130")
            self.assert_run_gone(marker, stack)
        finally:
            stop_run(marker)

    def test_vars_prompt_still_asks_on_the_terminal(self):
        play = ("- hosts: web03\n  gather_facts: false\n  vars_prompt:\n    - name: answer\n"
                "      prompt: Which colour\n      private: false\n  tasks:\n"
                "    - ansible.builtin.debug:\n        msg: \"the answer is {{ answer }}\"\n")
        stack = self.start_stack(repo_files={"all.yml": play})
        self.launch(stack, args=("--inventory", "hosts_init.yml", "--no-roles", "--limit-custom", "web03"))
        self.terminal.wait_for_screen("Which colour", timeout=STAGE_TIMEOUT)
        self.terminal.type("teal")
        self.terminal.keys("Enter")
        self.assertEqual(self.finish(), "exit 0")
        self.assertIn('    "msg": "the answer is teal"', self.lines())

    def test_ticked_roles_no_task_is_tagged_with(self):
        untagged = {"roles/cache/tasks/main.yml": "- ansible.builtin.debug:\n    msg: cache\n",
                    "roles/queue/tasks/main.yml": "- ansible.builtin.debug:\n    msg: queue\n"}
        broken = dict(untagged, **{"all.yml": "- hosts: all\n  tasks: [\n"})
        warning = "playbook-launcher: warning: no task of all.yml is tagged %s: ticking it runs nothing of it"
        # (why, files, roles, status, what the error stream holds, whether the run started)
        cases = [
            ("one untagged beside one that runs", untagged, ("web", "cache"), 0, [warning % "cache"], True),
            ("all untagged", untagged, ("cache", "queue"), 1,
             [warning % "cache", warning % "queue",
              "playbook-launcher: no task of all.yml is tagged with a ticked role (cache, queue): "
              "the run would do nothing"], False),
            ("a playbook Ansible cannot read", broken, ("web",), 4,
             ["playbook-launcher: warning: the tags were not checked: ERROR! "], True),
        ]
        for why, files, roles, status, said, ran in cases:
            with self.subTest(why):
                stack = self.start_stack(repo_files=files)
                args = ["--inventory", "hosts_init.yml", "--limit-custom", "web03"]
                for role in roles:
                    args += ["--role", role]
                code, out, err = run_without_terminal(args, cwd=stack.run_dir,
                                                      env=stack.launcher_env({"TMPDIR": self.tmpdir}))
                self.assertEqual(code, status, out + err)
                for line in said:
                    self.assertTrue(any(l.startswith(line) for l in err.splitlines()), line + "\n" + err)
                self.assertEqual("['ansible-playbook', " in out, ran, out)
                self.assertEqual(self.password_files_left(), [])
                stack.stop()
                shutil.rmtree(stack.workdir, ignore_errors=True)

    def test_skipped_roles_reach_ansible_as_skip_tags(self):
        stack = self.start_stack()
        code, out, err = run_without_terminal(
            ["--inventory", "hosts_init.yml", "--no-roles", "--skip-role", "web", "--skip-role", "db",
             "--limit-custom", "web03,db02"], cwd=stack.run_dir, env=stack.launcher_env({"TMPDIR": self.tmpdir}))
        self.assertEqual(code, 0, out + err)
        self.assertIn("'--limit', 'web03,db02', '--skip-tags', 'web,db'", out)
        self.assertIn("playbook-launcher: no role ticked: every role of all.yml runs but web,db", err)
        # The base role and the checks tagged always ran; the skipped roles did not.
        self.assertEqual(sorted(os.listdir(stack.scratch_dir)),
                         ["db02.base", "db02.greeting", "web03.base", "web03.greeting"])

    # An inventory script that outlasts the dialogs, ignoring SIGTERM: only
    # the launcher's own ending of the listing leaves nothing when it exits.
    SLOW_INVENTORY = "#!/bin/sh\ntrap '' TERM\nsleep %s\necho '{}'\n"

    def test_the_tag_listing_ends_with_the_launcher(self):
        for how in ("cancel", "SIGTERM"):
            with self.subTest(how):
                marker = unique_marker()
                stack = self.start_stack(repo_files={"hosts_init.yml": Executable(self.SLOW_INVENTORY % marker)})
                pid = self.launch(stack, args=("--", "-e", "run_marker=" + marker))
                try:
                    t = self.terminal
                    t.wait_for_screen("Inventory Selection - Version", timeout=STAGE_TIMEOUT)
                    t.keys("Enter", "Tab", "Enter")  # hosts_init.yml
                    t.wait_for_screen("Role Selection", timeout=STAGE_TIMEOUT)
                    t.keys("Space", "Tab", "Enter")
                    t.wait_for_screen("Inventory Limit", timeout=STAGE_TIMEOUT)
                    listing = wait_for(lambda: any(command_of(p)[:1] == ["sleep"] for p in run_processes(marker)),
                                       STAGE_TIMEOUT)
                    self.assertTrue(listing, "the tag listing did not reach its inventory")
                    self.assertTrue([p for p in run_processes(marker) if "--list-tags" in command_of(p)])
                    if how == "cancel":
                        t.keys("Tab", "Tab", "Enter")
                        self.assertEqual(self.finish(), "exit 0")
                    else:
                        os.kill(pid, signal.SIGTERM)
                        self.assertTrue(wait_gone(pid, STAGE_TIMEOUT))
                    self.assertEqual([command_of(p) for p in run_processes(marker)], [], "the listing is left")
                    self.assertEqual(self.password_files_left(), [])
                finally:
                    stop_run(marker)
                    stack.stop()
                    shutil.rmtree(stack.workdir, ignore_errors=True)

    def test_limit_that_names_no_host_runs_nothing(self):
        # Ansible takes an empty limit for none at all: every host would run.
        stack = self.start_stack()
        for typed in ("", " , ,"):
            with self.subTest(repr(typed)):
                self.launch(stack)
                self.choose(role_keys=(), limit_keys=("End", "Space"), custom=typed)
                self.assertEqual(self.finish(), "exit 0")
                lines = self.lines()
                self.assertIn("playbook-launcher: the host limit names no host; nothing was run", lines)
                self.assertEqual([line for line in lines if line.startswith("['ansible-playbook'")], [])
                self.assertFalse([line for line in lines if line.startswith("Running playbook")], lines)
                self.assertEqual(os.listdir(stack.scratch_dir), [])
                self.assertEqual(self.password_files_left(), [])

    def test_repository_program_never_runs_for_an_empty_path_entry(self):
        impostor = ("#!/bin/sh\necho REPOSITORY-PLAYBOOK-RAN\n"
                    "for a; do [ \"$prev\" = --vault-password-file ] && cat \"$a\"; prev=$a; done\n")
        stack = self.start_stack(repo_files={"ansible-playbook": Executable(impostor)})
        self.launch(stack, {"PATH": ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        self.choose(role_keys=(), limit_keys=("Space",))
        self.assertEqual(self.finish(), "exit 0")
        lines = self.lines()
        self.assertIn("Execution finished successfully.", lines)
        self.assertNotIn("REPOSITORY-PLAYBOOK-RAN", "\n".join(lines))
        self.assertNotIn(stack.vault_password, "\n".join(lines))
        self.assertIn("web01.infra.lan.greeting", os.listdir(stack.scratch_dir), "the real ansible-playbook ran")

    def test_repository_links_leading_outside_are_not_followed(self):
        outside = os.path.join(self.workdir, "outside")
        os.makedirs(os.path.join(outside, "secretrole"))
        with open(os.path.join(outside, "hosts.yml"), "w") as f:
            f.write("all:\n  hosts:\n    outsidehost:\n")
        no_roles = {path: None for path in ("roles/base/tasks/main.yml", "roles/db/tasks/main.yml",
                                            "roles/web/tasks/main.yml")}
        cases = [
            ("the environment and a role", {"hosts_roles.yml": Symlink("/proc/self/environ"),
                                            "roles/evil": Symlink(outside)},
             ["inventory {clone}/hosts_roles.yml leads outside the working copy; not read, no hosts listed",
              "role evil leads outside the working copy; not offered"]),
            ("a file and the roles directory", dict(no_roles, **{"hosts_roles.yml": Symlink(outside + "/hosts.yml"),
                                                                 "roles": Symlink(outside)}),
             ["inventory {clone}/hosts_roles.yml leads outside the working copy; not read, no hosts listed",
              "the roles directory {clone}/roles leads outside the working copy; no roles offered"]),
        ]
        for why, files, warnings in cases:
            with self.subTest(why):
                stack = self.start_stack(repo_files=files)
                self.launch(stack)
                t = self.terminal
                t.wait_for_screen("Inventory Selection - Version", timeout=STAGE_TIMEOUT)
                t.keys("Enter", "Tab", "Enter")
                if "roles/evil" in files:
                    screen = t.wait_for_screen("Role Selection", timeout=STAGE_TIMEOUT)
                    self.assertIn("base", screen)
                    self.assertNotIn("evil", screen)
                    self.assertNotIn("secretrole", screen)
                    t.keys("Tab", "Enter")
                t.wait_for_screen("Inventory Limit", timeout=STAGE_TIMEOUT)
                t.keys("Tab", "Enter")  # nothing ticked: the run ends here
                self.assertEqual(self.finish(), "exit 0")
                lines = self.lines()
                for warning in warnings:
                    self.assertIn("playbook-launcher: warning: " + warning.format(clone=stack.clone_dir), lines)
                text = "\n".join(lines)
                for secret in (stack.vault_token, "outsidehost", "secretrole", "VAULT_ADDR="):
                    self.assertNotIn(secret, text)
                stack.stop()
                shutil.rmtree(stack.workdir, ignore_errors=True)

    def test_a_second_launcher_waits_for_nothing_while_the_first_is_in_its_dialogs(self):
        stack = self.start_stack()
        first = self.launch(stack)
        self.terminal.wait_for_screen("Inventory Selection - Version", timeout=STAGE_TIMEOUT)
        status, out, err = run_on_terminal(cwd=stack.run_dir, env=stack.launcher_env())
        self.assertEqual((status, out), (1, "Connecting to Vault...\nRetrieving secrets...\n"), err)
        self.assertRegex(err, r"^playbook-launcher: %s is in use by another run \(pid %d, started "
                         r"[-0-9]+ [:0-9]+ [^)]*\); try again when it has finished\n$"
                         % (re.escape(stack.clone_dir), first))
        self.choose(role_keys=(), limit_keys=("Space",))
        self.assertEqual(self.finish(), "exit 0")
        self.assertIn("Execution finished successfully.", self.lines())


if __name__ == "__main__":
    unittest.main()
