"""Start-up end to end: the real binary, `.env`, and the Vault fixture server.

Each run happens in a fresh working directory holding its own `.env` (so no
file further up the tree is used), with a controlled environment: HOME, PATH,
no stray VAULT_* or Git variables, and a pseudo-terminal as controlling
terminal unless a test takes it away. A `git` stub first on PATH records any
Git activity, so the tests can tell whether the run got past the secrets.
"""

import os
import time
import unittest

from fixtures.launcher import BASE_PATH, LauncherTestCase, launcher_env, run_on_terminal, run_without_terminal, \
    site_secrets, write_program
from fixtures.vault_server import VaultServer

TOKEN = "s.startup-test-token-7f3a"
GITLAB_TOKEN = "glpat-startup-secret-91c2"
ANSIBLE_PASSWORD = "ansible-startup-secret-55d0"
SECRETS = site_secrets(GITLAB_TOKEN, ANSIBLE_PASSWORD)
CONNECTING = "Connecting to Vault...\n"
RETRIEVING = "Retrieving secrets...\n"


class StartupTest(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vault = cls.start_vault(TOKEN, SECRETS)
        cls.git_marker = os.path.join(cls.root, "git-was-run")
        cls.stub_bin = os.path.dirname(write_program(os.path.join(cls.root, "bin"), "git",
                                                     "#!/bin/sh\necho \"$@\" >> '%s'\nexit 1\n" % cls.git_marker))

    def launch(self, env=None, dotenv="", args=(), ca=True, terminal=True, vault_token_file=None):
        """Runs the launcher; returns (status, stdout, stderr, requests it made).
        self.dotenv is the path of the run's .env; vault_token_file is
        (text, mode) for HOME/.vault-token, as `vault login` leaves it."""
        if os.path.exists(self.git_marker):
            os.unlink(self.git_marker)
        cwd = self.new_run(dotenv)
        if vault_token_file is not None:
            saved = os.path.join(cwd, "home", ".vault-token")
            with open(saved, "w") as f:
                f.write(vault_token_file[0])
            os.chmod(saved, vault_token_file[1])
            self.saved_token = saved
        self.dotenv = os.path.join(cwd, ".env")
        settings = {
            "PATH": self.stub_bin + os.pathsep + BASE_PATH,
            "VAULT_ADDR": self.vault.address,
            "GITLAB_URL": "https://127.0.0.1:1/site/playbooks.git",
            "CLONE_DIR": os.path.join(cwd, "clone"),
            "VAULT_CACERT": self.vault.ca_cert if ca else None,
        }
        full_env = launcher_env(cwd, dict(settings, **(env or {})))
        before = len(self.vault.requests())
        run = run_on_terminal if terminal else run_without_terminal
        status, out, err = run(args, cwd=cwd, env=full_env)
        requests = self.vault.requests()[before:]
        for text in (out, err):
            for secret in (TOKEN, GITLAB_TOKEN, ANSIBLE_PASSWORD):
                self.assertNotIn(secret, text)
        return status, out, err, requests

    def assert_no_git(self):
        self.assertFalse(os.path.exists(self.git_marker), "Git ran before the secrets were read")

    def test_missing_token_stops_before_any_connection(self):
        status, out, err, requests = self.launch()
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertIn("VAULT_TOKEN", err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertEqual(requests, [])

    def test_the_token_of_vault_login_is_used_when_vault_token_is_unset(self):
        # Connects with it, exactly as with VAULT_TOKEN set.
        status, out, err, requests = self.launch(vault_token_file=(TOKEN + "\n", 0o600))
        self.assertTrue(out.startswith(CONNECTING + "Retrieving secrets...\n"), out + err)
        self.assertEqual(requests[0]["headers"]["x-vault-token"], TOKEN)
        # Open to others: passed over with a warning, and the stop names both places.
        status, out, err, requests = self.launch(vault_token_file=(TOKEN, 0o644))
        self.assertEqual((status, out, requests), (1, "", []))
        self.assertEqual(err, "playbook-launcher: warning: ignoring %s: others can read it (mode 0644)\n"
                              "playbook-launcher: VAULT_TOKEN is not set (set it in the environment or in .env), and "
                              "~/.vault-token holds no token (vault login keeps one there)\n" % self.saved_token)
        # VAULT_TOKEN wins, even when empty (then the usual missing-config stop).
        status, out, err, requests = self.launch({"VAULT_TOKEN": ""}, vault_token_file=(TOKEN, 0o600))
        self.assertEqual((status, out, err), (1, CONNECTING, "Vault config missing in .env\n"))

    def test_empty_address_or_token_is_missing_config(self):
        cases = [
            ("empty token in .env", {}, "VAULT_TOKEN=\n"),
            ("empty address in .env", {"VAULT_ADDR": None}, "VAULT_TOKEN=%s\nVAULT_ADDR=\n" % TOKEN),
            ("both empty in the environment", {"VAULT_TOKEN": "", "VAULT_ADDR": ""}, ""),
        ]
        for why, env, dotenv in cases:
            with self.subTest(why):
                status, out, err, requests = self.launch(env, dotenv)
                self.assertEqual((status, out, err), (1, CONNECTING, "Vault config missing in .env\n"))
                self.assertEqual(requests, [])

    def test_arguments_are_decided_before_anything_is_contacted(self):
        usage = lambda out: out.startswith("Usage: playbook-launcher") and "man playbook-launcher" in out
        refused = lambda arg: lambda err: err.startswith("playbook-launcher: argument '%s' " % arg)
        cases = [
            # args, status, stdout check, stderr check
            (("--help",), 0, usage, ""),
            (("-h",), 0, usage, ""),
            (("--version",), 0, "playbook-launcher 0.0.13\n", ""),
            (("-V",), 0, "playbook-launcher 0.0.13\n", ""),
            (("--check",), 2, "", "playbook-launcher: unknown argument '--check' (see --help)\n"),
            (("all.yml",), 2, "", "playbook-launcher: unknown argument 'all.yml' (see --help)\n"),
            (("--", "--check", "--limit=web"), 2, "", refused("--limit=web")),
            (("--", "-lweb"), 2, "", refused("-lweb")),
            (("--", "-i", "hosts.yml"), 2, "", refused("-i")),
            (("--", "--tags", "db"), 2, "", refused("--tags")),
            (("--", "--vault-id", "prod@prompt"), 2, "", refused("--vault-id")),
            (("--", "--ask-vault-pass"), 2, "", refused("--ask-vault-pass")),
        ]
        for args, want_status, want_out, want_err in cases:
            for token in (TOKEN, None):  # none needed for any of them
                with self.subTest(args=args, token=bool(token)):
                    status, out, err, requests = self.launch({"VAULT_TOKEN": token}, args=args)
                    self.assertEqual(status, want_status, out + err)
                    for got, want in ((out, want_out), (err, want_err)):
                        if callable(want):
                            self.assertTrue(want(got), got)
                        else:
                            self.assertEqual(got, want)
                    self.assertLessEqual(len(err.splitlines()), 1, err)
                    self.assertEqual(requests, [])
                    self.assert_no_git()

    def test_terminal_is_checked_before_vault(self):
        cases = [
            ("no controlling terminal", {}, False, "no terminal for the dialogs: cannot open /dev/tty"),
            ("TERM unset", {"TERM": None}, True, "no terminal type for the dialogs: TERM is not set"),
            ("dumb", {"TERM": "dumb"}, True, 'terminal type "dumb" cannot show the dialogs'),
            ("unknown", {"TERM": "no-such-terminal-xyz"}, True, '"no-such-terminal-xyz" is unknown to terminfo'),
        ]
        for why, env, terminal, words in cases:
            with self.subTest(why):
                status, out, err, requests = self.launch(dict(env, VAULT_TOKEN=TOKEN), terminal=terminal)
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("playbook-launcher: ") and words in err, err)
                self.assertEqual(requests, [])
                self.assert_no_git()

    def test_denied_token_is_authentication_failure_whatever_the_extra_arguments(self):
        for args in ((), ("--",), ("--", "--check", "--diff"), ("--", "-vvv", "--list-tags")):
            with self.subTest(args=args):
                status, out, err, requests = self.launch({"VAULT_TOKEN": "s.denied"}, args=args)
                self.assertEqual((status, out, err), (1, CONNECTING, "Vault authentication failed\n"))
                # The secret reads left with the lookup: Vault denies them too.
                self.assertEqual((requests[0]["path"], requests[0]["status"]), ("/v1/auth/token/lookup-self", 403))
                self.assertLessEqual({(r["path"], r["status"]) for r in requests[1:]},
                                     {("/v1/secret/data/gitlab", 403), ("/v1/secret/data/ansible/vault", 403)})
                self.assert_no_git()

    def test_token_from_dotenv_reads_both_secrets_on_one_connection(self):
        status, out, err, requests = self.launch(dotenv="VAULT_TOKEN=%s\n" % TOKEN)
        self.assertTrue(out.startswith(CONNECTING + RETRIEVING), out)
        self.assertEqual([(r["path"], r["status"]) for r in requests], [
            ("/v1/auth/token/lookup-self", 200),
            ("/v1/secret/data/gitlab", 200),
            ("/v1/secret/data/ansible/vault", 200),
        ])
        for r in requests:
            self.assertEqual(r["headers"].get("X-Vault-Token"), TOKEN)
            self.assertEqual(r["headers"].get("X-Vault-Request"), "true")
        connections = {r["connection"] for r in requests}
        print("\nconnections seen by the Vault fixture for the three requests: %d" % len(connections))
        self.assertEqual(len(connections), 1)
        # What follows belongs to the later stages; only the secrets are checked here.
        self.assertNotIn("Vault", err)
        self.assertNotIn("secret '", err)

    def test_secret_errors_end_the_run_before_git(self):
        cases = [
            ("field missing", {"VAULT_GITLAB_FIELD": "nope"}, "",
             "playbook-launcher: secret 'gitlab' has no field 'nope' (VAULT_GITLAB_FIELD)\n"),
            ("field missing, set in .env", {}, "VAULT_GITLAB_FIELD=nope\n",
             "playbook-launcher: secret 'gitlab' has no field 'nope' (VAULT_GITLAB_FIELD, from {dotenv})\n"),
            ("secret missing", {"VAULT_ANSIBLE_SECRET": "secret/data/ansible/none"}, "",
             "playbook-launcher: secret 'ansible/none' not found (VAULT_ANSIBLE_SECRET) "
             "(Vault answered 404 to GET /v1/secret/data/ansible/none)\n"),
        ]
        for why, env, dotenv, want in cases:
            with self.subTest(why):
                status, out, err, _ = self.launch(dict(env, VAULT_TOKEN=TOKEN), dotenv=dotenv)
                self.assertEqual((status, out, err), (1, CONNECTING + RETRIEVING, want.format(dotenv=self.dotenv)))
                self.assert_no_git()

    def test_unhandled_vault_failures_are_one_diagnostic_line(self):
        with VaultServer(self.root, token=TOKEN, secrets=SECRETS, lookup_status=503) as sealed:
            status, out, err, _ = self.launch({"VAULT_TOKEN": TOKEN, "VAULT_ADDR": sealed.address,
                                               "VAULT_CACERT": sealed.ca_cert})
        self.assertEqual((status, out, err), (1, CONNECTING, "playbook-launcher: Vault answered 503 to "
                                                             "GET /v1/auth/token/lookup-self: Vault is sealed\n"))
        for env, dotenv, label in (({"VAULT_ADDR": "https://127.0.0.1:1"}, "", "VAULT_ADDR"),
                                   ({"VAULT_ADDR": None}, "VAULT_ADDR=https://127.0.0.1:1\n",
                                    "VAULT_ADDR, from {dotenv}")):
            with self.subTest(label):
                status, out, err, _ = self.launch(dict(env, VAULT_TOKEN=TOKEN), dotenv=dotenv)
                self.assertEqual((status, out), (1, CONNECTING))
                self.assertTrue(err.startswith("playbook-launcher: cannot reach Vault at https://127.0.0.1:1 (%s): "
                                               "Couldn't connect to server" % label.format(dotenv=self.dotenv)), err)
                self.assertEqual(len(err.splitlines()), 1, err)

    def test_vault_client_timeout_bounds_a_dripping_answer(self):
        # A byte now and then never trips the idle timeout; the total one ends it.
        with VaultServer(self.root, token=TOKEN, secrets=SECRETS, body="drip", drip=0.3) as dripping:
            started = time.monotonic()
            status, out, err, _ = self.launch({"VAULT_TOKEN": TOKEN, "VAULT_ADDR": dripping.address,
                                               "VAULT_CACERT": dripping.ca_cert}, dotenv="VAULT_CLIENT_TIMEOUT=2\n")
            elapsed = time.monotonic() - started
        self.assertEqual((status, out, err), (1, CONNECTING, "playbook-launcher: no answer from Vault at %s (VAULT_ADDR) "
                                                             "to GET /v1/auth/token/lookup-self: no complete answer "
                                                             "within 2 s\n" % dripping.address))
        self.assertLess(elapsed, 10)
        # A bad value is a setting's fault: reported at start-up, before anything is contacted.
        status, out, err, _ = self.launch({"VAULT_TOKEN": TOKEN, "VAULT_CLIENT_TIMEOUT": "soon"})
        self.assertEqual((status, out, err), (1, "", "playbook-launcher: VAULT_CLIENT_TIMEOUT 'soon' is not "
                                                     "a positive number of seconds\n"))
    def test_password_in_vault_addr_is_never_shown(self):
        cases = [
            ("https://admin:S3cret@127.0.0.1:1",
             "playbook-launcher: cannot reach Vault at https://admin:***@127.0.0.1:1 (VAULT_ADDR): Couldn't connect to server"),
            ("admin:S3cret@127.0.0.1:1",
             "playbook-launcher: cannot reach Vault at admin:***@127.0.0.1:1 (VAULT_ADDR): the address has no scheme (https://)"),
        ]
        for address, want in cases:
            with self.subTest(address):
                status, out, err, _ = self.launch({"VAULT_TOKEN": TOKEN, "VAULT_ADDR": address})
                self.assertEqual((status, out), (1, CONNECTING))
                self.assertTrue(err.startswith(want), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertNotIn("S3cret", err)
                self.assert_no_git()

    def test_dotenv_values_the_environment_overrode_are_named_by_key(self):
        dotenv = ("GIT_SSL_CAINFO=/file/ca.pem\nVAULT_TOKEN=s.file-token\nVAULT_GITLAB_FIELD=token\n"
                  "VAULT_CACERT=/file/vault-ca.pem\nGITLAB_BRANCH=main\n")
        cases = [
            ("one key", {"VAULT_TOKEN": None}, "GIT_SSL_CAINFO is used, not the value"),
            # VAULT_CACERT is never taken from .env; a value equal to the file's is no override.
            ("several", {"VAULT_TOKEN": TOKEN, "VAULT_GITLAB_FIELD": "token"},
             "GIT_SSL_CAINFO, VAULT_TOKEN are used, not the values"),
        ]
        for why, env, names in cases:
            with self.subTest(why):
                status, out, err, requests = self.launch(dict(env, GIT_SSL_CAINFO="/env/ca.pem"), dotenv=dotenv)
                self.assertEqual(err.splitlines()[0], "playbook-launcher: note: the environment's %s in %s"
                                 % (names, self.dotenv), err)
                self.assertEqual(sum("note: the environment" in line for line in err.splitlines()), 1, err)
                for value in ("/file/ca.pem", "/env/ca.pem", "s.file-token"):
                    self.assertNotIn(value, err)

    def test_ca_from_dotenv_is_not_trusted(self):
        status, out, err, requests = self.launch(
            {"VAULT_TOKEN": TOKEN}, dotenv="VAULT_CACERT=%s\n" % self.vault.ca_cert, ca=False)
        self.assertEqual((status, out), (1, CONNECTING))
        self.assertIn("certificate", err)
        self.assertEqual(requests, [])
        self.assert_no_git()

    def test_key_log_from_dotenv_gets_no_vault_session_keys(self):
        # libcurl takes SSLKEYLOGFILE when it starts, which is before the merge.
        key_log = os.path.join(self.root, "keys-%d.log" % os.getpid())
        status, out, err, requests = self.launch({"VAULT_TOKEN": TOKEN}, dotenv="SSLKEYLOGFILE=%s\n" % key_log)
        self.assertTrue(requests, out + err)
        self.assertFalse(os.path.exists(key_log), "the Vault TLS session keys were written")
        self.assertIn("playbook-launcher: warning: SSLKEYLOGFILE from %s is not used for the launcher's own "
                      "connections to Vault; Git and Ansible see it\n" % self.dotenv, err)
        # The operator's own environment still has it, as for any libcurl program.
        status, out, err, requests = self.launch({"VAULT_TOKEN": TOKEN, "SSLKEYLOGFILE": key_log})
        self.assertTrue(requests, out + err)
        self.assertTrue(os.path.exists(key_log), out + err)
        self.assertNotIn("SSLKEYLOGFILE", err)
        os.unlink(key_log)


if __name__ == "__main__":
    unittest.main()
