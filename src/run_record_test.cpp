#include "run_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using test_support::sample_run;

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

TEST(RunRecord, InvisibleCharactersAreStoredAndShownAsEscapes) {
  RunRecord run = sample_run();
  // NEL and U+2028 end a line for some readers; CSI, bidi, zero-width and tag characters act on a terminal.
  run.limit = {"a\xc2\x85" "b", "c\xe2\x80\xa8" "d", "\xc2\x9b" "31m", "\xe2\x80\xae\xe2\x80\x8b", "t\xf3\xa0\x81\x81"};
  run.roles = {"caf\xc3\xa9", "\xe2\x9d\xa4\xef\xb8\x8f"};  // stay as they are
  const std::string line = record_line(run);
  EXPECT_NE(line.find(R"(["a\u0085b","c\u2028d","\u009b31m","\u202e\u200b","t\udb40\udc41"])"), std::string::npos)
      << line;
  EXPECT_NE(line.find("[\"caf\xc3\xa9\",\"\xe2\x9d\xa4\xef\xb8\x8f\"]"), std::string::npos) << line;
  const std::optional<RunRecord> back = parse_record_line(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->limit, run.limit);
  EXPECT_EQ(back->roles, run.roles);

  // A line stored raw by an earlier version is shown escaped, and reads as the same JSON.
  std::string raw = line;
  for (const auto& [escape, bytes] : {std::pair<std::string, std::string>{"\\u0085", "\xc2\x85"},
                                      {"\\u2028", "\xe2\x80\xa8"}, {"\\u009b", "\xc2\x9b"}})
    raw.replace(raw.find(escape), escape.size(), bytes);
  const std::string shown = last_runs_as_stored(raw + "\n", 1);
  EXPECT_EQ(shown, line + "\n");
}

}  // namespace
