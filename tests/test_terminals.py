"""The dialogs under every terminal type the system's terminfo base ships.

Each terminal type runs the launcher in a tmux pane of its own with TERM set
to it: the inventory dialog is answered with Down, Space, Shift-Tab twice and
Enter (so Shift-Tab must reach Ok), the host-limit dialog with End, Up,
Space, Home, Down, Space, Tab and Enter; where the terminfo entry has a
back-tab of its own, that sequence twice replaces the Tab there. Afterwards nothing of a dialog may
be left, neither on the screen nor in the scrollback, the lines printed
before the dialogs must still be there in order, and the terminal modes must
be those from before. tmux's scroll-on-clear is off, so a cleared screen is
not saved into the scrollback for us, as on a real console.
"""

import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from fixtures.git_server import local_repo
from fixtures.launcher import DONE, EARLIER, FakePlaybook, LauncherPane, LauncherTestCase, launcher_env, \
    make_run_dir, read_file, site_secrets, wait_for

TOKEN = "s.terminals-test-token-81f2"
TITLE = "Inventory Selection - Version 0.0.13"
# The terminal families the dialogs are for; the other entries of the base
# describe terminals (VT52, PC consoles of other systems) that tmux does not emulate.
FAMILIES = re.compile(r"^(ansi|linux|rxvt(-.+)?|screen([.-].+)?|tmux(-.+)?|vt10[02]|vt220|xterm(-.+)?)$")
MUST_HAVE = {"ansi", "linux", "rxvt", "rxvt-unicode", "screen", "tmux", "vt100", "vt102", "vt220", "xterm"}
CORNERS = "\u250c\u2510\u2514\u2518"
# What a dialog leaves behind if any of it survives: its texts, any line
# drawing, the PC code page's box characters read as Latin-1, raw ACS letters.
DIALOG_TRACES = ["<  Ok  >", "<Cancel>", "Inventory Limit", "Select host limit:", "Tab buttons"]
BOX = re.compile("[\u2500-\u257f\u00da\u00c4\u00bf\u00b3\u00c0\u00d9]|lqqq|qqqk|mqqq|qqqj")
LIMIT = "limit ['rocky9', 'web01.infra.lan']"


# The VT100 line-drawing set, as a terminal shows it.
VT100_GRAPHICS = dict(zip("lkmjqxtuvwn~a0", "\u250c\u2510\u2514\u2518\u2500\u2502\u251c\u2524\u2534\u252c"
                                          "\u253c\u00b7\u2592\u2588"))


def shown(captured):
    """What the terminal shows for a capture with escapes: tmux marks cells in
    the line-drawing set with SO (and SI after them); other escapes dropped."""
    out, graphics = [], False
    for piece in re.split(r"(\x0e|\x0f|\x1b\[[0-9;:]*m|\x1b\][^\x07]*\x07|\x1b.)", captured):
        if piece == "\x0e":
            graphics = True
        elif piece == "\x0f":
            graphics = False
        elif not piece.startswith("\x1b"):
            out.append("".join(VT100_GRAPHICS.get(c, c) for c in piece) if graphics else piece)
    return "".join(out)


def base_terminals():
    """The terminfo entries the ncurses-base package ships, by name."""
    try:
        listing = subprocess.run(["dpkg-query", "-L", "ncurses-base"], capture_output=True, text=True,
                                 timeout=30)
    except FileNotFoundError:
        return []
    return sorted({os.path.basename(p) for p in listing.stdout.splitlines()
                   if re.search(r"/terminfo/[^/]/[^/]+$", p)})


def capability(term, name):
    """A string capability of `term`'s terminfo entry, "" when it has none."""
    got = subprocess.run(["tput", "-T", term, name], capture_output=True, timeout=10)
    return got.stdout.decode("latin-1") if got.returncode == 0 else ""


def addresses_cursor(term):
    return subprocess.run(["tput", "-T", term, "cup", "0", "0"], capture_output=True, timeout=10).returncode == 0


@unittest.skipUnless(shutil.which("tmux") and shutil.which("git") and shutil.which("tput"),
                     "tmux, git and tput are needed")
class TerminalsTest(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vault = cls.start_vault(TOKEN, site_secrets("glpat-terminals-not-used", "terminals-test-password"))
        cls.origin = local_repo(os.path.join(cls.root, "origin.git"), {
            "all.yml": "- hosts: all\n  roles: []\n",
            # The limit the keys choose (rocky9, web01.infra.lan) must name hosts of it.
            "hosts_roles.yml": "all:\n  hosts:\n    web-a.lab:\n    db-a.lab:\n    web01.infra.lan:\n"
                               "  children:\n    rocky9:\n      hosts:\n        db-a.lab:\n"})
        cls.fake = FakePlaybook(os.path.join(cls.root, "bin"))
        cls.terms = base_terminals()

    def start(self, term, terminfo=None, height=30):
        """One launcher run under `term`: the pane and the run's directory, where
        the fake playbook records under playbook/."""
        run = make_run_dir(os.path.join(tempfile.mkdtemp(prefix="run-", dir=self.root), "run"))
        env = launcher_env(run, dict(self.fake.settings(os.path.join(run, "playbook")), VAULT_ADDR=self.vault.address,
                                     VAULT_TOKEN=TOKEN, VAULT_CACERT=self.vault.ca_cert, GITLAB_URL=self.origin,
                                     GITLAB_BRANCH="main", CLONE_DIR=os.path.join(run, "clone"), TERMINFO=terminfo))
        # Not start_pane: the runs of one test go in parallel, each closes its own.
        pane = LauncherPane(run, env, term=term, stderr="file", width=100, height=height,
                            options={"scroll-on-clear": "off", "history-limit": "5000"})
        return pane, run

    def wait_screen(self, pane, *texts, timeout=20):
        def ready():
            screen = shown(pane.screen(escapes=True))
            return screen if all(t in screen for t in texts) else None
        screen = wait_for(ready, timeout)
        if not screen:
            raise AssertionError("%r not on the screen:\n%s" % (texts, shown(pane.screen(escapes=True))))
        return screen

    def exercise(self, term):
        """Runs both dialogs under `term`: a row of the table (drawn, Shift-Tab,
        after the run) and the faults found, none when all is well."""
        row = {"drawn": "no", "shift_tab": "-", "after": "-"}
        faults = []
        pane, run = self.start(term)
        try:
            screen = self.wait_screen(pane, TITLE, "Select inventory file:", "hosts_init.yml", "hosts_roles.yml",
                                      "<  Ok  >", "<Cancel>", "Tab buttons")
            if re.search("[\u00da\u00c4\u00bf\u00b3]|lqqq", screen):
                row["drawn"] = "wrong line drawing"
                faults.append("wrong line drawing:\n" + screen)
            elif not all(c in screen for c in CORNERS):
                row["drawn"] = "no box"
                faults.append("the box is not drawn with its four corners:\n" + screen)
            else:
                row["drawn"] = "yes"
            pane.keys("Down", "Space")
            self.wait_screen(pane, "(*) hosts_roles.yml")
            pane.keys("BTab", "BTab", "Enter")
            try:
                self.wait_screen(pane, "Inventory Limit", "[ ] Rocky 9", "<Cancel>", timeout=10)
                row["shift_tab"] = "works"
            except AssertionError as e:
                row["shift_tab"] = "not understood"
                raise
            pane.keys("End", "Up", "Space", "Home", "Down", "Space")
            own_back_tab = capability(term, "kcbt")
            if own_back_tab and own_back_tab != "\x1b[Z":
                pane.type(own_back_tab)
                pane.type(own_back_tab)
            else:
                pane.keys("Tab")
            pane.keys("Enter")
            status = pane.wait_code(30)
            history = shown(pane.history(escapes=True))
            lines = [line.rstrip() for line in history.splitlines()]
            after = []
            if status != 0:
                faults.append("status %d: %s" % (status, pane.file("err.log")))
            traces = [t for t in DIALOG_TRACES if t in history] + BOX.findall(history)
            if traces:
                after.append("dialog left behind")
                faults.append("left of the dialogs: %r in\n%s" % (sorted(set(traces)), history))
            running = [line for line in lines if line.startswith("Running playbook")]
            chosen = "Running playbook all.yml with inventory hosts_roles.yml and " + LIMIT
            if running != [chosen]:
                after.append("keys misread (%s)" % (running[0].split(" and ")[-1] if running else "no run"))
                faults.append("the keys did not make the expected choice: %r" % running)
            expected = [EARLIER, "Connecting to Vault...", "Retrieving secrets...", "Cloning repository...",
                        "web-a.lab", "db-a.lab", "web01.infra.lan", "Selected roles: []", DONE]
            if [line for line in lines if line in expected] != expected:
                after.append("console lines lost or broken")
                faults.append("the console lines, whole and in order, are not all there:\n" + history)
            if read_file(os.path.join(run, "playbook", "acs")) != "unset\n":
                faults.append("the run inherited NCURSES_NO_UTF8_ACS=%r" % read_file(os.path.join(run, "playbook", "acs")))
            if pane.file("stty-before") != pane.file("stty-after"):
                after.append("modes changed")
                faults.append("terminal modes changed")
            row["after"] = ", ".join(after) or "clean, earlier lines kept"
        except AssertionError as e:
            faults.append(str(e))
        finally:
            pane.close()
        return row, faults

    def test_every_terminal_that_addresses_the_cursor(self):
        terms = [t for t in self.terms if FAMILIES.match(t) and addresses_cursor(t)]
        if not terms:
            self.skipTest("no ncurses-base terminfo listing")
        self.assertLessEqual(MUST_HAVE, set(terms))
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            results = dict(zip(terms, pool.map(self.exercise, terms)))
        print("\n%d terminal types in %.1f s" % (len(terms), time.monotonic() - started))
        print("| TERM | drawn | Shift-Tab | after the run |\n|---|---|---|---|")
        for term in terms:
            row = results[term][0]
            print("| %s | %s | %s | %s |" % (term, row["drawn"], row["shift_tab"], row["after"]))
        for term in terms:
            with self.subTest(TERM=term):
                faults = results[term][1]
                self.assertEqual(faults, [], "\n\n".join(faults))

    def test_a_termination_signal_wipes_the_dialog_without_an_alternate_screen(self):
        # The tall screen needs more bytes to wipe than a fixed buffer would hold.
        for term, height in (("vt100", 30), ("linux", 30), ("vt100", 1200)):
            with self.subTest(TERM=term, height=height):
                pane, run = self.start(term, height=height)
                try:
                    self.wait_screen(pane, TITLE, "<Cancel>")
                    os.kill(pane.pid(), signal.SIGTERM)
                    self.assertEqual(pane.wait_code(30), 128 + signal.SIGTERM)
                    history = shown(pane.history(escapes=True))
                    self.assertEqual([t for t in DIALOG_TRACES + [TITLE] if t in history] + BOX.findall(history), [],
                                     history)
                    lines = [line.rstrip() for line in history.splitlines()]
                    self.assertEqual([line for line in lines if line in (EARLIER, "Cloning repository...", DONE)],
                                     [EARLIER, "Cloning repository...", DONE], history)
                    # The wipe ends with the cursor home, where the next line belongs.
                    self.assertEqual(pane.screen().splitlines()[0].rstrip(), DONE)
                    self.assertEqual(pane.file("stty-before"), pane.file("stty-after"))
                finally:
                    pane.close()

    def test_terminals_that_cannot_show_a_dialog(self):
        # dumb from the base, and one compiled here that has everything but
        # cursor addressing.
        terminfo = os.path.join(self.root, "terminfo")
        source = os.path.join(self.root, "nocup.src")
        with open(source, "w") as f:
            f.write("nocup-test|a screen without cursor addressing,\n\tam, cols#80, lines#24, bel=^G, cr=\\r,"
                    " clear=\\E[H\\E[J, cud1=\\n, ind=\\n,\n")
        subprocess.run(["tic", "-x", "-o", terminfo, source], check=True, capture_output=True, timeout=30)
        for term, words in (("dumb", '"dumb"'), ("nocup-test", "no cursor addressing")):
            with self.subTest(TERM=term):
                pane, run = self.start(term, terminfo=terminfo)
                try:
                    self.assertEqual(pane.wait_code(30), 1)
                    err = pane.file("err.log")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("playbook-launcher: ") and words in err, err)
                    self.assertNotIn(TITLE, pane.history())
                    self.assertEqual(pane.file("stty-before"), pane.file("stty-after"))
                finally:
                    pane.close()


if __name__ == "__main__":
    unittest.main()
