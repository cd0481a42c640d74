/*
 * Tests the password hand-over and the playbook run with real files, descriptors, signals and
 * child processes. The password tests name the directories a file may go to, then look at its
 * mode, its bytes and what is left afterwards. The PlaybookRun tests put a fake ansible-playbook
 * first on PATH; FAKE_MODE tells it how to behave, and what it was given is read back from the out
 * directory. Environment, umask, limits and signal actions belong to the whole process, so a test
 * that changes them here puts them back or does it in a forked child.
 */
#include "playbook.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "console.hpp"
#include "errors.hpp"
#include "playbook_args.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::read_text;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

// Counts whatever is in `dir`, so a leftover password file shows up under any name. Subdirectories
// are not entered, and a missing directory throws.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// TMPDIR, TEMP and TMP, where a password file may go, for one scope;
// nullopt unsets one.
class TempDirSettings {
 public:
  // TEMP and TMP are unset unless given, so the values of the machine running the tests cannot add
  // a directory.
  explicit TempDirSettings(const std::optional<std::string>& tmpdir, const std::optional<std::string>& temp = std::nullopt,
                           const std::optional<std::string>& tmp = std::nullopt)
      : m_tmpdir("TMPDIR", tmpdir), m_temp("TEMP", temp), m_tmp("TMP", tmp) {}

 private:
  ScopedEnv m_tmpdir, m_temp, m_tmp;
};

// A password file made with `dir` the only directory named, and what it warned.
std::string warnings_making_in(const fs::path& dir, std::optional<PasswordFile>& file) {
  // Later candidates such as /tmp still follow, so a refused `dir` gives a file elsewhere and a
  // warning, not an exception.
  const TempDirSettings only(dir.string());
  ::testing::internal::CaptureStderr();
  // The caller's optional owns the file, which therefore outlives the narrowed environment and can
  // be looked at after the return.
  file.emplace("secret");
  return ::testing::internal::GetCapturedStderr();
}

TEST(TempDirCandidates, OrderAndAbsolutePaths) {
  TempDir scratch;
  ScopedCwd cd(scratch.path());
  const std::string cwd = fs::current_path().string();
  const TempDirSettings env("/some/dir//", "", "relative");
  // The trailing slashes of TMPDIR go, the empty TEMP is skipped and the relative TMP is put under
  // the current directory. The system's directories follow, with the current directory last.
  const std::vector<std::string> want{"/some/dir", cwd + "/relative", "/tmp", "/var/tmp", "/usr/tmp", cwd};
  EXPECT_EQ(temp_dir_candidates(), want);
}

TEST(PasswordFile, PrivateExactAndRemoved) {
  TempDir scratch;
  fs::create_directory(scratch / "tmp");
  ScopedCwd cd(scratch.path());
  ScopedEnv tmpdir("TMPDIR", "tmp");  // relative: the path must still be absolute
  // This mask takes the owner's write bit as well: a file created with 0600 would come out as
  // 0400. Finding 0600 below shows that the mode does not depend on the umask.
  const mode_t old_mask = ::umask(0277);
  // Bytes outside ASCII and a tail of space, newline and tab: trimming or converting the text
  // would change it.
  const std::string password = "p\xc3\xa4ss w\xc3\xb6rd \n\t";
  fs::path where;
  {
    PasswordFile file(password);
    ::umask(old_mask);
    where = file.path();
    EXPECT_TRUE(where.is_absolute()) << where;
    EXPECT_EQ(where.parent_path(), fs::current_path() / "tmp");
    struct stat st {};
    // lstat() does not follow a link, so a symbolic link at this path would fail the regular-file
    // check.
    ASSERT_EQ(::lstat(where.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 07777 takes in the set-id and sticky bits too, not only the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "no execute bit, nothing for group or others";
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(read_text(where), password) << "the bytes as given, no line end added";
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_EQ(entries(scratch / "tmp"), 0u);
}

// In memory, the password is on no file system at any moment; the file the
// handover falls back to is the PasswordFile above.
TEST(PasswordHandover, InMemoryOrInAFile) {
  TempDir scratch;
  const TempDirSettings only((scratch / "tmp").string());
  fs::create_directory(scratch / "tmp");
  {
    PasswordHandover memory("s3cret");
    // The path is the name the child will use. In this process the descriptor may have another
    // number, so the checks go through descriptor().
    EXPECT_EQ(memory.path(), "/dev/fd/3");
    ASSERT_GE(memory.descriptor(), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(memory.descriptor(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    char got[16] = {};
    // Six bytes are exactly "s3cret", with no line end. The buffer is zero-filled, so the text
    // compared next is terminated.
    EXPECT_EQ(::pread(memory.descriptor(), got, sizeof got, 0), 6);
    EXPECT_STREQ(got, "s3cret");
    EXPECT_NE(::pwrite(memory.descriptor(), "x", 1, 0), 1) << "sealed: nothing the playbook starts can change it";
    EXPECT_EQ(entries(scratch / "tmp"), 0u);
  }
  {
    // Where memory files fail: a file with no name, handed over the same way.
    PasswordHandover unnamed("s3cret", PasswordHandover::Where::unnamed_file);
    EXPECT_EQ(unnamed.path(), "/dev/fd/3");
    ASSERT_GE(unnamed.descriptor(), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(unnamed.descriptor(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    // No links means that no directory entry leads to the file, so there is no name to remove
    // afterwards.
    EXPECT_EQ(st.st_nlink, 0u);
    char got[16] = {};
    EXPECT_EQ(::pread(unnamed.descriptor(), got, sizeof got, 0), 6);
    EXPECT_STREQ(got, "s3cret");
    // What Ansible does with /dev/fd/3: open it again by that name.
    EXPECT_EQ(read_text("/proc/self/fd/" + std::to_string(unnamed.descriptor())), "s3cret");
    EXPECT_EQ(entries(scratch / "tmp"), 0u);
  }
  PasswordHandover file("s3cret", PasswordHandover::Where::in_file);
  EXPECT_EQ(file.descriptor(), -1);
  EXPECT_EQ(fs::path(file.path()).parent_path(), scratch / "tmp");
  EXPECT_EQ(read_text(file.path()), "s3cret");
  // The explicit remove() deletes the file while the object still lives; the count below does not
  // wait for the destructor.
  file.remove();
  EXPECT_EQ(entries(scratch / "tmp"), 0u);
}

// A fault of the launcher's own (no terminating signal, so no run handler)
// still removes the file before the fault ends the launcher.
TEST(PasswordFile, RemovedWhenTheLauncherFaults) {
  TempDir scratch;
  const TempDirSettings only(scratch.path().string());
  // Each fault gets its own forked child, since the signal has to end the process that owns the
  // file.
  for (int fault : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP}) {
    SCOPED_TRACE(fault);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGSEGV, SIG_DFL);  // a sanitizer's own handler would report instead of dying by it
      PasswordFile file("s3cret");
      // Exit status 3 means the file was not there to begin with, and 4 that raise() came back.
      // Neither is a death by signal, so both fail the check in the parent.
      if (::access(file.path().c_str(), F_OK) != 0) ::_exit(3);
      ::raise(fault);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must die by the very signal raised. No destructor runs then, so the empty
    // directory below is the work of the signal path.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == fault) << status;
    EXPECT_EQ(entries(scratch.path()), 0u);
  }
}

TEST(PasswordFile, FirstUsableDirectory) {
  TempDir scratch;
  for (const char* d : {"a", "b", "c"}) fs::create_directory(scratch / d);
  scratch.write("file", "x");
  const std::string missing = (scratch / "missing").string();
  const std::string file = (scratch / "file").string();
  const std::string a = (scratch / "a").string();
  const std::string b = (scratch / "b").string();
  const std::string c = (scratch / "c").string();
  struct Case {
    std::optional<std::string> tmpdir, temp, tmp;
    std::string want_dir;
    const char* why;
  };
  // Each row makes one more candidate unusable, by a missing path, a plain file or an empty value.
  // In the last row all three fail and the file goes to /tmp.
  const Case k_cases[] = {
      {a, b, c, a, "TMPDIR first"},
      {missing, b, c, b, "a TMPDIR that does not exist falls through to TEMP"},
      {file, file, c, c, "a TMPDIR and TEMP that are files fall through to TMP"},
      {"", std::nullopt, b, b, "an empty TMPDIR is skipped"},
      {missing, file, missing + "/deeper", "/tmp", "then /tmp"},
  };
  for (const Case& k : k_cases) {
    SCOPED_TRACE(k.why);
    const TempDirSettings env(k.tmpdir, k.temp, k.tmp);
    PasswordFile pw("secret");
    EXPECT_EQ(pw.path().parent_path().string(), k.want_dir);
    EXPECT_EQ(read_text(pw.path()), "secret");
  }
  // By now each PasswordFile of the loop has been destroyed, so its directory must be empty again.
  for (const char* d : {"a", "b", "c"}) EXPECT_EQ(entries(scratch / d), 0u) << d;
}

// Where another user can rename entries, the file could be swapped for a
// program of theirs before Ansible runs it.
TEST(PasswordFile, DirectoryOthersCanWriteIsPassedOver) {
  TempDir scratch;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool used;
    // Only the start of the reason: in the "foreign" row the text goes on with the launcher's own
    // uid.
    const char* reason;
  };
  const Case k_cases[] = {
      {"open", 0777, ::geteuid(), false, "it is writable by others and has no sticky bit"},
      {"sticky", 01777, ::geteuid(), true, ""},
      {"private", 0700, ::geteuid(), true, ""},
      {"foreign", 0700, 65534, false, "it is owned by uid 65534, not by uid "},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a directory away
    const fs::path dir = scratch / c.name;
    fs::create_directory(dir);
    // Set with chmod() because the umask narrows the mode a new directory gets; under 022 an
    // intended 0777 would become 0755.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    // A group of -1 leaves the group as it is, so only the owner changes.
    ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    std::optional<PasswordFile> pw;
    const std::string warned = warnings_making_in(dir, pw);
    EXPECT_EQ(pw->path().parent_path() == dir, c.used) << pw->path();
    if (c.used) {
      EXPECT_EQ(warned, "");
    } else {
      // rfind() with position 0 can match only at the start, so this asks whether the warning
      // begins with the text and leaves the rest of it open.
      EXPECT_EQ(warned.rfind("playbook-launcher: warning: not using " + dir.string() + " for the password file: " + c.reason, 0), 0u)
          << warned;
      EXPECT_EQ(entries(dir), 0u);
    }
  }
}

TEST(PasswordFile, DirectoryIsJudgedByItsRealPathUpToTheRoot) {
  // A private directory inside one that others can rename entries in, or a
  // link leading into it: whoever can rename `mine` can swap in their own.
  TempDir scratch;
  const fs::path shared = scratch.path() / "shared";
  const fs::path mine = shared / "mine";
  fs::create_directories(mine);
  // Writable by all and without the sticky bit, so other users may rename `mine` although its own
  // mode is 0700. The umask would have taken some of these bits, hence the chmod().
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
  fs::create_directory_symlink(mine, scratch.path() / "link");
  const std::string reason = "it lies under " + shared.string() + ", and it is writable by others and has no sticky bit";
  // The warning names the directory as it was given, link or not, while the reason names `shared`,
  // where the real path leads.
  for (const fs::path& dir : {mine, scratch.path() / "link"}) {
    SCOPED_TRACE(dir.string());
    std::optional<PasswordFile> pw;
    const std::string warned = warnings_making_in(dir, pw);
    EXPECT_NE(pw->path().parent_path(), mine);
    EXPECT_EQ(warned.rfind("playbook-launcher: warning: not using " + dir.string() + " for the password file: " + reason, 0), 0u)
        << warned;
    // Looked for in `mine` in both rounds, since a file made through the link would land there
    // while its path still named the link.
    EXPECT_EQ(entries(mine), 0u);
  }
}

TEST(PasswordFile, WriteFailureRemovesTheFile) {
  TempDir scratch;
  ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  // A file size limit makes the write fail after the file exists.
  struct sigaction ignore {}, saved {};
  // Going over the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // leaves write() to fail with an error that the code under test can report.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit drops, so the old value can be set again without privileges. The password
  // has 22 bytes and cannot fit into 4.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  // The failure is caught here so that the limit and the signal action are restored before
  // anything is checked. If nothing is thrown, `message` stays empty and the next check fails.
  try {
    PasswordFile pw("longer than four bytes");
  } catch (const Failure& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_NE(message.find("cannot write the password file " + scratch.path().string() + "/"), std::string::npos)
      << message;
  EXPECT_EQ(message.find("longer"), std::string::npos) << "never the password";
  EXPECT_EQ(entries(scratch.path()), 0u);
}

// A working copy with all.yml, a fake ansible-playbook first on PATH and a
// private TMPDIR.
class PlaybookRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // "empty" stays empty: NotStarted uses it as a PATH on which no program is found.
    for (const char* d : {"repo", "bin", "out", "tmp", "empty"}) fs::create_directory(m_scratch / d);
    m_scratch.write("repo/all.yml", "- hosts: all\n");
    m_scratch.write("repo/hosts_init.yml", "all:\n");
    m_scratch.write("repo/hosts_roles.yml", "all:\n");
    test_support::write_fake_ansible_playbook(m_scratch / "bin");
    m_settings.CLONE_DIR = m_settings.working_copy = m_scratch / "repo";
    m_env.set("PATH", (m_scratch / "bin").string() + ":/usr/bin:/bin")
        .set("TMPDIR", (m_scratch / "tmp").string())
        .set("FAKE_OUT", (m_scratch / "out").string());
  }

  std::string out(const char* name) const { return read_text(m_scratch.path() / "out" / name); }

  // What the fake was started with, argv[0] included.
  std::vector<std::string> recorded_args() const {
    // The fake writes its arguments one to a line without its own name. With the name put in
    // front, the indexes are those of build_playbook_args(): 2 is the inventory, 3 the playbook, 5
    // the password's path.
    std::istringstream lines(out("args"));
    std::vector<std::string> args{"ansible-playbook"};
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    return args;
  }

  // The programs as found on PATH when each starts.
  int run(const std::string& inventory, const std::vector<std::string>& limit, const std::vector<std::string>& roles,
          const std::string& password) const {
    return run_ansible_playbook(m_settings, m_settings.working_copy, Programs{}, inventory, limit, roles, {}, password);
  }

  // Members are destroyed in reverse order, so the environment is restored before the directory it
  // points into is deleted.
  TempDir m_scratch;
  ScopedEnv m_env;
  Settings m_settings;
};

TEST_F(PlaybookRun, StatusOutputAndCleanup) {
  struct Case {
    const char* mode;
    int want;
    const char* why;
  };
  // A death by signal is reported as a shell does it, 128 plus the number: SIGTERM is 15, so 143.
  const Case k_cases[] = {
      {"0", 0, "success"},
      {"2", 2, "failed hosts keep Ansible's status"},
      {"4", 4, "unreachable hosts keep Ansible's status"},
      {"term", 128 + SIGTERM, "a death by signal"},
  };
  const std::string repo = (m_scratch / "repo").string();
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    ScopedEnv mode("FAKE_MODE", c.mode);
    ::testing::internal::CaptureStdout();
    const int status = run("hosts_init.yml", {"web01", "db01"}, {"db", "web"}, "s3cret");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.want);

    const std::vector<std::string> args = recorded_args();
    // A run without limit and roles has six arguments (see the next test); the two hosts and two
    // roles here add four. Asserted, because the indexes used below need them.
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[5], "/dev/fd/3") << "in memory, inherited";
    // The path at 5 was checked just above and is passed back in, so this compares all the others
    // and their order.
    EXPECT_EQ(args, build_playbook_args("hosts_init.yml", repo + "/all.yml", args[5], {"web01", "db01"},
                                        {"db", "web"}));
    EXPECT_EQ(out("password"), "s3cret");
    EXPECT_EQ(out("mode"), "400\n") << "readable, and not a program Ansible would run";
    EXPECT_EQ(out("pwd"), repo + "\n");
    // The argument list is printed for each run; the closing line comes only with a status other
    // than 0.
    std::string want_printed = render_list(args) + "\n";
    if (c.want != 0) want_printed += "not all jobs finished\n";
    EXPECT_EQ(printed, want_printed) << "nothing else is printed";
    EXPECT_EQ(printed.find("s3cret"), std::string::npos);
    EXPECT_EQ(entries(m_scratch / "tmp"), 0u);
  }
}

TEST_F(PlaybookRun, RelativeCloneDirGivesAnAbsolutePlaybook) {
  ScopedCwd cd(m_scratch.path());
  m_settings.CLONE_DIR = "repo";
  // The child works inside the working copy, so a playbook given as "repo/all.yml" would be looked
  // for at repo/repo/all.yml. Resolving the path first avoids that.
  m_settings.working_copy = absolute_clone_dir(m_settings.CLONE_DIR);
  ScopedEnv mode("FAKE_MODE", "0");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run("hosts_roles.yml", {"all"}, {}, "pw"), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out("playbook_exists"), "yes\n") << "the child sees the file the check saw";
  const std::vector<std::string> args = recorded_args();
  // The limit "all" and the empty role list add no arguments.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[3], (fs::current_path() / "repo/all.yml").string());
}

TEST_F(PlaybookRun, AChosenInventoryLeadingOutsideIsNamed) {
  m_scratch.write("secrets.env", "VAULT_TOKEN=hvs.x\n");
  fs::remove(m_scratch / "repo" / "hosts_init.yml");
  // The link is relative to repo, so "../" leads to the file just outside the working copy.
  fs::create_symlink("../secrets.env", m_scratch / "repo" / "hosts_init.yml");
  ScopedEnv mode("FAKE_MODE", "0");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The run still goes ahead and succeeds: an inventory that leads outside is warned of, not
  // refused.
  EXPECT_EQ(run("hosts_init.yml", {"all"}, {"web"}, "pw"), 0);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(warned, "playbook-launcher: warning: inventory hosts_init.yml leads outside the working copy, to " +
                        (m_scratch / "secrets.env").string() + ": Ansible reads it there\n");
  EXPECT_EQ(recorded_args()[2], "hosts_init.yml") << "the name still goes to Ansible as chosen";
}

TEST_F(PlaybookRun, NotStarted) {
  // Replaces the fixture's PATH for this test, so even the fake cannot be found.
  ScopedEnv path("PATH", (m_scratch / "empty").string());
  ::testing::internal::CaptureStdout();
  const int status = run("hosts_roles.yml", {"all"}, {}, "pw");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // 127 is a shell's status for a command that was not found. The argument list and the closing
  // line are printed all the same.
  EXPECT_EQ(status, 127);
  EXPECT_NE(printed.find("['ansible-playbook', '-i', 'hosts_roles.yml'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("]\nnot all jobs finished\n"), std::string::npos) << printed;
  EXPECT_EQ(entries(m_scratch / "tmp"), 0u);
}

TEST_F(PlaybookRun, MissingPlaybookCreatesNothing) {
  fs::remove(m_scratch / "repo/all.yml");
  ::testing::internal::CaptureStdout();
  std::string message;
  // The playbook is looked for before anything is printed, started or written, so the stop leaves
  // no output, no "args" from the fake and no password file.
  try {
    run("hosts_roles.yml", {"all"}, {}, "pw");
  } catch (const FatalStop& e) {
    message = e.what();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(message, "Playbook " + (m_scratch / "repo").string() + "/all.yml not found!");
  EXPECT_FALSE(fs::exists(m_scratch / "out/args"));
  EXPECT_EQ(entries(m_scratch / "tmp"), 0u);
}

// The interrupt reaches the launcher alone here, so the child never sees it:
// it must be killed once its grace is over.
TEST_F(PlaybookRun, InterruptKillsTheChildAfterItsGrace) {
  ScopedEnv mode("FAKE_MODE", "ignore-int");
  const fs::path pid_file = m_scratch / "out/pid";
  std::chrono::steady_clock::time_point sent;
  std::thread interrupter([&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the signal must reach the waiting thread
    // Waits up to 500 times 10 ms, 5 s in all, for the fake to write its pid. A signal sent
    // earlier could arrive before there is a child to end.
    for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = std::chrono::steady_clock::now();
    ::kill(::getpid(), SIGINT);
  });
  ::testing::internal::CaptureStdout();
  const int status = run("hosts_roles.yml", {"all"}, {}, "pw");
  const auto ended = std::chrono::steady_clock::now();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The thread writes `sent`, so it must have ended before the delay is worked out from it.
  interrupter.join();
  // 128 plus SIGINT, which is 2.
  EXPECT_EQ(status, 130);
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(ended - sent).count();
  // The lower bound shows that the child was given time and not killed at once, the upper one that
  // the launcher did not wait for it to end by itself.
  EXPECT_GE(delay, 240);
  EXPECT_LT(delay, 1000);
  EXPECT_NE(printed.find("not all jobs finished\n"), std::string::npos);
  EXPECT_EQ(entries(m_scratch / "tmp"), 0u);
  const pid_t child = std::stoi(out("pid"));
  // Signal 0 sends nothing and only asks whether the pid exists. A killed child not yet reaped
  // would still be found, so -1 shows both.
  EXPECT_EQ(::kill(child, 0), -1) << "the child is killed and reaped";
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the interrupt handler ends with the run";
}

// Every signal whose default action ends the launcher ends it by that same
// signal, after removing the file and ending the child.
TEST_F(PlaybookRun, TerminationRemovesFileAndChild) {
  ScopedEnv mode("FAKE_MODE", "trap-term");
  const fs::path pid_file = m_scratch / "out/pid";
  for (int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                     SIGPOLL, SIGRTMIN}) {
    SCOPED_TRACE(signal);
    // The sender waits for this file. One left from the round before would let it signal before
    // the new child had started.
    fs::remove(pid_file);
    // Runs in the process EXPECT_EXIT forks, so the limit, the thread and the death by signal do
    // not touch the test process.
    auto run_and_signal = [&] {
      // Some of these signals, SIGQUIT among them, dump core by default; a limit of 0 keeps core
      // files from being written.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      std::thread sender([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (int i = 0; i < 500 && !fs::exists(pid_file); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(::getpid(), signal);
      });
      // The process is to die inside run(), so there is no point at which to join. Destroying a
      // thread that can still be joined would call std::terminate() and hide the real outcome.
      sender.detach();
      run("hosts_roles.yml", {"all"}, {}, "pw");
    };
    // Asks for a real death by the signal: an exit with status 128 plus its number would not pass.
    EXPECT_EXIT(run_and_signal(), ::testing::KilledBySignal(signal), "");
    EXPECT_EQ(entries(m_scratch / "tmp"), 0u);
    ASSERT_TRUE(fs::exists(pid_file));
    EXPECT_EQ(::kill(std::stoi(out("pid")), 0), -1) << "no child left";
  }
}

// Output into a closed pipe must not end the launcher while the file exists.
TEST_F(PlaybookRun, ClosedOutputDoesNotStrandTheFile) {
  ScopedEnv mode("FAKE_MODE", "0");
  auto run_into_closed_pipe = [&] {
    int fds[2];
    // 90 sets a failed pipe() apart from the statuses the run itself can give here.
    if (::pipe(fds) != 0) ::_exit(90);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::_exit(run("hosts_roles.yml", {"all"}, {}, "pw"));
  };
  // With the reading end closed, a write to standard output raises SIGPIPE or fails. Status 0 is
  // the fake's own, so the lost output neither ends the launcher nor changes the result.
  EXPECT_EXIT(run_into_closed_pipe(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(entries(m_scratch / "tmp"), 0u);
}

}  // namespace
