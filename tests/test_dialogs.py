"""The three dialogs end to end, in a real terminal driven by tmux.

Every run is the real binary against the Vault fixture, with GITLAB_URL a
local bare repository (no credentials needed), in a pane of a tmux server of
its own (a LauncherPane: a marker line first, the "earlier screen", the
terminal modes recorded before and after). A fake `ansible-playbook` first
on PATH lets a run finish.
"""

import os
import re
import signal
import time
import unicodedata

from fixtures.git_server import git, local_repo
from fixtures.launcher import DONE, EARLIER, FakePlaybook, LauncherTestCase, launcher_env, run_without_terminal, \
    site_secrets, wait_for, without_revision_line

TOKEN = "s.dialogs-test-token-3c1e"
INVENTORY_TITLE = "Inventory Selection - Version 0.0.13"
ROLES_TEXT = "Select roles to execute (for info/log only):"
LIMIT_LABELS = ["All hosts", "web01", "web02", "db01", "backup01", "monitor01", "Ubuntu 22.04",
                "Ubuntu 24.04", "Debian 11", "Debian 12", "Rocky 9", "Custom hosts (comma-separated)"]
PROMPT = "Enter custom hosts (comma-separated): "
HELP_SINGLE = "\u2191\u2193 move  Space select  Tab buttons  Enter press"
HELP_MULTI = "\u2191\u2193 move  Space tick  Tab buttons  Enter press"
HOSTS_ROLES = """\
all:
  children:
    web:
      hosts:
        web-a.lab:
        web-b.lab:
    db:
      hosts:
        db-a.lab:
"""
REPO_FILES = {
    "all.yml": "- hosts: all\n  roles: []\n",
    "hosts_init.yml": "all:\n  hosts:\n    init.lab:\n",
    "hosts_roles.yml": HOSTS_ROLES,
    "roles/web/tasks/main.yml": "[]\n",
    "roles/apache/tasks/main.yml": "[]\n",
    "roles/Zeta/tasks/main.yml": "[]\n",
    "roles/.hidden/tasks/main.yml": "[]\n",
    "roles/w\u00f6rk/tasks/main.yml": "[]\n",
    "roles/\u65e5\u672c/tasks/main.yml": "[]\n",
    "roles/README.md": "not a role\n",
}
ROLES = [".hidden", "Zeta", "apache", "web", "w\u00f6rk", "\u65e5\u672c"]  # byte order


def cells(text):
    """Display width of text in terminal cells."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class DialogsTest(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vault = cls.start_vault(TOKEN, site_secrets("glpat-dialogs-not-used", "dialogs-test-password"))
        cls.origin = local_repo(os.path.join(cls.root, "origin.git"), REPO_FILES)
        cls.fake = FakePlaybook(os.path.join(cls.root, "bin"))

    def settings(self, run, clone_dir=None):
        """Everything from the environment: the .env of a run holds no setting."""
        return dict(self.fake.settings(os.path.join(run, "playbook")), VAULT_ADDR=self.vault.address,
                    VAULT_TOKEN=TOKEN, VAULT_CACERT=self.vault.ca_cert, GITLAB_URL=self.origin,
                    GITLAB_BRANCH="main", CLONE_DIR=clone_dir or os.path.join(run, "clone"))

    def start(self, tee=False, term=None, extra_env=None, width=100, height=30, clone_dir=None, stdin=None,
              to_file=False):
        """Starts one launcher run in a new pane; returns the run's directory."""
        run = self.new_run()
        settings = self.settings(run, clone_dir)
        self.clone_dir = settings["CLONE_DIR"]
        settings.update(extra_env or {})
        self.pane = self.start_pane(run, launcher_env(run, settings), term=term, stdin=stdin, stderr="file",
                                    stdout="tee" if tee else "file" if to_file else None, width=width, height=height)
        return run

    def file(self, name):
        return self.pane.file(name)

    def wait_screen(self, *texts, timeout=20):
        """The pane's text once it shows every one of `texts`."""
        return self.pane.wait_for_screen(*texts, timeout=timeout, joined=False)

    def wait_status(self, timeout=30):
        return self.pane.wait_code(timeout)

    def launcher_lines(self):
        """The pane's lines between the marker and the end of the script."""
        lines = [line.rstrip() for line in self.pane.screen().splitlines()]
        return lines[lines.index(EARLIER) + 1:lines.index(DONE)]

    def assert_terminal_restored(self):
        self.assertEqual(self.file("stty-before"), self.file("stty-after"), "terminal modes changed")
        screen = self.pane.screen()
        self.assertIn(EARLIER, screen, "the earlier screen did not come back")
        self.assertNotIn("Ok  >", screen)

    def test_inventory_dialog_then_cancel_ends_quietly(self):
        self.start()
        screen = self.wait_screen(INVENTORY_TITLE)
        self.assertIn("Select inventory file:", screen)
        self.assertRegex(screen, r"\(\*\) hosts_init\.yml")  # first entry selected
        self.assertRegex(screen, r"\( \) hosts_roles\.yml")
        self.assertIn("<  Ok  >", screen)
        self.assertIn("<Cancel>", screen)
        self.assertIn(HELP_SINGLE, screen)
        self.assertNotIn(EARLIER, screen, "the dialog does not have the screen to itself")
        self.assertRegex(self.pane.screen(escapes=True), r"\x1b\[[0-9;]*4[0-7]m", "no colours")
        self.pane.keys("Tab", "Tab", "Enter")
        self.assertEqual(self.wait_status(), 0)
        self.assertEqual(self.launcher_lines(),
                         ["Connecting to Vault...", "Retrieving secrets...", "Cloning repository..."])
        self.assertEqual(without_revision_line(self, self.file("err.log")), "")
        self.assert_terminal_restored()

    def test_full_run_through_tee_with_custom_hosts(self):
        self.start(tee=True)
        self.wait_screen(INVENTORY_TITLE)
        # Ctrl-C and Esc leave the dialog up; moving selects nothing until Space.
        self.pane.keys("C-c", "Escape", "Down")
        # The cursor (the highlighted row) reaches the second entry only once
        # all three keys have been read.
        self.assertTrue(wait_for(lambda: re.search(r"\x1b\[1m[^\n]*\( \) hosts_roles\.yml",
                                                   self.pane.screen(escapes=True)), 10), "the cursor did not move")
        screen = self.wait_screen(INVENTORY_TITLE)
        self.assertRegex(screen, r"\(\*\) hosts_init\.yml")
        self.pane.keys("Space", "Tab", "Enter")

        # The buttons and the help line come below the rows: once they show, the whole box is on screen.
        screen = self.wait_screen("Role Selection", ROLES_TEXT, "<Cancel>", HELP_MULTI)
        order = [screen.find("[ ] " + name) for name in ROLES]
        self.assertTrue(all(i >= 0 for i in order) and order == sorted(order), screen)
        self.assertNotIn("README.md", screen)
        self.assertNotIn(EARLIER, screen)
        self.assertIn(HELP_MULTI, screen)
        # Labels are measured in cells: the right border stays in one column.
        rows = [line for line in screen.splitlines() if "[ ] " in line]
        self.assertEqual(len({cells(line[:line.rindex("\u2502")]) for line in rows}), 1, screen)
        self.pane.keys("w", "Space", "Home", "Down", "Space", "BTab", "BTab", "Enter")  # web, then Zeta

        screen = self.wait_screen("Inventory Limit", "Select host limit:", "<Cancel>", HELP_MULTI)
        positions = [screen.find("[ ] " + label) for label in LIMIT_LABELS]
        self.assertTrue(all(i >= 0 for i in positions) and positions == sorted(positions), screen)
        self.pane.keys("Down", "Space", "End", "Space", "Tab", "Enter")  # web01, custom
        self.wait_screen(PROMPT.rstrip())
        typed = " web-b.lab,db-a.lab , "
        self.pane.type(typed)
        self.pane.keys("Enter")
        self.assertEqual(self.wait_status(), 0)

        out = self.file("out.log")
        self.assertNotIn(PROMPT.rstrip(), out, "the prompt is the terminal's, not the log's")
        self.assertTrue(out.startswith("Connecting to Vault...\nRetrieving secrets...\nCloning repository...\n"
                                       "web-a.lab\nweb-b.lab\ndb-a.lab\n"), out)
        self.assertIn("Selected roles: ['web', 'Zeta']\n", out)
        self.assertIn("Running playbook all.yml with inventory hosts_roles.yml and limit "
                      "['web01.infra.lan', %r]\n" % typed, out)
        # The answer is typed on the prompt's line.
        self.assertIn(PROMPT + typed.rstrip(), self.pane.screen())
        self.assert_terminal_restored()

    def test_resize_redraws_and_a_small_terminal_stays_usable(self):
        self.start(tee=True)
        wide = self.wait_screen(INVENTORY_TITLE)
        corner = next(line.index("\u250c") for line in wide.splitlines() if "\u250c" in line)
        self.pane.resize(60, 16)

        def moved():
            s = self.pane.screen()
            lines = [line for line in s.splitlines() if "\u250c" in line]
            return s if lines and lines[0].index("\u250c") != corner and INVENTORY_TITLE in s else None
        self.assertTrue(wait_for(moved, 10), "no redraw after the resize:\n" + self.pane.screen())

        self.pane.resize(24, 6)  # smaller than the box: clipped, but entries and buttons stay
        self.wait_screen("hosts_init.yml", "hosts_roles.yml", "<  Ok  >", "<Cancel>")
        self.pane.keys("Down", "Enter", "Tab", "Enter")
        self.wait_screen("Role Selection", "[ ] .hidden")
        self.pane.resize(100, 30)
        self.wait_screen("Role Selection", ROLES_TEXT)
        self.pane.keys("Space", "BTab", "Enter")  # a cancel: empty role list, the run goes on
        self.wait_screen("Inventory Limit")
        self.pane.keys("Space", "Tab", "Enter")  # All hosts
        self.assertEqual(self.wait_status(), 0)
        out = self.file("out.log")
        self.assertIn("Selected roles: []\n", out)
        self.assertIn("Running playbook all.yml with inventory hosts_roles.yml and limit ['all']\n", out)

    def test_ten_thousand_roles_open_at_once_and_scroll(self):
        clone = os.path.join(self.root, "big-clone-%d" % os.getpid())
        git("clone", "-q", self.origin, clone)
        for i in range(10000):
            os.mkdir(os.path.join(clone, "roles", "r%05d" % i))
        self.start(tee=True, clone_dir=clone)
        self.wait_screen(INVENTORY_TITLE)
        self.pane.keys("Tab", "Enter")
        started = time.monotonic()
        screen = self.wait_screen("Role Selection", "1/10006", timeout=10)
        opened = time.monotonic() - started
        print("\n10,006 roles: the dialog was on screen %.0f ms after the key" % (opened * 1000))
        self.assertIn("[ ] .hidden", screen)
        self.assertIn("1/10006, 0 ticked", screen)
        # Type-ahead: the keys come in one burst, so they form one prefix.
        self.pane.type("R0999")
        self.wait_screen("9994/10006, 0 ticked", "[ ] r09990")
        self.pane.keys("Space")
        self.wait_screen("9994/10006, 1 ticked", "[x] r09990")
        self.pane.keys("End")
        screen = self.wait_screen("10006/10006, 1 ticked", "[ ] web", "[ ] \u65e5\u672c")
        self.assertNotIn(".hidden", screen)
        self.pane.keys("Space", "PPage", "Space", "Tab", "Enter")
        self.wait_screen("Inventory Limit")
        self.pane.keys("Tab", "Enter")  # nothing ticked: ends quietly
        self.assertEqual(self.wait_status(), 0)
        out = self.file("out.log")
        self.assertTrue(out.startswith("Connecting to Vault...\nRetrieving secrets...\nUpdating repository...\n"), out)
        self.assertNotIn("Selected roles", out)

    def to_the_custom_hosts_prompt(self):
        """The first inventory, no role, the custom hosts entry: Ok."""
        self.wait_screen(INVENTORY_TITLE)
        self.pane.keys("Tab", "Enter")
        self.wait_screen("Role Selection")
        self.pane.keys("Tab", "Enter")
        self.wait_screen("Inventory Limit")
        self.pane.keys("End", "Space", "Tab", "Enter")

    def test_end_of_input_at_the_custom_hosts_prompt_fails(self):
        self.start(tee=True, stdin=os.devnull)
        self.to_the_custom_hosts_prompt()
        self.assertEqual(self.wait_status(), 1)
        self.assertEqual(without_revision_line(self, self.file("err.log")),
                         "playbook-launcher: end of input at the custom hosts prompt\n")
        out = self.file("out.log")
        self.assertTrue(out.endswith("db-a.lab\n"), out)
        self.assertIn(PROMPT.rstrip(), self.pane.screen())
        self.assert_terminal_restored()

    def test_custom_hosts_prompt_with_output_in_a_file(self):
        self.start(to_file=True)
        self.to_the_custom_hosts_prompt()
        self.wait_screen(PROMPT.rstrip())
        self.pane.type("init.lab")
        self.pane.keys("Enter")
        self.assertEqual(self.wait_status(), 0)
        self.assertIn(PROMPT + "init.lab", self.pane.screen(joined=True))
        out = self.file("out.log")
        self.assertNotIn(PROMPT.rstrip(), out)
        self.assertIn("limit ['init.lab']\n", out)
        self.assert_terminal_restored()

    def test_mouse_clicks_on_rows_and_buttons(self):
        self.start()
        screen = self.wait_screen(INVENTORY_TITLE)

        def click(text):
            lines = self.pane.screen().splitlines()
            y = next(i for i, line in enumerate(lines) if text in line)
            x = cells(lines[y][:lines[y].index(text)]) + 1
            for button in (0, 3):  # press, release; X10 mouse encoding
                self.pane.type("\x1b[M" + chr(32 + button) + chr(33 + x) + chr(33 + y))
        click("hosts_roles.yml")
        self.wait_screen("(*) hosts_roles.yml", "( ) hosts_init.yml")
        click("<Cancel>")
        self.assertEqual(self.wait_status(), 0)
        # The release was the dialog's: nothing is echoed after it closes.
        self.assertEqual(self.launcher_lines(),
                         ["Connecting to Vault...", "Retrieving secrets...", "Cloning repository..."])
        self.assertEqual(self.pane.screen().split(DONE)[1].strip(), "")

    def test_no_colours_with_no_color(self):
        self.start(extra_env={"NO_COLOR": "1"})
        self.wait_screen(INVENTORY_TITLE)
        painted = self.pane.screen(escapes=True)
        self.assertNotRegex(painted, r"\x1b\[[0-9;]*[34][0-7]m", "colours despite NO_COLOR")
        self.assertRegex(painted, r"\x1b\[[0-9;]*7m", "the cursor row is not shown in reverse video")
        self.pane.keys("BTab", "Enter")
        self.assertEqual(self.wait_status(), 0)

    def test_an_ascii_terminal_gets_ascii_decoration(self):
        # LANG=C: the terminal shows ASCII alone, so the help line's arrows
        # would be garbage there; the role names are still read as UTF-8.
        self.start(extra_env={"LANG": "C", "LC_ALL": "C"})
        self.wait_screen(INVENTORY_TITLE)
        self.pane.keys("Enter", "Tab", "Enter")
        screen = self.wait_screen("Role Selection", "Tab buttons")
        self.assertIn("Up/Down move", screen)
        self.assertNotIn("\u2191", screen)
        self.assertIn("w\u00f6rk", screen, "labels are still UTF-8")
        self.pane.keys("Tab", "Enter")
        self.wait_screen("Inventory Limit")
        self.pane.keys("Tab", "Enter")
        self.assertEqual(self.wait_status(), 0)

    def test_termination_signals_restore_the_terminal(self):
        # Every signal whose default action ends the launcher, not only the usual two.
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM):
            with self.subTest(signal=sig.name):
                self.start()
                self.wait_screen(INVENTORY_TITLE)
                os.kill(self.pane.pid(), sig)
                self.assertEqual(self.wait_status(), 128 + sig)
                self.assert_terminal_restored()
                self.pane.close()

    def test_unusable_terminal_types_stop_before_vault(self):
        cases = [("TERM unset", "", "TERM is not set"),
                 ("dumb", "dumb", '"dumb"'),
                 ("unknown to terminfo", "no-such-terminal-xyz", '"no-such-terminal-xyz" is unknown')]
        for why, term, words in cases:
            with self.subTest(why):
                before = len(self.vault.requests())
                self.start(term=term)
                self.assertEqual(self.wait_status(), 1)
                err = self.file("err.log")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("playbook-launcher: ") and words in err, err)
                self.assertEqual(self.launcher_lines(), [])
                self.assertEqual(self.vault.requests()[before:], [])
                self.assert_terminal_restored()
                self.pane.close()

    def test_no_terminal_at_all(self):
        run = self.new_run()
        # A new session has no controlling terminal, so /dev/tty cannot be opened.
        before = len(self.vault.requests())
        status, out, err = run_without_terminal(cwd=run, env=launcher_env(run, self.settings(run)))
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertEqual(self.vault.requests()[before:], [])
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertRegex(err, r"^playbook-launcher: no terminal for the dialogs: cannot open /dev/tty")

if __name__ == "__main__":
    unittest.main()
