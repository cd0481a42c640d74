"""End to end: --check-first and CHECK_FIRST=on with the real ansible-playbook
in tmux: the check writes nothing, the operator's answer on the terminal
decides, and the apply runs exactly what was checked."""

import json
import os
import re
import subprocess
import tempfile

from fixtures.git_server import git
from fixtures.launcher import LAUNCHER, LauncherTestCase, run_without_terminal, wait_for
from fixtures.stack import REPO_NAME, Stack

WEB01 = ("--inventory", "hosts_roles.yml", "--no-roles", "--limit", "web01.infra.lan")
QUESTION = re.compile(r"Apply to the 1 host of web01\.infra\.lan at main ([0-9a-f]{7,40})\? \[y/N\] $", re.M)
FAILING_DB = "- name: Break\n  ansible.builtin.fail:\n    msg: the sample db role fails on purpose\n"


class CheckFirstTest(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stack = Stack(os.path.join(cls.root, "stack"), repo_files={"roles/db/tasks/main.yml": FAILING_DB})
        cls.stack.__enter__()
        cls.addClassCleanup(cls.stack.__exit__, None, None, None)

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="state-", dir=self.root)
        self.record = os.path.join(self.state, "playbook-launcher", "runs.jsonl")
        for name in os.listdir(self.stack.scratch_dir):
            os.unlink(os.path.join(self.stack.scratch_dir, name))
        self.greeting = os.path.join(self.stack.scratch_dir, "web01.infra.lan.greeting")

    def env(self, **settings):
        return self.stack.launcher_env(dict(XDG_STATE_HOME=self.state, RUN_HISTORY="on", **settings))

    def start(self, args=WEB01, **settings):
        """The launcher in a pane, once its question is up; returns (pane, the commit it names)."""
        pane = self.start_pane(self.stack.run_dir, self.env(**settings), args=args, stderr="file", width=160,
                               height=50, options={"history-limit": "100000", "status": "off"})
        screen = pane.wait_for_screen("? [y/N] ", timeout=120)
        return pane, QUESTION.search(screen).group(1)

    def ended_runs(self):
        with open(self.record, encoding="utf-8") as f:
            return [r for r in map(json.loads, f.read().splitlines()) if r["event"] == "end"]

    def head_of_copy(self):
        return git("rev-parse", "HEAD", cwd=self.stack.clone_dir).strip()

    def last_error(self, pane):
        return pane.file("err.log").splitlines()[-1]

    def test_yes_applies_what_was_checked_and_a_push_meanwhile_waits(self):
        before = self.stack.git.head(REPO_NAME)
        pane, short = self.start(("--check-first", *WEB01, "--", "-v"))
        self.assertTrue(before.startswith(short))
        self.assertFalse(os.path.exists(self.greeting), "the check wrote the play's file")
        history = pane.history()
        self.assertIn("'-v', '--check', '--diff']", history)
        # A commit pushed while the question is up is not pulled.
        pushed = self.stack.git.commit(REPO_NAME, {"roles/web/tasks/main.yml": "- name: New\n  ansible.builtin.debug:\n"
                                                   "    msg: pushed during the question\n"})
        pane.type("y")
        pane.keys("Enter")
        self.assertEqual(pane.wait_code(), 0, pane.file("err.log"))
        self.assertTrue(os.path.exists(self.greeting))
        self.assertNotIn("pushed during the question", pane.history())
        self.assertEqual(self.head_of_copy(), before)
        check, apply = self.ended_runs()
        self.assertEqual((check["mode"], apply["mode"], apply["check"]), ("check", "apply", check["run"]))
        self.assertEqual((check["extra"], apply["extra"]), (["-v"], ["-v"]))
        self.assertEqual((check["commit"], apply["commit"]), (before, before))
        self.assertNotIn("check", check)
        history = subprocess.run([LAUNCHER, "--history"],
                                 env=self.env(), capture_output=True, text=True, timeout=30).stdout
        self.assertRegex(history, r"-v\s+check\s+ok")
        self.assertRegex(history, r"-v\s+apply\s+ok")

        # --again repeats the pair's choices as a run of its own; --again --check-first checks today's commit.
        status, out, err = run_without_terminal(["--again"], cwd=self.stack.run_dir, env=self.env())
        self.assertEqual(status, 0, err)
        self.assertNotIn("'--check'", out)
        again = self.ended_runs()[-1]
        self.assertEqual((again["extra"], again.get("mode"), again["commit"]), (["-v"], None, pushed))
        os.unlink(self.greeting)
        pane, short = self.start(("--again", "--check-first"))
        self.assertTrue(pushed.startswith(short))
        pane.type("yes")
        pane.keys("Enter")
        self.assertEqual(pane.wait_code(), 0, pane.file("err.log"))
        self.assertIn("pushed during the question", pane.history())
        self.assertEqual([r.get("mode") for r in self.ended_runs()[-2:]], ["check", "apply"])

    def test_no_end_of_input_and_interrupt_apply_nothing(self):
        for keys, code, last in ((["n", "Enter"], 0, "playbook-launcher: not applied"),
                                 (["y", "e", "p", "Enter"], 0, "playbook-launcher: not applied"),
                                 (["C-d"], 0, "playbook-launcher: not applied"),
                                 (["C-c"], 130, None)):
            with self.subTest(keys=keys):
                # CHECK_FIRST=on, and the answer from /dev/tty even with a stdin that says yes.
                pane, _ = self.start(CHECK_FIRST="on")
                pane.keys(*keys)
                self.assertEqual(pane.wait_code(), code, pane.file("err.log"))
                self.assertFalse(os.path.exists(self.greeting))
                if last:
                    self.assertEqual(self.last_error(pane), last)
                self.assertEqual(self.ended_runs()[-1]["mode"], "check")
                pane.close()

    def test_the_answer_is_never_read_from_standard_input(self):
        answers = os.path.join(self.root, "yes")
        with open(answers, "w") as f:
            f.write("y\n" * 10)
        pane = self.start_pane(self.stack.run_dir, self.env(), args=("--check-first", *WEB01), stdin=answers,
                               stderr="file", width=160, height=50)
        pane.wait_for_screen("? [y/N] ", timeout=120)
        self.assertFalse(wait_for(lambda: pane.file("status"), 2))
        pane.keys("Enter")
        self.assertEqual(pane.wait_code(), 0)
        self.assertFalse(os.path.exists(self.greeting))

    def test_a_file_changed_during_the_question_stops_the_apply(self):
        pane, _ = self.start(("--check-first", *WEB01))
        tasks = os.path.join(self.stack.clone_dir, "roles", "web", "tasks", "main.yml")
        self.addCleanup(git, "checkout", "-q", "--", ".", cwd=self.stack.clone_dir)
        with open(tasks, "a") as f:
            f.write("- name: Not checked\n  ansible.builtin.debug:\n    msg: changed during the question\n")
        pane.type("y")
        pane.keys("Enter")
        self.assertEqual(pane.wait_code(), 1)
        self.assertEqual(self.last_error(pane), "playbook-launcher: the working copy changed after the check "
                                                "(changed since the check: ['roles/web/tasks/main.yml']): "
                                                "nothing applied")
        self.assertFalse(os.path.exists(self.greeting))
        self.assertEqual([r["mode"] for r in self.ended_runs()], ["check"])

    def test_a_failed_check_applies_nothing_and_offers_to_check_the_failed_hosts_again(self):
        pane = self.start_pane(self.stack.run_dir, self.env(), stderr="file", width=160, height=50,
                               args=("--check-first", "--inventory", "hosts_roles.yml", "--no-roles",
                                     "--limit-custom", "db01.infra.lan"))
        self.assertEqual(pane.wait_code(), 2, pane.file("err.log"))
        self.assertEqual(pane.file("err.log").splitlines()[-2:],
                         ["playbook-launcher: 1 of 1 hosts failed or was unreachable: db01.infra.lan; to run it "
                          "again: playbook-launcher --again --failed --check-first",
                          "playbook-launcher: the check failed: nothing applied"])
        self.assertNotIn("[y/N]", pane.history())
        self.assertEqual(os.listdir(self.stack.scratch_dir), [])

    def test_refusals(self):
        status, out, err = run_without_terminal(WEB01 + ("--", "--check"), cwd=self.stack.run_dir, env=self.env())
        self.assertEqual(status, 0, err)  # a plain check run, recorded for --again below
        no_vault = dict(VAULT_ADDR="https://127.0.0.1:1")
        no_terminal = "asks before the apply, and there is no terminal to ask on: cannot open /dev/tty (No such " \
                      "device or address)"
        for args, settings, code, last in (
                (("--check-first", *WEB01, "--", "--check"), {}, 2,
                 "--check-first runs the check itself, with --check --diff, before the apply: the arguments after "
                 "'--' already ask for a check run"),
                (("--check-first", *WEB01, "--", "-vC"), {}, 2, None),
                (("--again", "--check-first"), {}, 2, None),  # the recorded run's --check
                (("--check-first", "--no-check-first"), {}, 2, "--check-first and --no-check-first exclude each other"),
                (("--check-first", *WEB01), {}, 1, "--check-first " + no_terminal),
                (WEB01, {"CHECK_FIRST": "on"}, 1,
                 "CHECK_FIRST=on " + no_terminal + "; --no-check-first runs without the check"),
                (WEB01, {"CHECK_FIRST": "yes"}, 1, "CHECK_FIRST is 'yes': set it to on to check every run before it "
                                                   "is applied, or leave it empty (or off)"),
        ):
            with self.subTest(args=args, settings=settings):
                status, out, err = run_without_terminal(args, cwd=self.stack.run_dir,
                                                        env=self.env(**no_vault, **settings))
                self.assertEqual((status, out), (code, ""), err)
                self.assertNotIn("Connecting to Vault", out + err)
                if last:
                    self.assertEqual(err.splitlines()[-1], "playbook-launcher: " + last)
        # --no-check-first, and a run that is a check itself, run as without the setting.
        for args in (("--no-check-first", *WEB01), (*WEB01, "--", "--check")):
            status, out, err = run_without_terminal(args, cwd=self.stack.run_dir, env=self.env(CHECK_FIRST="on"))
            self.assertEqual(status, 0, err)
            self.assertNotIn("mode", self.ended_runs()[-1])
        self.assertTrue(os.path.exists(self.greeting))
