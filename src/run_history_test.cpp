#include "run_history.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_record.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::sample_run;

TEST(RunHistoryFile, TrimmingKeepsTheNewestRunsWithBothTheirLines) {
  std::string text;
  std::vector<RunRecord> runs;
  for (int i = 0; i < 5; ++i) {
    RunRecord r = sample_run();
    r.run = std::string(31, '0') + std::to_string(i);
    runs.push_back(r);
    text += record_line(r) + "\n";
  }
  RunRecord end0 = runs[0], end3 = runs[3];
  end0.ended = end3.ended = true;
  text += record_line(end0) + "\n" + record_line(end3) + "\n";
  EXPECT_EQ(trimmed_record(text, 5), text);
  const std::string kept = trimmed_record(text, 2);
  EXPECT_EQ(kept, record_line(runs[3]) + "\n" + record_line(runs[4]) + "\n" + record_line(end3) + "\n");
}

class RunHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { m_env.set("XDG_STATE_HOME", m_dir.path().string() + "/state"); }
  fs::path file() const { return m_dir.path() / "state/playbook-launcher/runs.jsonl"; }

  const test_support::TempDir m_dir;
  test_support::ScopedEnv m_env;
};

TEST_F(RunHistoryTest, FileAndDirectoryArePrivateAndTwoRunsNeverMixTheirLines) {
  ASSERT_EQ(run_record_file(), file());
  constexpr int k_lines = 150;
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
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
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
  }
  const std::string text = test_support::read_text(file());
  const std::vector<RunRecord> runs = runs_of(text);
  ASSERT_EQ(runs.size(), 2u * k_lines);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++lines)
    ASSERT_TRUE(parse_record_line(text.substr(at, text.find('\n', at) - at))) << "line " << lines;
  EXPECT_EQ(lines, 4u * k_lines);
  for (const RunRecord& r : runs) EXPECT_TRUE(r.ended);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RunHistoryTest, TheFileKeepsTheNewestTenThousandRuns) {
  fs::create_directories(file().parent_path());
  fs::permissions(file().parent_path(), fs::perms::owner_all);
  RunRecord r = sample_run();
  std::string text;
  for (std::size_t i = 0; i < k_kept_runs; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%032zx", i);
    r.run = id;
    text += record_line(r) + "\n";
  }
  { std::ofstream(file(), std::ios::binary) << text; }
  ::chmod(file().c_str(), 0600);
  {
    RunHistory history(run_record_file());
    history.started(sample_run());
    history.ended(0, 0);
  }
  const std::vector<RunRecord> runs = runs_of(test_support::read_text(file()));
  ASSERT_EQ(runs.size(), k_kept_runs);
  EXPECT_EQ(runs.front().run, std::string(31, '0') + "1") << "the oldest run went";
  EXPECT_TRUE(runs.back().ended);
}

TEST_F(RunHistoryTest, AFileOthersCanWriteIsLeftAloneWithOneWarning) {
  fs::create_directories(file().parent_path());
  fs::permissions(file().parent_path(), fs::perms::owner_all);
  { std::ofstream(file()) << "old\n"; }
  ::chmod(file().c_str(), 0666);
  testing::internal::CaptureStderr();
  {
    RunHistory history(run_record_file());
    history.started(sample_run());
    history.ended(0, 0);
  }
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned, "playbook-launcher: warning: the run is not recorded in " + file().string() + ": " +
                        file().string() + ": others can write it (mode 0666)\n");
  EXPECT_EQ(test_support::read_text(file()), "old\n");
  EXPECT_THROW(read_run_record(file()), std::exception);
}

TEST_F(RunHistoryTest, ASignalWritesTheEndLineFromItsHandler) {
  const pid_t child = ::fork();
  if (child == 0) {
    RunHistory history(run_record_file());
    history.started(sample_run());
    struct sigaction action {};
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
  EXPECT_EQ(runs[0].status, 128 + SIGTERM);
  EXPECT_EQ(runs[0].signal, "SIGTERM");
  EXPECT_EQ(runs[0].limit, sample_run().limit);
}

}  // namespace
