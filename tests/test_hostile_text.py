"""Text from the playbook repository reaches the operator's terminal escaped:
host names in the listing, role names in the dialog. The real binary in a
real terminal (tmux) against the Vault and Git fixtures, with a repository
whose names carry terminal controls."""

import os
import unittest

from fixtures.launcher import LauncherTestCase, RUN_TIMEOUT as STAGE_TIMEOUT
from fixtures.stack import Stack

HOSTS_ROLES = r"""all:
  hosts:
    "evil\e]0;owned\a":
    "fake\nConnecting to evil.example":
    "link\e]8;;https://x.example\e\\here":
    "csi\u009b2J":
    "rtl\u202eexe.lab":
    "h\u00f4te-\u65e5.lab":
    web01.lab:
"""
RLO_ROLE = "gnp\u202eexe"
ZW_ROLE = "z\u200bw"
REPO_FILES = {
    "hosts_roles.yml": HOSTS_ROLES,
    "roles/%s/tasks/main.yml" % RLO_ROLE: "[]\n",
    "roles/%s/tasks/main.yml" % ZW_ROLE: "[]\n",
}
# As printed, one per line: what could act on the terminal is written out.
LISTING = [
    "evil\\x1b]0;owned\\x07",
    "fake\\nConnecting to evil.example",
    "link\\x1b]8;;https://x.example\\x1b\\here",
    "csi\\x9b2J",
    "rtl\\u202eexe.lab",
    "h\u00f4te-\u65e5.lab",
    "web01.lab",
]


class HostileTextTest(LauncherTestCase):
    def test_listing_and_role_dialog_show_controls_escaped(self):
        stack = self.entered(Stack(os.path.join(self.root, "stack"), repo_files=REPO_FILES))
        # Standard output to a file, as the bytes are; the dialogs use the terminal.
        pane = self.start_pane(stack.run_dir, stack.launcher_env(), stdout="file", options={"status": "off"})

        pane.wait_for_screen("Inventory Selection - Version", timeout=STAGE_TIMEOUT)
        pane.keys("Down", "Enter", "Tab", "Enter")
        # The buttons are drawn below the rows: once they show, the whole box has reached the screen.
        screen = pane.wait_for_screen("Role Selection", "<Cancel>", timeout=STAGE_TIMEOUT)
        for raw in ("\u202e", "\u200b"):
            self.assertNotIn(raw, screen, "drawn raw")
        rows = [line for line in screen.splitlines() if "[ ] " in line]
        self.assertTrue(any("gnp\ufffdexe" in row for row in rows), screen)
        self.assertTrue(any("z\ufffdw" in row for row in rows), screen)
        # The replacement takes its cell: every row of the box ends in the same column.
        right_edges = {len(row.rstrip()) for row in rows}
        self.assertEqual(len(right_edges), 1, screen)

        pane.keys("Tab", "Enter")
        pane.wait_for_screen("Inventory Limit", timeout=STAGE_TIMEOUT)
        pane.keys("Tab", "Tab", "Enter")  # Cancel: the run ends quietly
        self.assertEqual(pane.wait_status(), "exit 0")
        with open(pane.path("out.log"), "rb") as f:
            printed = f.read().decode("utf-8")
        lines = printed.splitlines()
        start = lines.index(LISTING[0])
        self.assertEqual(lines[start:start + len(LISTING)], LISTING)
        for raw in ("\x1b", "\x07", "\x9b", "\u202e", "\nConnecting"):
            self.assertNotIn(raw, printed)


if __name__ == "__main__":
    unittest.main()
