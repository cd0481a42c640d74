/*
 * Runs RunHistory against a real file in a temporary directory and reads the result back through
 * runs_of(). A test follows the order of a launch: playbook_environment() where Ansible's settings
 * matter, then started(), then ended() or a signal. Some tests fork, because what is checked is
 * several processes writing one file, or a process dying in a handler. The others cover trimming,
 * file modes, the retry and log files, and runs that go on when nothing can be recorded.
 */
#include "run_history.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "run_record.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::sample_run;

// Trimming counts runs, not lines. Of the seven lines here, keeping 2 runs leaves three: the
// starts of runs 3 and 4 and the end of run 3, in their old order. The end of run 0 goes although
// it was written after those starts, because its run is not among the newest two.
TEST(RunHistoryFile, TrimmingKeepsTheNewestRunsWithBothTheirLines) {
  std::string text;
  std::vector<RunRecord> runs;
  for (int i = 0; i < 5; ++i) {
    RunRecord r = sample_run();
    // 31 zeros and one digit make an id of 32 characters, different for each run.
    r.run = std::string(31, '0') + std::to_string(i);
    runs.push_back(r);
    text += record_line(r) + "\n";
  }
  RunRecord end0 = runs[0], end3 = runs[3];
  end0.ended = end3.ended = true;
  text += record_line(end0) + "\n" + record_line(end3) + "\n";
  // Five runs fit a limit of five, so the text comes back byte for byte although it has seven
  // lines.
  EXPECT_EQ(trimmed_record(text, 5), text);
  const std::string kept = trimmed_record(text, 2);
  EXPECT_EQ(kept, record_line(runs[3]) + "\n" + record_line(runs[4]) + "\n" + record_line(end3) + "\n");
}

class RunHistoryTest : public ::testing::Test {
 protected:
  // Must be set before run_record_file() is called, so that the record lands in the temporary
  // directory and not in the real state directory.
  void SetUp() override { m_env.set("XDG_STATE_HOME", m_dir.path().string() + "/state"); }
  fs::path file() const { return m_dir.path() / "state/playbook-launcher/runs.jsonl"; }

  // Declared before m_env and so destroyed after it: the directory outlives the environment that
  // names it.
  const test_support::TempDir m_dir;
  test_support::ScopedEnv m_env;
};

// Two processes write 150 runs each at the same time, with a new RunHistory for each run, so
// opening, appending and closing all overlap.
TEST_F(RunHistoryTest, FileAndDirectoryArePrivateAndTwoRunsNeverMixTheirLines) {
  ASSERT_EQ(run_record_file(), file());
  constexpr int k_lines = 150;
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    // The child has to leave through _exit(): returning would run the rest of the tests a second
    // time and destroy the temporary directory the parent still uses.
    if (child == 0) {
      for (int i = 0; i < k_lines; ++i) {
        RunHistory history(run_record_file());
        RunRecord r = sample_run();
        r.roles.assign(25, std::string(200, 'r'));  // lines of 5 kB: more than one atomic pipe write
        history.started(r);
        history.ended(0, 0);
      }
      ::_exit(0);
    }
  }
  // Both children must be done before the file is read. A status of 0 also rules out a child
  // killed by a signal.
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
  }
  const std::string text = test_support::read_text(file());
  const std::vector<RunRecord> runs = runs_of(text);
  // runs_of() joins lines with the same id, so 300 runs also show that each start got an id of its
  // own, although every record began as the same sample.
  ASSERT_EQ(runs.size(), 2u * k_lines);
  std::size_t lines = 0;
  // Each step goes to just past the next newline. After the last one `at` equals text.size() and
  // the loop ends. A line with another process's bytes inside it would not parse.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++lines)
    ASSERT_TRUE(parse_record_line(text.substr(at, text.find('\n', at) - at))) << "line " << lines;
  // Two children, 150 runs each, a start and an end line per run: 600 lines.
  EXPECT_EQ(lines, 4u * k_lines);
  for (const RunRecord& r : runs) EXPECT_TRUE(r.ended);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask takes the file type away but keeps the set-id and sticky bits, so those have to be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The file is filled to exactly the limit, so that one more run has to push out one old one and no
// more.
TEST_F(RunHistoryTest, TheFileKeepsTheNewestTenThousandRuns) {
  fs::create_directories(file().parent_path());
  // create_directories() leaves the mode to the umask. This gives the directory the 0700 that the
  // launcher's own has.
  fs::permissions(file().parent_path(), fs::perms::owner_all);
  RunRecord r = sample_run();
  std::string text;
  for (std::size_t i = 0; i < k_kept_runs; ++i) {
    char id[40];
    // Zero-padded to 32 hexadecimal digits: 0 is all zeros and 1 is 31 zeros and a "1", the id
    // expected in front afterwards. With its final null it fits the 40 bytes.
    std::snprintf(id, sizeof id, "%032zx", i);
    r.run = id;
    text += record_line(r) + "\n";
  }
  { std::ofstream(file(), std::ios::binary) << text; }
  ::chmod(file().c_str(), 0600);
  {
    // The inner scope destroys the history before the file is read.
    RunHistory history(run_record_file());
    history.started(sample_run());
    history.ended(0, 0);
  }
  const std::vector<RunRecord> runs = runs_of(test_support::read_text(file()));
  ASSERT_EQ(runs.size(), k_kept_runs);
  // Id 1 in front means that run 0 went and nothing after it did.
  EXPECT_EQ(runs.front().run, std::string(31, '0') + "1") << "the oldest run went";
  EXPECT_TRUE(runs.back().ended);
}

// The run goes on without being recorded: started() and ended() return normally, and the one
// warning names the file and its mode.
TEST_F(RunHistoryTest, AFileOthersCanWriteIsLeftAloneWithOneWarning) {
  fs::create_directories(file().parent_path());
  fs::permissions(file().parent_path(), fs::perms::owner_all);
  { std::ofstream(file()) << "old\n"; }
  ::chmod(file().c_str(), 0666);
  // Capturing starts before the constructor, and the whole capture is compared below, so a second
  // warning from any of the three calls would fail the test.
  testing::internal::CaptureStderr();
  {
    RunHistory history(run_record_file());
    history.started(sample_run());
    history.ended(0, 0);
  }
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned, "playbook-launcher: warning: the run is not recorded in " + file().string() + ": " +
                        file().string() + ": others can write it (mode 0666)\n");
  // Neither appended to nor trimmed.
  EXPECT_EQ(test_support::read_text(file()), "old\n");
  // Reading is as strict as writing: the same file is refused there with an exception.
  EXPECT_THROW(read_run_record(file()), std::exception);
}

// The child exits with 0 only from inside the handler and with 1 if raise() comes back, so the
// status tells the parent that the handler ran.
TEST_F(RunHistoryTest, ASignalWritesTheEndLineFromItsHandler) {
  const pid_t child = ::fork();
  if (child == 0) {
    RunHistory history(run_record_file());
    history.started(sample_run());
    struct sigaction action {};
    // A lambda used as a handler can capture nothing, so it reaches the run through the static
    // on_signal() and not through `history`.
    action.sa_handler = [](int signal) {
      RunHistory::on_signal(signal);
      ::_exit(0);
    };
    ::sigaction(SIGTERM, &action, nullptr);
    ::raise(SIGTERM);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  const std::vector<RunRecord> runs = runs_of(test_support::read_text(file()));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].ended);
  // The shell's convention for a death by signal: SIGTERM is 15, so the status is 143.
  EXPECT_EQ(runs[0].status, 128 + SIGTERM);
  EXPECT_EQ(runs[0].signal, "SIGTERM");
  // Not set, which is different from an empty list: the failed hosts are unknown, not none.
  EXPECT_FALSE(runs[0].failed_hosts);
  // runs_of() puts the end line in place of the start line, so the limit is still here only
  // because the end line repeats it.
  EXPECT_EQ(runs[0].limit, sample_run().limit);
}

// Each run's directory gets Ansible's retry file, and the end line its hosts
// where Ansible finished and the file is the run's own.
TEST_F(RunHistoryTest, TheEndLineNamesTheHostsOfTheRunsOwnRetryFile) {
  // `failed` has three outcomes: a list of hosts, an empty list when Ansible finished and named
  // none, and nothing when they cannot be known.
  struct Case {
    const char* why;
    bool site_sets_retry;
    std::optional<std::string> retry;  // what Ansible wrote
    int status, signal;
    std::optional<std::vector<std::string>> failed;
  };
  using Hosts = std::vector<std::string>;
  // The interrupted run has a retry file and still expects nothing, since the list may be
  // incomplete. Status 2 without a file expects an empty list, the same as a clean run.
  const Case k_cases[] = {
      {"failed and unreachable hosts", false, "db01.infra.lan\nweb02.infra.lan\n", 4, 0,
       Hosts{"db01.infra.lan", "web02.infra.lan"}},
      {"a failed run without a retry file", false, std::nullopt, 2, 0, Hosts{}},
      {"a clean run", false, std::nullopt, 0, 0, Hosts{}},
      {"an interrupted run", false, "db01.infra.lan\n", 130, SIGINT, std::nullopt},
      {"the site's own retry settings", true, std::nullopt, 4, 0, std::nullopt},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    // Each case starts without a record, so that at(0) below is its own run.
    fs::remove(file());
    // Settings are looked up in this map and not in the process's environment, and HOME points
    // into the temporary directory, so the tester's own Ansible settings do not count.
    std::map<std::string, std::string> environment = {{"HOME", (m_dir / "home").string()}};
    if (c.site_sets_retry) environment["ANSIBLE_RETRY_FILES_ENABLED"] = "false";
    const AnsibleSettings site(
        [&](const std::string& name) -> std::optional<std::string> {
          const auto it = environment.find(name);
          return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        m_dir.path());
    RunHistory history(run_record_file());
    std::vector<std::string> added = history.playbook_environment(site);
    // Leaves out the other variables, such as the log path, which the next test covers.
    std::erase_if(added, [](const std::string& entry) { return !entry.starts_with("ANSIBLE_RETRY_"); });
    history.started(sample_run());
    // The history chooses the id itself, so the test takes it from the start line to find the
    // directory.
    const std::string run = runs_of(test_support::read_text(file())).at(0).run;
    const fs::path dir = run_directory(file(), run);
    EXPECT_EQ(dir, file().parent_path() / "runs" / run);
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    if (c.site_sets_retry)
      EXPECT_EQ(added, std::vector<std::string>());
    else
      EXPECT_EQ(added, (std::vector<std::string>{"ANSIBLE_RETRY_FILES_ENABLED=true",
                                                 "ANSIBLE_RETRY_FILES_SAVE_PATH=" + dir.string()}));
    // Written between started() and ended(), as Ansible would do it: ended() is what reads it.
    if (c.retry) m_dir.write(dir.lexically_relative(m_dir.path()) / k_retry_file, *c.retry);
    history.ended(c.status, c.signal);
    EXPECT_EQ(history.failed_hosts(), c.failed);
    EXPECT_EQ(runs_of(test_support::read_text(file())).at(0).failed_hosts, c.failed);
  }
}

// The run's output goes to its directory, unless the site logs itself: then
// the record names the site's file.
TEST_F(RunHistoryTest, TheOutputIsKeptUnlessTheSiteLogsItself) {
  struct Case {
    const char* why;
    std::optional<std::string> environment;  // ANSIBLE_LOG_PATH
    const char* config;                      // the working directory's ansible.cfg, "" for none
    std::optional<std::string> site_file;    // nothing: the run's own output.log
  };
  const std::string work = m_dir.path().string();
  // An empty variable counts as unset. A relative path from the environment is taken from the
  // working directory, one from ansible.cfg from the directory of that file, here the same.
  const Case k_cases[] = {
      {"nothing set", std::nullopt, "", std::nullopt},
      {"set but empty", "", "", std::nullopt},
      {"in the environment", "/var/log/ansible.log", "", "/var/log/ansible.log"},
      {"relative in the environment", "logs/a.log", "", work + "/logs/a.log"},
      {"in ansible.cfg, relative to it", std::nullopt, "[defaults]\nlog_path = logs/site.log\n", work + "/logs/site.log"},
      {"the environment over ansible.cfg", "/e.log", "[defaults]\nlog_path = /f.log\n", "/e.log"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    fs::remove(file());
    // The cases share one directory, so the previous case's ansible.cfg must not be left to this
    // one.
    fs::remove(m_dir / "ansible.cfg");
    // True when the text has a first character: "" writes no file at all.
    if (*c.config) m_dir.write("ansible.cfg", c.config);
    const AnsibleSettings site(
        [&](const std::string& name) -> std::optional<std::string> {
          if (name == "ANSIBLE_LOG_PATH") return c.environment;
          if (name == "HOME") return (m_dir / "home").string();
          return std::nullopt;
        },
        m_dir.path());
    RunHistory history(run_record_file());
    const std::vector<std::string> added = history.playbook_environment(site);
    history.started(sample_run());
    history.ended(0, 0);
    const RunRecord end = runs_of(test_support::read_text(file())).at(0);
    const std::string own = (run_directory(file(), end.run) / k_output_file).string();
    EXPECT_EQ(end.output, c.site_file ? *c.site_file : own);
    // Ansible is told to log to the run's own file exactly once, or not at all when the site has a
    // log of its own.
    EXPECT_EQ(std::count(added.begin(), added.end(), "ANSIBLE_LOG_PATH=" + own), c.site_file ? 0 : 1);
  }
}

// A regular file named "runs" stands where the directory of the run directories belongs, so
// creating one fails for any user, root included.
TEST_F(RunHistoryTest, ARunWhoseDirectoryCannotBeMadeGoesOnWithOneWarning) {
  fs::create_directories(file().parent_path());
  fs::permissions(file().parent_path(), fs::perms::owner_all);
  m_dir.write("state/playbook-launcher/runs", "a file where the directories go\n");
  RunHistory history(run_record_file());
  testing::internal::CaptureStderr();
  const AnsibleSettings site([](const std::string&) { return std::nullopt; }, m_dir.path());
  // No directory means no variables either: Ansible is not pointed at paths that do not exist.
  EXPECT_EQ(history.playbook_environment(site), std::vector<std::string>());
  // rfind() from position 0 asks whether the text starts with this. The path and the system's
  // reason that follow are not compared.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "playbook-launcher: warning: the run keeps nothing in a directory of its own, and its failed hosts "
                "are not known: cannot create ",
                0),
            0u);
  history.started(sample_run());
  history.ended(4, 0);
  // Status 4 alone does not name hosts, so they stay unknown instead of being an empty list.
  EXPECT_FALSE(history.failed_hosts());
}

}  // namespace
