"""Working copy sync end to end: the real binary, the Vault fixture and a Git
smart-HTTP server over TLS on loopback, with the real `git`.

Each run has a pseudo-terminal as its controlling terminal (the launcher
checks for one before anything else), and a run whose sync succeeds goes on
to the first dialog, which is cancelled; the tests look at the sync part only
(its line, Git's state, the server's log). Every run is bounded.
"""

import os
import pwd
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from fixtures.git_server import GitServer, git
from fixtures.launcher import BASE_PATH, RUN_TIMEOUT, LauncherTestCase, TerminalRun, launcher_env, \
    run_on_terminal, site_secrets, write_program

VAULT_TOKEN = "s.sync-test-token-3c1d"
GITLAB_TOKEN = "glpat-sync-secret-8e4b77"
SECRETS = site_secrets(GITLAB_TOKEN, "ansible-sync-secret-1f0a")
FILES = {
    "all.yml": "- hosts: all\n  roles: []\n",
    "hosts_init.yml": "all:\n  hosts:\n    web1:\n",
    "hosts_roles.yml": "all:\n  hosts:\n    web1:\n",
    "roles/web/tasks/main.yml": "- ping:\n",
}
PREFIX = "Connecting to Vault...\nRetrieving secrets...\n"
CLONING = PREFIX + "Cloning repository...\n"
UPDATING = PREFIX + "Updating repository...\n"


def process_files(name):
    """(pid, bytes of /proc/PID/name) for every process that can still be read."""
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/%s" % (pid, name), "rb") as f:
                    yield int(pid), f.read()
            except OSError:
                continue


class SyncTest(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vault = cls.start_vault(VAULT_TOKEN, SECRETS)
        cls.git = GitServer(os.path.join(cls.root, "git"), token=GITLAB_TOKEN, tls=True).start()
        cls.addClassCleanup(cls.git.stop)

    def setUp(self):
        self.dir = self.new_run()
        self.home = os.path.join(self.dir, "home")
        self.clone_dir = os.path.join(self.dir, "clone")
        self.repo = "site%d/playbooks.git" % self.runs
        self.url = self.git.create_repo(self.repo, files=FILES, branch="main")
        self.git.commit(self.repo, {"staging.yml": "staging\n"}, branch="staging", message="staging")
        self.git.token = GITLAB_TOKEN
        self.git.delay = None
        self.git.behaviour = None
        self.git.clear_attempts()

    def environment(self, **overrides):
        return launcher_env(self.dir, dict({
            "VAULT_ADDR": self.vault.address,
            "VAULT_CACERT": self.vault.ca_cert,
            "VAULT_TOKEN": VAULT_TOKEN,
            "GITLAB_URL": self.url,
            "GITLAB_BRANCH": "main",
            "CLONE_DIR": self.clone_dir,
            "GIT_SSL_CAINFO": self.git.ca_cert or "",
        }, **overrides))

    def launch(self, terminal=True, **overrides):
        """Runs the launcher on a pty of its own, so a Git prompt would hang
        it; returns (status, stdout, stderr)."""
        del terminal  # every run has a terminal
        return run_on_terminal(cwd=self.dir, env=self.environment(**overrides))

    def start_launcher(self, **overrides):
        return TerminalRun(cwd=self.dir, env=self.environment(**overrides))

    def sync_ok(self, out, err, lead):
        """The run got through the sync (it may then stop at the first dialog)."""
        self.assertTrue(out.startswith(lead), out + err)
        self.assertNotIn("git ", err)
        self.assertNotIn("working copy", err)

    def copy_git(self, *args):
        return git(*args, cwd=self.clone_dir).strip()

    def assert_no_token_under(self, top):
        for dirpath, _, files in os.walk(top):
            for name in files:
                path = os.path.join(dirpath, name)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    self.assertNotIn(GITLAB_TOKEN.encode(), f.read(), path)

    # ------------------------------------------------------------------

    def test_first_run_clones_the_branch_and_keeps_the_token_off_disk(self):
        status, out, err = self.launch(GITLAB_BRANCH="staging")
        self.sync_ok(out, err, CLONING)
        self.assertEqual(self.copy_git("rev-parse", "--abbrev-ref", "HEAD"), "staging")
        self.assertEqual(self.copy_git("rev-parse", "--abbrev-ref", "staging@{upstream}"), "origin/staging")
        self.assertEqual(self.copy_git("config", "--get", "remote.origin.url"), self.url)
        self.assertEqual(self.copy_git("rev-parse", "origin/main"), self.git.head(self.repo, "main"))
        self.assertEqual(self.copy_git("rev-parse", "--is-shallow-repository"), "false")
        self.assertTrue(os.path.isfile(os.path.join(self.clone_dir, "roles/web/tasks/main.yml")))
        self.assert_no_token_under(self.clone_dir)
        self.assert_no_token_under(self.home)
        self.assertNotIn(GITLAB_TOKEN, out + err)
        used = [a for a in self.git.attempts() if a["credentials"]]
        self.assertTrue(used and all(a["user"] == "oauth2" and a["ok"] for a in used), self.git.attempts())

    def test_a_deploy_token_goes_with_its_own_user_name(self):
        # GitLab's deploy tokens have a user name of their own; oauth2 stays the default.
        self.git.user = "gitlab+deploy-token-7"
        self.addCleanup(setattr, self.git, "user", "oauth2")
        status, out, err = self.launch()
        self.assertEqual(status, 1, err)
        self.assertIn("Authentication failed", err)
        self.assertEqual({a["user"] for a in self.git.attempts() if a["credentials"]}, {"oauth2"})
        self.git.clear_attempts()
        self.sync_ok(*self.launch(GITLAB_USER="gitlab+deploy-token-7")[1:], CLONING)
        used = [a for a in self.git.attempts() if a["credentials"]]
        self.assertTrue(used and all(a["user"] == "gitlab+deploy-token-7" and a["ok"] for a in used), used)
        self.assert_no_token_under(self.clone_dir)

    def test_later_run_updates_with_the_servers_new_commit(self):
        self.sync_ok(*self.launch()[1:], CLONING)
        commit = self.git.commit(self.repo, {"roles/db/tasks/main.yml": "- ping:\n"}, message="add db role")
        status, out, err = self.launch()
        self.sync_ok(out, err, UPDATING)
        self.assertEqual(self.copy_git("rev-parse", "HEAD"), commit)
        self.assertTrue(os.path.isfile(os.path.join(self.clone_dir, "roles/db/tasks/main.yml")))
        self.assert_no_token_under(self.clone_dir)

    def test_branch_switch_to_a_known_branch_and_to_one_never_fetched(self):
        self.sync_ok(*self.launch()[1:], CLONING)
        status, out, err = self.launch(GITLAB_BRANCH="staging")
        self.sync_ok(out, err, UPDATING)
        self.assertEqual(self.copy_git("rev-parse", "--abbrev-ref", "HEAD"), "staging")
        self.assertEqual(self.copy_git("rev-parse", "--abbrev-ref", "staging@{upstream}"), "origin/staging")

        # A branch made on the server after the last fetch is fetched, then checked out current.
        late = self.git.commit(self.repo, {"late.yml": "late\n"}, branch="late", base="main", message="late")
        self.git.clear_attempts()
        status, out, err = self.launch(GITLAB_BRANCH="late")
        self.sync_ok(out, err, UPDATING)
        self.assertEqual(self.copy_git("rev-parse", "HEAD"), late)
        self.assertEqual(self.copy_git("rev-parse", "--abbrev-ref", "late@{upstream}"), "origin/late")
        # One fetch and no pull after it: one ref advertisement.
        adverts = [a for a in self.git.attempts() if a["ok"] and a["path"].endswith("/info/refs")]
        self.assertEqual(len(adverts), 1, self.git.attempts())

        # One that exists nowhere is named with origin, and the copy stays where it was.
        status, out, err = self.launch(GITLAB_BRANCH="nowhere")
        self.assertEqual((status, out, err), (1, UPDATING, "playbook-launcher: origin %s has no branch 'nowhere' "
                                              "(GITLAB_BRANCH)\n" % self.url))
        self.assertEqual(self.copy_git("rev-parse", "--abbrev-ref", "HEAD"), "late")

    def rewritten_copy(self, local_commit=False, local_change=False):
        """A working copy that followed main to a second commit, then main
        force-pushed on the server with that commit replaced; returns (the
        copy's HEAD, the server's new head)."""
        self.git.commit(self.repo, {"second.yml": "second\n"}, message="second")
        self.sync_ok(*self.launch()[1:], CLONING)
        if local_commit:
            with open(os.path.join(self.clone_dir, "local.yml"), "w") as f:
                f.write("local\n")
            self.copy_git("add", "local.yml")
            self.copy_git("commit", "-q", "-m", "local fix \x1b[31mred")
        if local_change:
            with open(os.path.join(self.clone_dir, "all.yml"), "a") as f:
                f.write("# edited\n")
        return self.copy_git("rev-parse", "HEAD"), self.git.rewrite(self.repo, {"revert.yml": "x\n"}, message="revert")

    def test_a_force_pushed_branch_moves_a_copy_with_nothing_of_its_own(self):
        old, new = self.rewritten_copy()
        status, out, err = self.launch()
        self.assertTrue(out.startswith(UPDATING), out + err)
        warning = ("playbook-launcher: warning: origin rewrote main: the working copy moves from %s to %s "
                   "(the old commits are no longer on the server)" % (old[:7], new[:7]))
        self.assertEqual(err.splitlines()[0], warning, err)
        self.assertNotIn("git ", err)
        self.assertEqual(self.copy_git("rev-parse", "HEAD"), new)
        self.assertEqual(self.copy_git("status", "--porcelain"), "")
        # The next run is an ordinary update again.
        self.sync_ok(*self.launch()[1:], UPDATING)

    def test_a_copy_with_its_own_commits_or_changes_stops_untouched(self):
        for why, local_commit, local_change in [("force push, local commit", True, False),
                                                ("force push, local change", False, True),
                                                ("ordinary divergence", True, None)]:
            with self.subTest(why):
                shutil.rmtree(self.clone_dir, ignore_errors=True)
                if local_change is None:  # the server moved on while the copy committed
                    self.sync_ok(*self.launch()[1:], CLONING)
                    self.copy_git("commit", "-q", "--allow-empty", "-m", "local fix \x1b[31mred")
                    self.git.commit(self.repo, {"third.yml": "third\n"}, message="third")
                else:
                    self.rewritten_copy(local_commit, local_change)
                head, status_before = self.copy_git("rev-parse", "HEAD"), self.copy_git("status", "--porcelain")
                status, out, err = self.launch()
                self.assertEqual((status, out), (1, UPDATING), err)
                self.assertEqual(err.count("\n"), 1, err)
                drop = "git -C %s reset --hard origin/main\n" % self.clone_dir
                if local_commit:
                    # After a force push, the commit the server dropped counts as the copy's own too.
                    own = ["%s local fix \\x1b[31mred" % head[:7]]
                    if local_change is not None:
                        own.append("%s second" % self.copy_git("rev-parse", "--short", "HEAD~1"))
                    self.assertEqual(err, "playbook-launcher: main in the working copy in %s and origin/main have "
                                     "diverged, with %s of its own: [%s]; push %s, or drop %s with %s"
                                     % (self.clone_dir, "%d commit%s" % (len(own), "s"[:len(own) - 1]),
                                        ", ".join("'%s'" % c for c in own), *(["them"] * 2 if own[1:] else ["it"] * 2),
                                        drop))
                else:
                    self.assertEqual(err, "playbook-launcher: origin rewrote main, and the working copy in %s has "
                                     "local changes: ['all.yml']; commit and push them, or drop them with %s"
                                     % (self.clone_dir, drop))
                self.assertEqual((self.copy_git("rev-parse", "HEAD"), self.copy_git("status", "--porcelain")),
                                 (head, status_before))

    def test_pull_rebase_in_the_copy_rebases_its_own_commit(self):
        self.sync_ok(*self.launch()[1:], CLONING)
        self.copy_git("config", "pull.rebase", "true")
        self.copy_git("config", "user.email", "operator@example.invalid")
        self.copy_git("config", "user.name", "Operator")
        self.copy_git("commit", "-q", "--allow-empty", "-m", "local")
        server = self.git.commit(self.repo, {"third.yml": "third\n"}, message="third")
        self.sync_ok(*self.launch()[1:], UPDATING)
        self.assertEqual(self.copy_git("log", "-1", "--format=%s"), "local")
        self.assertEqual(self.copy_git("rev-parse", "HEAD~1"), server)

    def test_clone_dir_that_is_not_the_top_of_a_working_copy(self):
        outer = os.path.join(self.dir, "outer")
        git("init", "-q", outer)
        cases = {
            "empty directory": (os.path.join(self.dir, "empty"), lambda p: os.makedirs(p)),
            "plain file": (os.path.join(self.dir, "file"), lambda p: open(p, "w").close()),
            "subdirectory of another repository": (os.path.join(outer, "sub"), lambda p: os.makedirs(p)),
        }
        for why, (path, make) in cases.items():
            with self.subTest(why):
                make(path)
                status, out, err = self.launch(CLONE_DIR=path)
                self.assertEqual((status, out), (1, UPDATING), err)
                self.assertTrue(err.startswith("playbook-launcher: %s (CLONE_DIR) is not a Git working copy" % path), err)
        self.assertEqual(self.git.attempts(), [])

    def test_wrong_token_fails_at_once_without_a_prompt(self):
        self.git.token = "glpat-rotated-elsewhere"
        started = time.monotonic()
        status, out, err = self.launch(terminal=True)
        self.assertLess(time.monotonic() - started, RUN_TIMEOUT)
        self.assertEqual((status, out), (1, CLONING), err)
        self.assertTrue(err.startswith("playbook-launcher: git clone of %s (GITLAB_URL) failed: " % self.url), err)
        self.assertIn("Authentication failed", err)
        self.assertNotIn(GITLAB_TOKEN, err)
        self.assertFalse(os.path.exists(self.clone_dir))
        offered = [a for a in self.git.attempts() if a["credentials"]]
        self.assertEqual([(a["user"], a["ok"]) for a in offered], [("oauth2", False)])

    def with_userinfo(self, url, userinfo):
        return url.replace("://", "://%s@" % userinfo, 1)

    def test_gitlab_url_with_an_upper_case_scheme_is_refused_before_git_runs(self):
        url = "HTTPS" + self.url[len("https"):]
        want = ("playbook-launcher: GITLAB_URL %s: Git takes the scheme in lower case only: write https://\n" % url)
        self.assertEqual(self.launch(GITLAB_URL=url), (1, PREFIX, want))
        self.assertFalse(os.path.exists(self.clone_dir))
        self.assertEqual(self.git.attempts(), [])

    def test_gitlab_url_with_a_password_is_refused_before_git_runs(self):
        # A stand-in first on PATH records every Git command the launcher starts.
        record = os.path.join(self.dir, "git-commands")
        bin_dir = os.path.dirname(write_program(os.path.join(self.dir, "bin"), "git", "#!/bin/sh\necho \"$*\" >> '%s'\n"
                                                "exec '%s' \"$@\"\n" % (record, shutil.which("git"))))
        path = bin_dir + os.pathsep + BASE_PATH
        pasted = "glpat-pasted-into-the-address-77"
        url = self.with_userinfo(self.url, "oauth2:" + pasted)
        want = ("playbook-launcher: GITLAB_URL %s holds a password: remove it from the address; "
                "the GitLab token comes from Vault\n" % self.with_userinfo(self.url, "oauth2:***"))
        status, out, err = self.launch(GITLAB_URL=url, PATH=path)
        self.assertEqual((status, out, err), (1, PREFIX, want))
        self.assertFalse(os.path.exists(record), "a Git command ran")
        self.assertFalse(os.path.exists(self.clone_dir))
        self.assertEqual(self.git.attempts(), [])
        # Spelled with an encoded ':', Git would still record the token in .git/config.
        encoded = self.with_userinfo(self.url, "oauth2%3A" + pasted)
        status, out, err = self.launch(GITLAB_URL=encoded, PATH=path)
        self.assertEqual((status, out, err), (1, PREFIX, "playbook-launcher: GITLAB_URL %s holds a password: remove it "
                                              "from the address; the GitLab token comes from Vault\n"
                                              % self.with_userinfo(self.url, "oauth2%3A***")))
        self.assertFalse(os.path.exists(record), "a Git command ran")

        # The same address is refused on the update path, where the copy stays as it was.
        self.sync_ok(*self.launch()[1:], CLONING)
        with open(os.path.join(self.clone_dir, ".git", "config"), "rb") as f:
            config = f.read()
        self.git.clear_attempts()
        self.assertEqual(self.launch(GITLAB_URL=url, PATH=path), (1, PREFIX, want))
        self.assertFalse(os.path.exists(record), "a Git command ran")
        with open(os.path.join(self.clone_dir, ".git", "config"), "rb") as f:
            self.assertEqual(f.read(), config)
        self.assertEqual(self.git.attempts(), [])

    def test_gitlab_url_with_a_user_name_alone_is_cloned(self):
        url = self.with_userinfo(self.url, "oauth2")
        status, out, err = self.launch(GITLAB_URL=url)
        self.sync_ok(out, err, CLONING)
        self.assertEqual(self.copy_git("config", "--get", "remote.origin.url"), url)
        # libcurl first sends the address's user with an empty password; the retry carries the token.
        used = [a for a in self.git.attempts() if a["credentials"]]
        self.assertTrue(used and used[-1]["ok"], self.git.attempts())
        self.assertTrue(all(a["user"] == "oauth2" for a in used), self.git.attempts())

    def test_update_warns_of_a_password_recorded_in_origin_and_leaves_it(self):
        self.sync_ok(*self.launch()[1:], CLONING)
        # A copy set up by hand, with the token written into its address.
        recorded = self.with_userinfo(self.url, "oauth2:" + GITLAB_TOKEN)
        self.copy_git("remote", "set-url", "origin", recorded)
        commit = self.git.commit(self.repo, {"hand.yml": "hand\n"}, message="after the hand-made change")
        status, out, err = self.launch()
        self.sync_ok(out, err, UPDATING)
        warning = ("playbook-launcher: warning: %s records origin with a password (%s): Git sends it instead "
                   "of the GitLab token from Vault; remove it from the address"
                   % (os.path.join(self.clone_dir, ".git", "config"), self.with_userinfo(self.url, "oauth2:***")))
        self.assertEqual(err.splitlines()[0], warning, err)
        self.assertEqual(sum(line.startswith("playbook-launcher: warning:") for line in err.splitlines()), 1, err)
        self.assertNotIn(GITLAB_TOKEN, out + err)
        self.assertEqual(self.copy_git("rev-parse", "HEAD"), commit)
        self.assertEqual(self.copy_git("config", "--get", "remote.origin.url"), recorded)

    def test_origin_with_the_host_in_other_case_is_the_same_remote(self):
        # The certificate names "localhost"; host names compare without regard to case.
        recorded = self.url.replace("127.0.0.1", "LocalHost", 1)
        self.sync_ok(*self.launch(GITLAB_URL=recorded)[1:], CLONING)
        commit = self.git.commit(self.repo, {"later.yml": "later\n"}, message="later")
        status, out, err = self.launch(GITLAB_URL=self.url.replace("127.0.0.1", "localhost", 1))
        self.sync_ok(out, err, UPDATING)
        self.assertNotIn("warning", err)
        self.assertEqual(self.copy_git("rev-parse", "HEAD"), commit)
        self.assertEqual(self.copy_git("config", "--get", "remote.origin.url"), recorded)

    def test_store_helper_in_home_never_writes_the_token(self):
        with open(os.path.join(self.home, ".gitconfig"), "w") as f:
            f.write("[credential]\n\thelper = store\n[credential \"https://127.0.0.1\"]\n\thelper = store\n")
        self.sync_ok(*self.launch()[1:], CLONING)
        self.git.commit(self.repo, {"x.yml": "x\n"})
        self.sync_ok(*self.launch()[1:], UPDATING)
        self.assertEqual(self.copy_git("log", "-1", "--format=%s"), "change")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".git-credentials")))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config", "git", "credentials")))
        self.assert_no_token_under(self.home)

    def test_plain_http_never_offers_credentials(self):
        plain = GitServer(os.path.join(self.dir, "plain"), token=GITLAB_TOKEN, tls=False, require_auth=False)
        with plain:
            url = plain.create_repo("open/playbooks.git", files=FILES)
            self.sync_ok(*self.launch(GITLAB_URL=url)[1:], CLONING)
            plain.commit("open/playbooks.git", {"new.yml": "new\n"})
            self.sync_ok(*self.launch(GITLAB_URL=url)[1:], UPDATING)
            self.assertTrue(os.path.isfile(os.path.join(self.clone_dir, "new.yml")))
            anonymous = plain.attempts()
            # A server that asks for credentials over plain http gets none, and Git does not prompt.
            plain.require_auth = True
            plain.commit("open/playbooks.git", {"newer.yml": "newer\n"})
            status, out, err = self.launch(terminal=True, GITLAB_URL=url)
            self.assertEqual((status, out), (1, UPDATING), err)
            self.assertIn("git pull in %s failed: " % self.clone_dir, err)
            attempts = plain.attempts()
        self.assertTrue(anonymous)
        self.assertGreater(len(attempts), len(anonymous))
        self.assertEqual([a for a in attempts if a["credentials"]], [])

    def test_redirect_to_another_host_gets_no_credentials(self):
        # Same fixture certificate authority; "localhost" is another host to Git.
        gate = GitServer(os.path.join(self.dir, "gate"), token=GITLAB_TOKEN, tls=True,
                         redirect_to=self.git.address.replace("127.0.0.1", "localhost"))
        with gate:
            shutil.copy(self.git.ca_cert, os.path.join(self.dir, "ca.pem"))
            with open(os.path.join(self.dir, "ca.pem"), "a") as f, open(gate.ca_cert) as g:
                f.write(g.read())
            status, out, err = self.launch(terminal=True, GITLAB_URL=gate.url(self.repo),
                                           GIT_SSL_CAINFO=os.path.join(self.dir, "ca.pem"))
            redirected = gate.attempts()
        self.assertEqual((status, out), (1, CLONING), err)
        self.assertTrue(redirected and all(a.get("redirected") for a in redirected), redirected)
        self.assertTrue(self.git.attempts(), "Git did not follow the redirect")
        self.assertEqual([a for a in self.git.attempts() if a["credentials"]], [])

    def test_no_command_line_holds_the_token_while_git_runs(self):
        self.git.delay = 0.3  # keeps Git busy long enough to be sampled
        run = self.start_launcher()
        proc = run.proc
        seen_git = set()
        leaks = []
        deadline = time.monotonic() + RUN_TIMEOUT
        try:
            while proc.poll() is None and time.monotonic() < deadline:
                for _, cmdline in process_files("cmdline"):
                    if GITLAB_TOKEN.encode() in cmdline:
                        leaks.append(cmdline)
                    if cmdline.startswith(b"git\0") or b"git-remote-https" in cmdline or b"/git\0" in cmdline:
                        seen_git.add(cmdline.replace(b"\0", b" ").decode(errors="replace")[:80])
            _, out, err = run.finish(RUN_TIMEOUT)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.assertEqual(leaks, [])
        self.assertTrue(any("clone" in c for c in seen_git), seen_git)
        self.assertTrue(any("remote-https" in c for c in seen_git), seen_git)
        self.sync_ok(out, err, CLONING)

    @unittest.skipUnless(shutil.which("strace"), "strace not installed")
    def test_no_program_started_during_the_sync_gets_the_token_as_an_argument(self):
        # Every exec of the launcher and its descendants, not just a sample;
        # strace shows argument lists in full but never the environment.
        self.sync_ok(*self.launch()[1:], CLONING)
        self.git.commit(self.repo, {"y.yml": "y\n"})
        trace = os.path.join(self.dir, "trace")
        _, out, err = run_on_terminal(
            wrapper=["strace", "-f", "-qq", "-s", "65536", "-e", "trace=execve", "-o", trace],
            cwd=self.dir, env=self.environment())
        if not os.path.exists(trace) or "ptrace" in err:
            self.skipTest("tracing not permitted here: " + err.strip())
        self.sync_ok(out, err, UPDATING)
        with open(trace) as f:
            execs = [line for line in f if "execve(" in line]
        self.assertTrue(any('"pull", "origin"' in line for line in execs), execs)
        self.assertTrue(any("credential" in line or "f() {" in line for line in execs), execs)
        self.assertEqual([line for line in execs if GITLAB_TOKEN in line], [])

    def test_interrupt_during_the_sync_ends_launcher_and_git(self):
        self.git.delay = 1.0
        run = self.start_launcher()
        proc = run.proc
        try:
            deadline = time.monotonic() + RUN_TIMEOUT
            while not self.git.attempts() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(self.git.attempts(), "Git never reached the server")
            os.killpg(proc.pid, signal.SIGINT)  # what the terminal's interrupt key does
            run.finish(10)
            self.assertEqual(proc.returncode, -signal.SIGINT)
            deadline = time.monotonic() + 10
            while self._group_members(proc.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self._group_members(proc.pid), [])
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def test_second_launcher_on_the_same_working_copy_is_refused(self):
        # The first run holds CLONE_DIR while its slowed Git works; the second
        # stops at once, before its own Git could touch the working copy.
        for why, first_lead in [("first clone", CLONING), ("update", UPDATING)]:
            with self.subTest(why):
                self.git.delay = 1.0
                self.git.clear_attempts()
                first = self.start_launcher()
                try:
                    deadline = time.monotonic() + RUN_TIMEOUT
                    while not self.git.attempts() and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertTrue(self.git.attempts(), "the first run's Git never reached the server")
                    started = time.monotonic()
                    status, out, err = self.launch()
                    self.assertLess(time.monotonic() - started, 5, "the second run waited")
                    self.assertEqual((status, out), (1, PREFIX), err)
                    self.assertRegex(err, r"^playbook-launcher: %s is in use by another run \(pid %d, started "
                                     r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^)]*\); try again when it has finished\n$"
                                     % (self.clone_dir, first.proc.pid))
                finally:
                    self.git.delay = None
                    first_result = first.finish(RUN_TIMEOUT)
                self.sync_ok(*first_result[1:], first_lead)
                self.assertEqual(self.copy_git("rev-parse", "HEAD"), self.git.head(self.repo))
        # The lock went with the run that held it.
        self.sync_ok(*self.launch()[1:], UPDATING)

    def test_servers_that_hold_git_end_the_run(self):
        cases = [
            # Git's own setting shortens the window; the launcher's rate of 1000 B/s applies.
            ("drip", {"GIT_HTTP_LOW_SPEED_TIME": "2"}, "Operation too slow"),
            ("stall", {"GIT_TIMEOUT": "3"}, "git clone did not finish within 3 s (GIT_TIMEOUT); it was ended"),
        ]
        for behaviour, env, reason in cases:
            with self.subTest(behaviour):
                self.git.behaviour = behaviour
                started = time.monotonic()
                status, out, err = self.launch(**env)
                self.assertLess(time.monotonic() - started, 20)
                self.assertEqual((status, out), (1, CLONING), err)
                self.assertTrue(err.startswith("playbook-launcher: "), err)
                self.assertIn(reason, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertFalse(os.path.exists(self.clone_dir), "a failed clone leaves nothing to update")
                self.assertEqual(self._processes_naming(self.url), [], "Git's helpers outlived it")

        # Ended during an update, Git leaves a working copy the next run can use.
        self.git.behaviour = None
        self.sync_ok(*self.launch()[1:], CLONING)
        self.git.behaviour = "stall"
        status, out, err = self.launch(GIT_TIMEOUT="3")
        self.assertEqual((status, out), (1, UPDATING), err)
        self.assertIn("git pull did not finish within 3 s (GIT_TIMEOUT); it was ended", err)
        self.assertEqual(self._processes_naming(self.url), [], "Git's helpers outlived it")
        self.git.behaviour = None
        commit = self.git.commit(self.repo, {"later.yml": "later\n"})
        self.sync_ok(*self.launch()[1:], UPDATING)
        self.assertEqual(self.copy_git("rev-parse", "HEAD"), commit)

    def test_endless_server_messages_cost_no_memory(self):
        self.git.behaviour = "spam"
        self.git.spam_bytes = 192 * 1024 * 1024
        run = self.start_launcher()
        proc = run.proc
        peak = 0
        while proc.poll() is None:
            try:
                with open("/proc/%d/status" % proc.pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
            except OSError:
                break
            time.sleep(0.05)
        status, out, err = run.finish(RUN_TIMEOUT)
        self.assertEqual((status, out), (1, CLONING), err)
        self.assertIn("fatal: early EOF", err)  # Git's last words, after all the spam
        self.assertEqual(err.count("\n"), 1, err)
        self.assertLess(peak, 64 * 1024, "peak resident size %d KiB" % peak)

    def test_terminating_signals_during_the_sync_end_git(self):
        # A stalled server keeps Git (and git-remote-https, which holds the
        # token) busy; the launcher must not leave them running when it ends.
        self.git.delay = 20
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1):
            with self.subTest(signal=sig.name):
                shutil.rmtree(self.clone_dir, ignore_errors=True)
                run = self.start_launcher()
                proc = run.proc
                try:
                    deadline = time.monotonic() + RUN_TIMEOUT
                    while not self._holding_the_token() and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertTrue(self._holding_the_token(), "Git never started")
                    proc.send_signal(sig)
                    run.finish(10)
                    self.assertEqual(proc.returncode, -sig)
                    # Killed processes may take a moment to go; Git on its own would run on for 20 s.
                    deadline = time.monotonic() + 5
                    while self._holding_the_token() and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(self._holding_the_token(), [], "Git left running with the token")
                    self.assertFalse(os.path.exists(self.clone_dir) and os.listdir(self.clone_dir))
                    self.assertFalse(os.path.exists(self.clone_dir),
                                     "an empty CLONE_DIR left behind: the next run would take it for a working copy")
                finally:
                    if proc.poll() is None:
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.wait()
                    for pid in self._holding_the_token():
                        os.kill(pid, signal.SIGKILL)

    def _holding_the_token(self):
        """Processes of this test's runs (by their HOME) with the GitLab token in their environment."""
        home = b"\0HOME=" + self.home.encode() + b"\0"
        return [pid for pid, environ in process_files("environ")
                if GITLAB_TOKEN.encode() in environ and home in b"\0" + environ]

    # A second local user, as a hostile neighbour on the machine would be.
    def other_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as a second user")
        if not shutil.which("setpriv"):
            self.skipTest("needs setpriv to act as a second user")
        for uid in range(43100, 43200):
            try:
                pwd.getpwuid(uid)
            except KeyError:
                return uid
        self.skipTest("no unused uid")

    def test_another_user_cannot_take_the_first_clone(self):
        # The other user makes CLONE_DIR, world-writable, in a shared sticky
        # directory like /tmp: before the run, after the launcher chose to
        # clone (a stand-in for git makes it at the first Git command), or
        # just before `git clone`.
        uid = self.other_user()
        real_git = shutil.which("git")
        # The other user must reach the shared directory, as they reach /tmp.
        reachable = tempfile.mkdtemp(prefix="sync-shared-")
        self.addCleanup(shutil.rmtree, reachable, True)
        os.chmod(reachable, 0o755)
        cases = [("before the run", None, "Updating repository...",
                  "refusing the working copy in {dir} (CLONE_DIR): it is owned by uid %d" % uid),
                 ("after the check", "check-ref-format", "Cloning repository...",
                  "{dir} (CLONE_DIR) appeared while the launcher was about to clone into it"),
                 ("just before the clone", "clone", "Cloning repository...", None)]
        for name, hook, line, refusal in cases:
            with self.subTest(name):
                shared = os.path.join(reachable, "shared-%s" % (hook or "none"))
                os.makedirs(shared)
                os.chmod(shared, 0o1777)
                clone_dir = os.path.join(shared, "ansible-repo")
                bin_dir = os.path.join(self.dir, "bin-%s" % (hook or "none"))
                other = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"]
                write_program(bin_dir, "git", "#!/bin/sh\nif [ \"$1\" = %s ]; then %s mkdir -m 0777 %s 2>/dev/null; fi\n"
                              "exec %s \"$@\"\n" % (shlex.quote(hook or "-"), shlex.join(other),
                                                     shlex.quote(clone_dir), shlex.quote(real_git)))
                if hook is None:
                    subprocess.run(other + ["mkdir", "-m", "0777", clone_dir], check=True)
                status, out, err = self.launch(CLONE_DIR=clone_dir,
                                               PATH=bin_dir + os.pathsep + BASE_PATH)
                # A refusal stops the run; a good clone goes on to the first dialog, cancelled.
                self.assertEqual(status, 1 if refusal else 0, err)
                self.assertTrue(out.startswith(PREFIX + line + "\n"), out)
                st = os.stat(clone_dir)
                if refusal is not None:
                    self.assertIn("playbook-launcher: " + refusal.format(dir=clone_dir), err)
                    self.assertEqual((st.st_uid, os.listdir(clone_dir)), (uid, []), "nothing cloned into it")
                else:
                    self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o700), err)
                    self.assertIn("all.yml", os.listdir(clone_dir))
                    self.assertNotIn("refusing", err)
                self.assertFalse([a for a in self.git.attempts() if a["ok"]] and refusal, "Git fetched anyway")
                self.git.clear_attempts()

    def test_a_directory_above_the_copy_that_another_user_owns_is_refused(self):
        # /shared belongs to the other user (sticky, as their own /tmp would
        # be): they could rename ops away while the operator is in the dialogs
        # and put their own tree, and all.yml, in its place.
        uid = self.other_user()
        reachable = tempfile.mkdtemp(prefix="sync-chain-")
        self.addCleanup(shutil.rmtree, reachable, True)
        os.chmod(reachable, 0o755)
        shared = os.path.join(reachable, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.chown(shared, uid, uid)
        clone_dir = os.path.join(shared, "ops", "clone")
        want = ("playbook-launcher: refusing the working copy in %s (CLONE_DIR): %s, a directory above it, cannot be "
                "trusted: it is owned by uid %d, not by uid 0 running the launcher (owner uid %d, mode 1777); choose "
                "a CLONE_DIR below directories that only you or root can change\n" % (clone_dir, shared, uid, uid))
        status, out, err = self.launch(CLONE_DIR=clone_dir)
        self.assertEqual((status, out, err), (1, CLONING, want))
        self.assertEqual(os.listdir(shared), [], "nothing made below it")
        self.assertEqual(self.git.attempts(), [])
        # A working copy made there before is refused on the update too.
        os.chown(shared, 0, 0)
        self.sync_ok(*self.launch(CLONE_DIR=clone_dir)[1:], CLONING)
        os.chown(shared, uid, uid)
        status, out, err = self.launch(CLONE_DIR=clone_dir)
        self.assertEqual((status, out, err), (1, UPDATING, want))

    def test_another_users_link_on_the_way_is_refused(self):
        # Their `ops -> .` leads where the chain check trusts; renamed over
        # later, it would lead ansible-playbook into a tree of theirs.
        uid = self.other_user()
        os.symlink(".", os.path.join(self.dir, "ops"))
        os.lchown(os.path.join(self.dir, "ops"), uid, uid)
        clone_dir = os.path.join(self.dir, "ops", "playbooks")
        status, out, err = self.launch(CLONE_DIR=clone_dir)
        self.assertEqual((status, out, err), (1, CLONING, (
            "playbook-launcher: refusing the working copy in %s (CLONE_DIR): %s, a link on the way to it, cannot be "
            "trusted: it is a link owned by uid %d, not by uid 0 running the launcher or root: its owner can point it "
            "elsewhere at any time (owner uid %d, mode 0777); set CLONE_DIR to a path without it, or have the link "
            "removed\n") % (clone_dir, os.path.join(self.dir, "ops"), uid, uid)))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "playbooks")))
        self.assertEqual(self.git.attempts(), [])

    def test_the_tree_inside_the_working_copy_is_judged_before_git_runs(self):
        # A fresh clone is private all through, whatever the operator's umask.
        self.sync_ok(*self.launch()[1:], CLONING)
        for dirpath, dirs, files in os.walk(self.clone_dir):
            for name in dirs + files:
                path = os.path.join(dirpath, name)
                self.assertEqual(os.lstat(path).st_mode & 0o077, 0, path)
        # Opened up as a umask 022 clone would be: still passes.
        subprocess.run(["find", self.clone_dir, "!", "-name", "playbook-launcher.lock", "-exec", "chmod", "go+rX", "{}",
                        "+"], check=True)
        self.sync_ok(*self.launch()[1:], UPDATING)
        # A hook planted under a hooks directory others can write never runs.
        hooks = os.path.join(self.clone_dir, ".git", "hooks")
        os.chmod(hooks, 0o777)
        marker = os.path.join(self.dir, "hook-ran")
        write_program(hooks, "post-merge", "#!/bin/sh\ntouch %s\n" % shlex.quote(marker))
        self.git.clear_attempts()
        status, out, err = self.launch()
        self.assertEqual((status, out, err), (1, UPDATING, (
            "playbook-launcher: refusing the working copy in %s (CLONE_DIR): %s in it cannot be trusted: it is "
            "writable by others (owner uid 0, mode 0777); make all of it yours and writable by you alone (chown -R, "
            "chmod -R go-w, setfacl -bR), or remove %s to clone again\n") % (self.clone_dir, hooks, self.clone_dir)))
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.git.attempts(), [])
        # A linked worktree's .git file.
        os.chmod(hooks, 0o755)
        worktree = os.path.join(self.dir, "worktree")
        self.copy_git("worktree", "add", "-q", worktree, "staging")
        status, out, err = self.launch(CLONE_DIR=worktree)
        self.assertEqual((status, out, err), (1, UPDATING, (
            "playbook-launcher: refusing the working copy in %s (CLONE_DIR): its .git is a file, as in a linked "
            "worktree, so its hooks and configuration live elsewhere; use a clone of its own as CLONE_DIR\n")
            % worktree))

    def test_an_acl_that_lets_another_user_write_is_refused(self):
        # What `setfacl -m u:other:rwx` leaves: the mask shows in the group
        # bits as if only the owner's private group could write.
        uid = 43150
        def named_acl(path, attribute):
            entries = [(1, 7, 0xffffffff), (2, 7, uid), (4, 5, 0xffffffff), (0x10, 7, 0xffffffff),
                       (0x20, 5, 0xffffffff)]
            try:
                os.setxattr(path, attribute, struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
            except OSError as e:
                self.skipTest("no ACLs here: %s" % e)
        parent = os.path.join(self.dir, "acl-parent")
        os.mkdir(parent, 0o755)
        named_acl(parent, "system.posix_acl_default")
        clone_dir = os.path.join(parent, "clone")
        status, out, err = self.launch(CLONE_DIR=clone_dir)
        self.assertEqual((status, out), (1, CLONING), err)
        self.assertIn("refusing the working copy in %s (CLONE_DIR): the directory holding it, %s, cannot be trusted: "
                      "its default ACL lets another user or group write what is made in it" % (clone_dir, parent), err)
        self.assertEqual(os.listdir(parent), [], "nothing made in it")
        os.removexattr(parent, "system.posix_acl_default")
        self.sync_ok(*self.launch(CLONE_DIR=clone_dir)[1:], CLONING)
        named_acl(clone_dir, "system.posix_acl_access")
        self.git.clear_attempts()
        status, out, err = self.launch(CLONE_DIR=clone_dir)
        self.assertEqual((status, out), (1, UPDATING), err)
        self.assertIn("refusing the working copy in %s (CLONE_DIR): " % clone_dir, err)
        self.assertEqual(self.git.attempts(), [], "no Git command ran in it")

    @staticmethod
    def _processes_naming(text):
        return [pid for pid, cmdline in process_files("cmdline") if text.encode() in cmdline]

    @staticmethod
    def _group_members(pgid):
        members = []
        for pid, stat in process_files("stat"):
            fields = stat.rsplit(b")", 1)[1].split()
            if int(fields[2]) == pgid and fields[0] != b"Z":
                members.append(pid)
        return members


if __name__ == "__main__":
    unittest.main()
