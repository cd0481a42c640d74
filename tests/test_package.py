"""The operator's copy: the man page, `cmake --install` and the Debian
package, checked on the build the other tests use (nothing is rebuilt)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.environ.get("PROJECT_SOURCE_DIR") or os.path.dirname(HERE)
BUILD = os.environ.get("PROJECT_BINARY_DIR") or os.path.join(PROJECT, "build")
LAUNCHER = os.environ.get("PLAYBOOK_LAUNCHER") or os.path.join(BUILD, "playbook-launcher")
MAN_PAGE = os.path.join(PROJECT, "doc", "playbook-launcher.1")


def run(*argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, check=False, **kwargs)


def version():
    with open(os.path.join(PROJECT, "src", "settings.hpp")) as f:
        return re.search(r'VERSION = "([0-9.]+)"', f.read()).group(1)


def groff_warnings(path):
    p = run("groff", "-man", "-ww", "-z", path)
    return p.returncode, p.stderr


class ManPageTest(unittest.TestCase):
    def test_renders_without_a_single_warning(self):
        self.assertEqual(groff_warnings(MAN_PAGE), (0, ""))

    def test_the_lint_does_see_faults(self):
        # The same check on a copy with one unknown macro must complain.
        with tempfile.TemporaryDirectory() as tmp:
            broken = os.path.join(tmp, "broken.1")
            with open(MAN_PAGE) as f, open(broken, "w") as out:
                out.write(f.read().replace(".SH OPTIONS\n", ".SH OPTIONS\n.Bx\n", 1))
            self.assertIn("macro 'Bx' not defined", groff_warnings(broken)[1])

    def test_names_the_version_every_section_and_every_setting_of_help(self):
        with open(MAN_PAGE) as f:
            page = f.read()
        self.assertIn('"playbook-launcher %s"' % version(), page.splitlines()[0])
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS",
                        "SECURITY", "EXAMPLES", "SEE ALSO"):
            self.assertIn("\n.SH %s\n" % section, page)
        usage = run(LAUNCHER, "--help").stdout
        settings = re.findall(r"^  ([A-Z][A-Z_]+)[ ,]", usage, re.M)
        self.assertGreaterEqual(len(settings), 11, usage)
        for name in settings:
            self.assertRegex(page, r"\n\.BR? %s\b" % name)
        for example in (r"\-\- \-\-check \-\-diff", r"\-\- \-vvv"):
            self.assertIn(example, page)


class InstallTest(unittest.TestCase):
    def test_install_puts_binary_man_page_and_docs_under_the_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            p = run("cmake", "--install", BUILD, "--prefix", prefix)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            installed = sorted(os.path.relpath(os.path.join(d, n), prefix)
                               for d, _, names in os.walk(prefix) for n in names)
            want = ["bin/playbook-launcher", "share/doc/playbook-launcher/README.md",
                    "share/doc/playbook-launcher/env.example", "share/man/man1/playbook-launcher.1.gz"]
            if os.path.exists(os.path.join(PROJECT, "LICENSE")):
                want.append("share/doc/playbook-launcher/LICENSE")
            self.assertEqual(installed, sorted(want))
            p = run(os.path.join(prefix, "bin", "playbook-launcher"), "--version")
            self.assertEqual((p.returncode, p.stdout), (0, "playbook-launcher %s\n" % version()))
            man = run("man", "--warnings", "-l", os.path.join(prefix, "share/man/man1/playbook-launcher.1.gz"),
                      env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
            if man.returncode == 0:  # man itself may be missing on a minimal system
                self.assertIn("playbook-launcher", man.stdout)
                self.assertEqual(man.stderr, "")


@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"), "dpkg-dev not installed")
class PackageTest(unittest.TestCase):
    def test_debian_package(self):
        with tempfile.TemporaryDirectory() as tmp:
            p = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", tmp)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            deb = os.path.join(tmp, "playbook-launcher_%s_%s.deb" % (
                version(), run("dpkg", "--print-architecture").stdout.strip()))
            self.assertTrue(os.path.isfile(deb), os.listdir(tmp))

            info = run("dpkg-deb", "--info", deb).stdout
            fields = dict(re.findall(r"^ ([A-Za-z-]+): (.*)$", info, re.M))
            self.assertEqual(fields.get("Package"), "playbook-launcher")
            self.assertEqual(fields.get("Version"), version())
            self.assertEqual(fields.get("Section"), "admin")
            self.assertEqual(fields.get("Recommends"), "ansible-core")
            depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]
            # git by hand; the libraries' packages from dpkg-shlibdeps (the C++
            # runtime is linked into the program by default).
            for package in ("git", "libc6", "libcurl4", "libncursesw6"):
                self.assertIn(package, depends, info)

            contents = run("dpkg-deb", "--contents", deb).stdout
            modes = dict((line.split()[-1], line.split()[0]) for line in contents.splitlines())
            self.assertEqual(modes.get("./usr/bin/playbook-launcher"), "-rwxr-xr-x", contents)
            self.assertIn("./usr/share/man/man1/playbook-launcher.1.gz", modes, contents)
            self.assertIn("./usr/share/doc/playbook-launcher/README.md", modes, contents)

            root = os.path.join(tmp, "root")
            self.assertEqual(run("dpkg-deb", "-x", deb, root).returncode, 0)
            p = run(os.path.join(root, "usr", "bin", "playbook-launcher"), "--version")
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "playbook-launcher %s\n" % version(), ""))
            p = run("gzip", "-dc", os.path.join(root, "usr/share/man/man1/playbook-launcher.1.gz"))
            with open(MAN_PAGE) as f:
                self.assertEqual(p.stdout, f.read())


if __name__ == "__main__":
    unittest.main()
