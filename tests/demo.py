"""./run demo: one whole run of the launcher on this terminal, against a local
Vault-compatible server and a local Git server serving the sample playbook
repository. The servers stop when the launcher ends, and the demo exits with
the launcher's status."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fixtures.launcher import LAUNCHER  # noqa: E402
from fixtures.stack import Stack  # noqa: E402


def say(line=""):
    print("demo: " + line if line else "", flush=True)


def _default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_launcher(stack):
    """Runs the launcher in the foreground; returns its exit status."""
    proc = None

    def pass_on(signum, _frame):
        if proc is not None and proc.poll() is None:
            proc.send_signal(signum)
        else:
            raise SystemExit(128 + signum)

    # The terminal's Ctrl-C is the launcher's to answer; the demo stays to clean up.
    saved = {s: signal.signal(s, h) for s, h in ((signal.SIGINT, signal.SIG_IGN),
                                                   (signal.SIGTERM, pass_on), (signal.SIGHUP, pass_on))}
    try:
        # This terminal's type, not the tests' default.
        env = stack.launcher_env({name: os.environ.get(name) for name in ("TERM", "COLORTERM")})
        proc = subprocess.Popen([LAUNCHER], cwd=stack.run_dir, env=env, preexec_fn=_default_sigint)
        code = proc.wait()
    finally:
        for s, h in saved.items():
            signal.signal(s, h)
    return 128 - code if code < 0 else code


def main():
    if not os.access(LAUNCHER, os.X_OK):
        sys.exit("demo: %s is missing: run ./run build first" % LAUNCHER)
    for s in (signal.SIGTERM, signal.SIGHUP):  # end through the cleanup below
        signal.signal(s, lambda signum, _frame: sys.exit(128 + signum))
    workdir = tempfile.mkdtemp(prefix="playbook-launcher-demo-")
    status = 1
    try:
        say("starting a Vault-compatible HTTPS server and a Git HTTPS server on 127.0.0.1 ...")
        with Stack(workdir) as stack:
            say("Vault  %s  holds the GitLab token and the Ansible Vault password" % stack.vault.address)
            say("Git    %s  serves the sample playbooks (roles base, db, web)" % stack.repo_url)
            say("the launcher runs in %s, whose .env points at both" % stack.run_dir)
            say("every host of both inventories is this machine (local connection); the playbook")
            say("writes only under %s" % stack.scratch_dir)
            say("in the dialogs: arrows move, Space ticks, Tab goes to Ok/Cancel, Enter presses")
            say()
            status = run_launcher(stack)
            say()
            written = sorted(os.listdir(stack.scratch_dir)) if os.path.isdir(stack.scratch_dir) else []
            if written:
                say("the playbook wrote: " + ", ".join(written))
            say("launcher exit status %d; stopping the servers" % status)
    except KeyboardInterrupt:
        say("interrupted; stopping the servers")
        status = 130
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
