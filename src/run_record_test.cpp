#include "run_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_history.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

RunRecord sample_run() {
  RunRecord r;
  r.run = "0123456789abcdef0123456789abcdef";
  r.start = "2027-01-01T22:50:03Z";
  r.user = "ops";
  r.host = "bastion";
  r.clone_dir = "/srv/play\"books";
  r.gitlab_url = "https://git.example/infra/playbooks.git";
  r.branch = "main";
  r.commit = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  r.local_changes = true;
  r.inventory = "hosts_roles.yml";
  r.roles = {"web", "d,b"};
  r.limit = {"web01.infra.lan", "caf\xe9\n"};  // a Latin-1 host name, a line break
  r.extra = {"-e", "db_password=hunter2", "--check", "--extra-vars=token=abc"};
  return r;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RunRecord, LinesAreOneJsonObjectAndReadBackWhole) {
  RunRecord start = sample_run();
  const std::string line = record_line(start);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Python's json reads the byte that is not UTF-8 as its surrogate escape.
  EXPECT_NE(line.find("\"caf\\udce9\\n\""), std::string::npos) << line;
  const nlohmann::json doc = nlohmann::json::parse(line.substr(0, line.find("caf")) + "x\"]" +
                                                   line.substr(line.find("],\"extra\"") + 1));
  EXPECT_EQ(doc["event"], "start");
  EXPECT_FALSE(doc.contains("status"));

  std::optional<RunRecord> back = parse_record_line(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->limit, start.limit);
  EXPECT_EQ(back->clone_dir, start.clone_dir);
  EXPECT_EQ(back->extra, start.extra);  // as typed: the file is the operator's own, like the shell's history
  EXPECT_TRUE(back->local_changes);
  EXPECT_FALSE(back->ended);

  RunRecord end = start;
  end.ended = true;
  end.status = 130;
  end.signal = "SIGINT";
  end.duration = 12.3456;
  const std::string end_text = record_line(end);
  EXPECT_EQ(end_text.substr(0, end_line_head(end).size()), end_line_head(end));
  EXPECT_NE(end_text.find(",\"status\":130,\"signal\":\"SIGINT\",\"duration\":12.346}"), std::string::npos) << end_text;
  back = parse_record_line(end_text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ended);
  EXPECT_EQ(back->status, 130);
  EXPECT_EQ(back->signal, "SIGINT");

  for (const char* not_ours : {"", "{}", "[1]", "{\"event\":\"start\"}", "not json", "{\"event\":\"other\"}"})
    EXPECT_FALSE(parse_record_line(not_ours)) << not_ours;
}

TEST(RunRecord, RunsJoinTheirTwoLinesAndTheTableShowsThem) {
  RunRecord a = sample_run();
  RunRecord b = sample_run();
  b.run = "ffffffffffffffffffffffffffffffff";
  b.roles = {};
  b.limit = {"all"};
  b.user = "\x1b[31mevil";
  RunRecord a_end = a;
  a_end.ended = true;
  a_end.status = 2;
  a_end.duration = 75;
  const std::string text = record_line(a) + "\n" + record_line(b) + "\ngarbage\n" + record_line(a_end) + "\n";
  const std::vector<RunRecord> runs = runs_of(text);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].run, a.run);
  EXPECT_TRUE(runs[0].ended);
  EXPECT_FALSE(runs[1].ended);
  const std::string table = history_table(runs);
  EXPECT_EQ(table,
            "START             USER          COMMIT      INVENTORY        ROLES    LIMIT                        "
            "STATUS    DURATION\n"
            "2027-01-01 22:50  ops           4b825dc642  hosts_roles.yml  web,d,b  web01.infra.lan,caf\\udce9\\n  "
            "status 2  1m15s\n"
            "2027-01-01 22:50  \\x1b[31mevil  4b825dc642  hosts_roles.yml  (all)    all                          "
            "no end    -\n");
  EXPECT_EQ(last_runs_as_stored(text, 1), record_line(b) + "\n");
  EXPECT_EQ(last_runs_as_stored(text, 5), record_line(a) + "\n" + record_line(b) + "\n" + record_line(a_end) + "\n");
}

TEST(RunRecord, SystemLogLineHidesExtraVarsValues) {
  RunRecord r = sample_run();
  std::string message = syslog_message(r);
  EXPECT_EQ(message,
            "start run=0123456789abcdef0123456789abcdef user='ops' clone_dir='/srv/play\"books' "
            "url='https://git.example/infra/playbooks.git' branch='main' "
            "commit='4b825dc642cb6eb9a060e54bf8d69288fbee4904' local_changes=yes inventory='hosts_roles.yml' "
            "roles=['web', 'd,b'] limit=['web01.infra.lan', 'caf\\udce9\\n'] "
            "extra=['-e', '***', '--check', '--extra-vars=***']");
  r.ended = true;
  r.status = 143;
  r.signal = "SIGTERM";
  r.duration = 1.5;
  message = syslog_message(r);
  EXPECT_NE(message.find("'--extra-vars=***'] status=143 signal=SIGTERM duration=1.500s"), std::string::npos)
      << message;
  EXPECT_EQ(message.find("hunter2"), std::string::npos);
}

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
  const std::string text = slurp(file());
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
  const std::vector<RunRecord> runs = runs_of(slurp(file()));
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
                        file().string() + ": it is writable by others (owner uid " + std::to_string(::geteuid()) +
                        ", mode 0666)\n");
  EXPECT_EQ(slurp(file()), "old\n");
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
  const std::vector<RunRecord> runs = runs_of(slurp(file()));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].ended);
  EXPECT_EQ(runs[0].status, 128 + SIGTERM);
  EXPECT_EQ(runs[0].signal, "SIGTERM");
  EXPECT_EQ(runs[0].limit, sample_run().limit);
}

}  // namespace
