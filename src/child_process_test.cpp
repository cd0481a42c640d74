/*
 * Runs short real commands, mostly `sh -c` scripts, through run_child() and Child, and checks what
 * the launcher gets back: exit status or signal, captured output and start errors. Where the
 * result alone can't show an effect, the scripts print their own view from /proc, or write their
 * pids to a file that the test then polls. Most cases start from the spec made by shell() and
 * change a field or two. The later ones cover contained runs, where a keeper stands between the
 * launcher and the child and no descendant may outlive the run. Tests that change signal actions,
 * the signal mask or stdout put them back, since all tests share one process.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// Fills the spec by position: argv, extra_env, working_dir, capture_output. A field inserted
// before capture_output in ChildSpec would shift these values; later fields keep their defaults.
ChildSpec shell(const std::string& script) { return ChildSpec{{"sh", "-c", script}, {}, std::nullopt, true}; }

TEST(ChildProcess, ReportsExitStatusAndSignal) {
  struct Case {
    const char* script;
    int exit_status;
    int signal;
    int shell_status;
    const char* why;
  };
  // exit_status stays at its initial -1 when a signal ends the child, so the two kinds of end
  // can't be confused. Only shell_status() folds them together: SIGTERM is 15, so 128 + 15 = 143.
  const Case k_cases[] = {
      {"exit 0", 0, 0, 0, "success"},
      {"exit 3", 3, 0, 3, "plain failure status"},
      {"kill -TERM $$", -1, SIGTERM, 128 + SIGTERM, "death by signal maps to 128+n"},
      {"kill -KILL $$", -1, SIGKILL, 128 + SIGKILL, "uncatchable signal"},
  };
  // Each case runs direct and contained. The contained pass shows that the result is that of the
  // shell and not of the keeper, whose pid the launcher holds.
  for (const Case& c : k_cases)
    for (bool contained : {false, true}) {
    SCOPED_TRACE(std::string(c.why) + (contained ? ", contained" : ""));
    ChildSpec spec = shell(c.script);
    spec.contained = contained;
    const ChildResult r = run_child(spec);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.shell_status(), c.shell_status);
  }
}

TEST(ChildProcess, ReportsStartFailuresWithoutThrowing) {
  TempDir dir;
  const fs::path not_executable = dir.write("script", "#!/bin/sh\nexit 0\n");
  // Executable but without an interpreter line, so execve() fails with ENOEXEC. execvp() would
  // quietly retry such a file with /bin/sh and report success.
  const fs::path no_shebang = dir.write("plain", "exit 0\n", fs::perms::owner_all);

  struct Case {
    ChildSpec spec;
    std::string error;
    const char* why;
  };
  const Case k_cases[] = {
      {{{"no-such-program-for-child-test"}, {}, std::nullopt, true},
       "no-such-program-for-child-test: No such file or directory", "not on PATH"},
      {{{not_executable.string()}, {}, std::nullopt, true}, not_executable.string() + ": Permission denied",
       "not executable"},
      {{{no_shebang.string()}, {}, std::nullopt, true}, no_shebang.string() + ": Exec format error",
       "no shell fallback for a file without #!"},
      {{{"sh", "-c", "exit 0"}, {}, (dir / "missing").string(), true},
       "cannot change to directory " + (dir / "missing").string() + ": No such file or directory",
       "working directory missing"},
      {{{"no-such-program-for-child-test"}, {}, std::nullopt, false},
       "no-such-program-for-child-test: No such file or directory", "inherit mode too"},
      {{{not_executable.string()}, {}, dir.path().string(), true}, not_executable.string() + ": Permission denied",
       "a failed exec in a good directory is not blamed on the directory"},
      {{{"sh", "-c", "exit 0"}, {}, no_shebang.string(), true},
       "cannot change to directory " + no_shebang.string() + ": Not a directory", "working directory is a file"},
      {{{"no-such-program-for-child-test"}, {}, (dir / "missing").string(), true},
       "cannot change to directory " + (dir / "missing").string() + ": No such file or directory",
       "the directory is named first, as the child would fail there first"},
  };
  // Every failure gives 127, so only the text of start_error tells a missing program from a bad
  // directory.
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    const ChildResult r = run_child(c.spec);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, c.error);
    EXPECT_EQ(r.shell_status(), 127);
  }
}

TEST(ChildProcess, ExtraEnvironmentReachesOnlyTheChild) {
  ScopedEnv env("CHILD_TEST_REPLACED", "old");
  env.set("CHILD_TEST_REMOVED", "here").set("CHILD_TEST_ADDED", std::nullopt);
  // `${NAME-unset}`, without a colon, prints "unset" only for a variable that is absent; an empty
  // one would print nothing. The grep counts entries for the replaced name: 2 would mean that the
  // new value was appended beside the old one.
  ChildSpec spec = shell(
      "printf '%s|%s|%s|' \"$CHILD_TEST_ADDED\" \"$CHILD_TEST_REPLACED\" \"${CHILD_TEST_REMOVED-unset}\";"
      " env | grep -c '^CHILD_TEST_REPLACED='");
  // The value "a=b c" holds a second `=` and a space: only the first `=` separates name from
  // value.
  spec.extra_env = {"CHILD_TEST_ADDED=a=b c", "CHILD_TEST_REPLACED=new", "CHILD_TEST_REMOVED"};
  const ChildResult r = run_child(spec);
  EXPECT_EQ(r.output, "a=b c|new|unset|1\n");
  // The launcher's own environment must be as before: one variable still absent, one with its old
  // value, one still present.
  EXPECT_EQ(std::getenv("CHILD_TEST_ADDED"), nullptr);
  EXPECT_STREQ(std::getenv("CHILD_TEST_REPLACED"), "old");
  EXPECT_STREQ(std::getenv("CHILD_TEST_REMOVED"), "here");
}

TEST(ChildProcess, RunsInTheWorkingDirectory) {
  TempDir dir;
  ChildSpec spec{{"pwd", "-P"}, {}, dir.path().string(), true};
  EXPECT_EQ(run_child(spec).output, dir.path().string() + "\n");
  const fs::path before = fs::current_path();
  spec.working_dir.reset();
  // `pwd -P` resolves symbolic links, so the expected path has to be canonical as well.
  EXPECT_EQ(run_child(spec).output, fs::canonical(before).string() + "\n");
  // The directory change must happen in the child alone; a chdir() in the launcher would show
  // here.
  EXPECT_EQ(fs::current_path(), before);
}

TEST(ChildProcess, CapturesBothStreamsInOrderWithStdinFromDevNull) {
  // `cat` copies standard input, so "done" is reached only because /dev/null gives end of file at
  // once. With a terminal as input it would wait for the operator.
  const ChildResult r = run_child(shell("echo out1; echo err1 >&2; echo out2; cat; echo done"));
  EXPECT_EQ(r.output, "out1\nerr1\nout2\ndone\n");
}

TEST(ChildProcess, LargeOutputDoesNotDeadlock) {
  // Far beyond a pipe's buffer on both streams; the child only ends once all is read.
  ChildSpec spec = shell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2");
  Child child(spec);
  // The time limit turns a deadlock into a failed assertion instead of a test that never ends.
  const auto r = child.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->output.size(), 1300000u);
}

TEST(ChildProcess, OutputLimitKeepsTheEnd) {
  ChildSpec spec = shell("head -c 3000000 /dev/zero | tr '\\0' x; echo; echo the-end >&2");
  spec.output_limit = 1024;
  const ChildResult r = run_child(spec);
  EXPECT_EQ(r.output.size(), 1024u);
  // The script writes 3000000 + 1 + 8 bytes, of which the last 1024 are kept. The final 9 are the
  // newline of the bare echo, the 7 letters and their own newline.
  EXPECT_EQ(r.output.substr(r.output.size() - 9), "\nthe-end\n");
}

TEST(ChildProcess, DiscardStderrCapturesStdoutAlone) {
  ChildSpec spec = shell("echo out; echo err >&2; echo more");
  spec.discard_stderr = true;
  EXPECT_EQ(run_child(spec).output, "out\nmore\n");
}

TEST(ChildProcess, KillGroupEndsTheChildsDescendantsToo) {
  // The grandchild holds the pipe open: only its end lets the output close.
  ChildSpec spec = shell("sh -c 'sleep 300' & echo $!; wait $!");
  spec.own_process_group = true;
  Child child(spec);
  // The timeout shows that the job is still running, and gives the shell time to print the job's
  // pid before the kill.
  std::optional<ChildResult> none = child.wait_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(none.has_value());
  child.kill_group(SIGKILL);
  const ChildResult r = *child.wait();
  // The whole group gets it at once, so the shell may see its job end before its own signal
  // comes, and end with the job's status (a bare `wait` would give 0).
  EXPECT_TRUE(r.signal == SIGKILL || r.exit_status == 128 + SIGKILL) << r.signal << " " << r.exit_status;
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
  bool gone = false;
  // The grandchild is not this process's own child, so waitpid() can't be used on it. Polls for up
  // to 200 * 10 ms = 2 s; a missing stat file or state Z (dead, not yet reaped by its new parent)
  // counts as gone.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text;
    std::getline(stat, text);
    gone = !stat || text.find(") Z ") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
}

TEST(ChildProcess, DoesNotLeakDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  const std::string script = "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; fi";
  EXPECT_EQ(run_child(shell(script)).output, "");
  ChildSpec inherit = shell(script);
  inherit.capture_output = false;
  EXPECT_EQ(run_child(inherit).shell_status(), 0);
  ::close(fd);
}

// The descriptors a spec names arrive at 3, 4, ... whatever their numbers
// in the launcher (even where those are the numbers the child gives others),
// and nothing else above 2 does.
TEST(ChildProcess, InheritedDescriptorsArriveAtFixedNumbers) {
  TempDir dir;
  const fs::path a = dir.write("a", "first");
  const fs::path b = dir.write("b", "second");
  Fd fd_b(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  Fd fd_a(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  Fd other(::open("/dev/null", O_RDONLY));  // neither close-on-exec nor named: closed all the same
  ASSERT_TRUE(fd_a && fd_b && other);
  // The spec's order, not the descriptors' own: b (opened first) goes to 4.
  std::string script = "cat /proc/self/fd/3; echo; cat /proc/self/fd/4; echo;";
  // Numbers 3 and 4 are skipped by the `-gt 4` test, as the child rightly has something there. 5
  // and 6 are checked whatever numbers the launcher's descriptors got.
  for (int fd : {fd_a.get(), fd_b.get(), other.get(), 5, 6})
    script += " [ -e /proc/$$/fd/" + std::to_string(fd) + " ] && [ " + std::to_string(fd) + " -gt 4 ] && echo leaked " +
              std::to_string(fd) + ";";
  ChildSpec spec = shell(script + " true");
  // If b is 3 and a is 4 in the launcher, this order is a swap: copying 4 onto 3 first would
  // destroy b before it is copied to 4. The reverse order then maps each onto itself, where dup2()
  // does nothing and leaves close-on-exec set.
  spec.inherited_fds = {fd_a.get(), fd_b.get()};
  EXPECT_EQ(run_child(spec).output, "first\nsecond\n");
  // Swapped around a number the child gives out: the lower one still arrives whole.
  spec.inherited_fds = {fd_b.get(), fd_a.get()};
  EXPECT_EQ(run_child(spec).output, "second\nfirst\n");
}

TEST(ChildProcess, InheritModeSharesStreamsAndProcessGroup) {
  TempDir dir;
  const fs::path out = dir / "out";
  // Text still buffered from the test framework would otherwise be flushed into the file once
  // descriptor 1 points there.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 1);
  ::close(file);
  // Field 5 of /proc/self/stat is the process group. It is that of `cut`, which shares the group
  // of the shell that started it.
  ChildSpec spec = shell("echo to-stdout; cut -d' ' -f5 /proc/self/stat");
  spec.capture_output = false;
  const ChildResult r = run_child(spec);
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(test_support::read_text(out), "to-stdout\n" + std::to_string(::getpgrp()) + "\n");
}

TEST(ChildProcess, CaptureModeKeepsTheProcessGroupUnlessAskedForItsOwn) {
  // A terminal's interrupt reaches the launcher and its child alike.
  const ChildResult r = run_child(shell("cut -d' ' -f5 /proc/self/stat"));
  EXPECT_EQ(r.output, std::to_string(::getpgrp()) + "\n");
  // A group of its own, which the helpers it starts share.
  ChildSpec spec = shell("echo $$; sh -c 'cut -d\" \" -f5 /proc/self/stat'");
  spec.own_process_group = true;
  const ChildResult own = run_child(spec);
  // The leader's pid is also its group's number, so both lines must match: a shell with pid 4321
  // gives "4321\n4321\n".
  const std::string pid = own.output.substr(0, own.output.find('\n'));
  EXPECT_EQ(own.output, pid + "\n" + pid + "\n");
  EXPECT_NE(pid, std::to_string(::getpgrp()));
}

TEST(ChildProcess, ChildStartsWithDefaultSignalActions) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &saved);
  // An ignored signal stays ignored across exec, unlike a handled one. Without a reset in the
  // child the shell would survive its own SIGINT and reach `exit 0`.
  const ChildResult r = run_child(shell("kill -INT $$; exit 0"));
  ::sigaction(SIGINT, &saved, nullptr);
  EXPECT_EQ(r.signal, SIGINT);
}

TEST(ChildProcess, ChildStartsWithNothingBlocked) {
  // The playbook run starts its child with the interrupt signals blocked.
  sigset_t block;
  sigset_t saved;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &block, &saved);
  // The signal mask survives fork and exec, so the child has to clear it. grep runs without a
  // shell in between and reports its own mask, in hexadecimal.
  const ChildResult r = run_child(ChildSpec{{"grep", "^SigBlk:", "/proc/self/status"}, {}, std::nullopt, true});
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_EQ(r.shell_status(), 0) << r.output;
  EXPECT_EQ(std::stoull(r.output.substr(r.output.find(':') + 1), nullptr, 16), 0u) << r.output;
}

TEST(ChildProcess, WaitForTimesOutThenKillEndsIt) {
  // `exec` makes the sleep the child itself. As a helper of the shell it would survive kill(),
  // which signals one process, and keep the output pipe open.
  Child child(shell("exec sleep 30"));
  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(50)).has_value());
  child.kill(SIGTERM);
  const auto r = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(child.wait()->signal, SIGTERM);  // a second wait returns the same result
}

TEST(ChildProcess, InheritModeWaitForTimesOut) {
  ChildSpec spec{{"sleep", "30"}, {}, std::nullopt, false};
  Child child(spec);
  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(30)).has_value());
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait()->signal, SIGKILL);
}

// Whether process `pid` has ended and been reaped, within `seconds`.
bool reaped_within(pid_t pid, double seconds) {
  // Signal 0 only tests for existence, and a zombie still exists, so ESRCH means ended and reaped.
  // Polls every 10 ms: 5 seconds give 500 waits, while 0 checks once without sleeping.
  for (int waited = 0;; ++waited) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (waited >= seconds * 100) return false;
    ::usleep(10000);
  }
}

// The pids a contained shell wrote, one a line, once it has written `count`.
std::vector<pid_t> pids_in(const fs::path& file, std::size_t count) {
  // Rereads the whole file each time, for about 5 s. On timeout the list is empty, so callers must
  // check its size before indexing.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    if (pids.size() >= count) return pids;
    ::usleep(10000);
  }
  return {};
}

// A contained shell that starts two descendants the way a playbook's tasks
// may: one in a session of its own, one orphaned; both ignore SIGTERM. The
// shell writes its pid and theirs to `file`.
ChildSpec contained_run(const fs::path& file) {
  // `$$` in a subshell is still the main shell's pid, so the orphan learns its own by having a new
  // sh print its parent's. The ignored SIGTERM and the pid both survive `exec sleep`. The final
  // `wait` keeps the main shell alive until it is signalled.
  ChildSpec spec = shell("echo $$ > " + file.string() +
                         "; setsid sh -c 'trap \"\" TERM; echo $$ >> " + file.string() + "; exec sleep 300' &"
                         " sh -c '(trap \"\" TERM; echo $(exec sh -c \"echo \\$PPID\") >> " + file.string() +
                         "; exec sleep 300) &'; wait");
  spec.contained = true;
  spec.capture_output = false;
  return spec;
}

TEST(ChildProcess, ContainedRunEndsWholeWhenTold) {
  TempDir dir;
  // SIGINT tests the grace as well: a non-interactive shell starts its background commands with
  // SIGINT ignored, so only the main shell dies of it.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const fs::path file = dir / ("pids" + std::to_string(signal));
    Child child(contained_run(file));
    const std::vector<pid_t> pids = pids_in(file, 3);
    ASSERT_EQ(pids.size(), 3u);
    const auto sent = std::chrono::steady_clock::now();
    child.end_run(signal, std::chrono::milliseconds(200));
    const ChildResult r = *child.wait();
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(r.signal, signal) << "the shell's own end is the result";
    EXPECT_GE(took, std::chrono::milliseconds(150)) << "the ones that ignore it get their grace";
    EXPECT_LT(took, std::chrono::seconds(2));
    // No waiting is allowed here: wait() must not return before the last process of the run has
    // ended.
    for (pid_t pid : pids) EXPECT_TRUE(reaped_within(pid, 0)) << pid << " outlived the run";
  }
}

TEST(ChildProcess, ContainedRunEndsWithItsChildAndWithTheLauncher) {
  TempDir dir;
  {
    // The child ends by itself: what it left behind gets SIGTERM, then SIGKILL.
    const fs::path file = dir / "strays";
    ChildSpec spec = shell("echo $$ > " + file.string() +
                           "; (trap '' TERM; echo $(exec sh -c 'echo $PPID') >> " + file.string() +
                           "; exec sleep 300) & exit 4");
    spec.contained = true;
    const ChildResult r = run_child(spec);
    EXPECT_EQ(r.exit_status, 4);
    const std::vector<pid_t> pids = pids_in(file, 2);
    ASSERT_EQ(pids.size(), 2u);
    // The shell writes its pid before it starts the stray, so the stray's is the second entry.
    EXPECT_TRUE(reaped_within(pids[1], 0)) << "the stray outlived the run";
  }
  for (int signal : {SIGKILL, SIGABRT, 32, 33}) {
    // The launcher dies without a handler of its own running.
    SCOPED_TRACE(signal);
    const fs::path file = dir / ("orphaned" + std::to_string(signal));
    const pid_t launcher = ::fork();
    // The forked copy plays the launcher and stays blocked in wait() until it is killed from
    // outside, so ~Child() never runs and the keeper has to notice the death by itself.
    if (launcher == 0) {
      Child child(contained_run(file));
      child.wait();
      ::_exit(0);
    }
    const std::vector<pid_t> pids = pids_in(file, 3);
    ::kill(launcher, signal);
    int status = 0;
    // The launcher is reaped before the pid count is asserted, so a failure there leaves no
    // zombie.
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    ASSERT_EQ(pids.size(), 3u);
    // Nothing is left to wait on, so this polls. 5 s leaves room for the two seconds that the
    // keeper grants after SIGTERM, which two of the three ignore.
    for (pid_t pid : pids) EXPECT_TRUE(reaped_within(pid, 5)) << pid << " outlived the launcher";
  }
}

TEST(ChildProcess, ContainedStartFailureShowsInTheResult) {
  ChildSpec spec = shell("exit 0");
  spec.contained = true;
  spec.working_dir = "/nonexistent-dir-for-test";
  const ChildResult r = run_child(spec);
  EXPECT_FALSE(r.started);
  // The same text as for a child without a keeper, so callers need not tell the two kinds apart.
  EXPECT_EQ(r.start_error, "cannot change to directory /nonexistent-dir-for-test: No such file or directory");
}

TEST(ChildProcess, DestructorKillsAndReaps) {
  pid_t pid;
  {
    Child child(shell("exec sleep 30"));
    pid = child.pid();
    ASSERT_GT(pid, 0);
  }
  errno = 0;
  // A killed but unreaped child would still accept signal 0, so ESRCH proves that the destructor
  // did both.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Empty, but needed: SIGALRM's default action would end the test process, and an ignored signal
// would not interrupt the wait.
void on_alarm(int) {}

TEST(ChildProcess, InterruptibleWaitReturnsOnSignal) {
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "capture" : "inherit");
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = on_alarm;  // no SA_RESTART: the wait sees EINTR
    ::sigaction(SIGALRM, &action, &saved);
    ChildSpec spec{{"sleep", "30"}, {}, std::nullopt, capture};
    Child child(spec);
    // The interval stays zero, so the alarm fires once, after 50 ms, and can't disturb the later
    // wait().
    itimerval timer{};
    timer.it_value.tv_usec = 50000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    EXPECT_FALSE(child.wait(true).has_value());
    ::sigaction(SIGALRM, &saved, nullptr);
    // An interrupted wait leaves the child running and the object usable, so it can still be
    // killed and waited for.
    child.kill(SIGKILL);
    EXPECT_EQ(child.wait()->signal, SIGKILL);
  }
}

// The checking half runs in a copy of this binary started with SIGHUP and
// SIGCHLD ignored, as under `nohup` or a careless supervisor.
TEST(ChildProcess, KeepsSignalsIgnoredAtStartExceptSigchld) {
  constexpr const char* k_marker = "CHILD_PROCESS_TEST_IGNORED_AT_START";
  // The variable marks the restarted copy; without it the copy would start another one, and so on.
  if (std::getenv(k_marker) != nullptr) {
    ::signal(SIGCHLD, SIG_DFL);  // as main does first
    const ChildResult r = run_child(ChildSpec{{"grep", "^SigIgn:", "/proc/self/status"}, {}, std::nullopt, true});
    ASSERT_EQ(r.shell_status(), 0) << r.output;
    // Signal n is bit n - 1 of the mask: SIGHUP (1) is 0x1, SIGINT (2) is 0x2.
    const unsigned long long ignored = std::stoull(r.output.substr(r.output.find(':') + 1), nullptr, 16);
    EXPECT_TRUE(ignored & (1ULL << (SIGHUP - 1))) << r.output;
    EXPECT_FALSE(ignored & (1ULL << (SIGCHLD - 1))) << r.output;
    EXPECT_FALSE(ignored & (1ULL << (SIGINT - 1))) << r.output;
    return;
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Ignoring is set in the forked copy, so the test process keeps its own actions, and exec
  // carries it into the new program.
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGCHLD, SIG_IGN);
    ::setenv(k_marker, "1", 1);
    ::execl("/proc/self/exe", "unit_tests", "--gtest_filter=ChildProcess.KeepsSignalsIgnoredAtStartExceptSigchld",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The copy exits 0 only when its own checks passed; a failed execl() gives 127.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
