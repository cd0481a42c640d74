/*
 * Drives the text forms of a run from sample_run() records whose fields each test changes. A
 * record is written as a start or end line and read back, then lines are joined into runs and
 * rendered as the history table, the system log message, the closing line about failed hosts and
 * the short mode and result texts. Expected strings are mostly spelled out in full, so a change of
 * wording, column width, field order or escaping shows up here. Stored lines are also edited by
 * hand to stand for older, newer or malformed ones, which ties those edits to the order
 * record_line() writes its fields in.
 */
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
  // The last limit of the sample ends in a newline, so this holds because the newline is written
  // as an escape inside the string.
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
  // A signal handler completes the head with the outcome fields, so the head has to be an exact
  // prefix of what record_line() writes for the same run.
  EXPECT_EQ(end_text.substr(0, end_line_head(end).size()), end_line_head(end));
  // The duration is rounded to milliseconds, 12.3456 to 12.346, and the unset host list is written
  // as null rather than left out.
  EXPECT_NE(end_text.find(",\"status\":130,\"signal\":\"SIGINT\",\"failed_hosts\":null,\"duration\":12.346}"),
            std::string::npos)
      << end_text;
  back = parse_record_line(end_text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ended);
  EXPECT_EQ(back->status, 130);
  EXPECT_EQ(back->signal, "SIGINT");
  EXPECT_FALSE(back->failed_hosts);

  // The failed hosts: a list (empty after a clean run), null where not known, absent from older lines.
  for (const std::optional<std::vector<std::string>>& failed :
       {std::optional<std::vector<std::string>>(), std::optional<std::vector<std::string>>(std::vector<std::string>()),
        std::optional<std::vector<std::string>>({"db01", "web\xe9"})}) {
    end.failed_hosts = failed;
    back = parse_record_line(record_line(end));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->failed_hosts, failed);
  }
  // `end` still holds the loop's last host list. Erasing from the comma before the field up to the
  // comma before "duration" leaves valid JSON that merely lacks the field.
  std::string older = record_line(end);
  older.erase(older.find(",\"failed_hosts\""), older.find(",\"duration\"") - older.find(",\"failed_hosts\""));
  back = parse_record_line(older);
  ASSERT_TRUE(back) << older;
  EXPECT_FALSE(back->failed_hosts);
  std::string wrong = record_line(end);
  wrong.replace(wrong.find("[\"db01\""), 6, "[1");
  EXPECT_FALSE(parse_record_line(wrong)) << wrong;

  // The skipped roles: a list, empty and absent from older lines; a field a newer launcher adds is passed over.
  start.skipped_roles = {"cache", "caf\xe9"};
  back = parse_record_line(record_line(start));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->skipped_roles, start.skipped_roles);
  std::string unskipped = record_line(start);
  const std::size_t field = unskipped.find(",\"skipped_roles\"");
  unskipped.erase(field, unskipped.find(",\"limit\"") - field);
  // Inserted before the closing brace, so the unknown field, itself an object, becomes the last
  // one.
  unskipped.insert(unskipped.size() - 1, ",\"newer\":{\"x\":1}");
  back = parse_record_line(unskipped);
  ASSERT_TRUE(back) << unskipped;
  EXPECT_EQ(back->skipped_roles, std::vector<std::string>{});
  std::string bad_skip = record_line(start);
  // The eight characters `["cache"` become `[2`, which is still valid JSON, so the line is refused
  // for holding a number in a list of strings.
  bad_skip.replace(bad_skip.find("[\"cache\""), 8, "[2");
  EXPECT_FALSE(parse_record_line(bad_skip)) << bad_skip;

  // Valid JSON is not enough: an object with a known event but no other fields is refused, and so
  // is one with an unknown event.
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
  b.extra = {};
  b.skipped_roles = {"db", "\x1b"};
  RunRecord a_end = a;
  a_end.ended = true;
  a_end.status = 2;
  a_end.duration = 75;
  // The end line of the first run comes after the start of the second. The runs must still come
  // out in starting order, a before b, with a taken from its end line.
  const std::string text = record_line(a) + "\n" + record_line(b) + "\ngarbage\n" + record_line(a_end) + "\n";
  const std::vector<RunRecord> runs = runs_of(text);
  ASSERT_EQ(runs.size(), 2u);
  // The callback calls every process alive, yet a shows "status 2" because it has ended; b alone
  // becomes "running".
  const std::string table = history_table(runs, [](const RunRecord&) { return true; });
  EXPECT_EQ(runs[0].run, a.run);
  EXPECT_TRUE(runs[0].ended);
  EXPECT_FALSE(runs[1].ended);
  // Widths are measured on the escaped text, so the escape byte in b's user counts as four
  // characters. The id is cut to 8 characters and the commit to 10, empty roles show as "(all)",
  // and 75 seconds read as 1m15s. The mode "check" of a comes from --check among its arguments.
  EXPECT_EQ(table,
            "ID        START             USER          COMMIT      INVENTORY        ROLES               LIMIT                 "
            "       ARGUMENTS                        MODE   RESULT    DURATION\n"
            "01234567  2027-01-01 22:50  ops           4b825dc642  hosts_roles.yml  web,d,b             "
            "web01.infra.lan,caf\\udce9\\n  -e *** --check --extra-vars=***  check  status 2  1m15s\n"
            "ffffffff  2027-01-01 22:50  \\x1b[31mevil  4b825dc642  hosts_roles.yml  (all) skip:db,\\x1b  all          "
            "                -                                -      running   -\n");
  // Without a callback no process can be called alive, so b's missing end line is reported as
  // such.
  EXPECT_NE(history_table(runs).find("no end"), std::string::npos);
  EXPECT_EQ(last_runs_as_stored(text, 1), record_line(b) + "\n");
  // A count above the number of runs gives them all. The garbage line is dropped, and b's line
  // stays between the two of a.
  EXPECT_EQ(last_runs_as_stored(text, 5), record_line(a) + "\n" + record_line(b) + "\n" + record_line(a_end) + "\n");
}

TEST(RunRecord, SystemLogLineHidesExtraVarsValues) {
  RunRecord r = sample_run();
  std::string message = syslog_message(r);
  // Both spellings are masked: the argument after -e, and the part after the equals sign of
  // --extra-vars=. Unlike the table, the quoted list keeps the role 'd,b' apart from two roles.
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
  // The first pair is spelled out to give the list its element type, which the bare braces after
  // it cannot do.
  for (const auto& [escape, bytes] : {std::pair<std::string, std::string>{"\\u0085", "\xc2\x85"},
                                      {"\\u2028", "\xe2\x80\xa8"}, {"\\u009b", "\xc2\x9b"}})
    raw.replace(raw.find(escape), escape.size(), bytes);
  const std::string shown = last_runs_as_stored(raw + "\n", 1);
  EXPECT_EQ(shown, line + "\n");
}

TEST(RunRecord, TheClosingLineNamesTheFailedHosts) {
  std::vector<std::string> many;
  // Twelve names pass the limit of ten, so the line ends its list with "and 2 more".
  for (int i = 1; i <= 12; ++i) many.push_back("h" + std::to_string(i));
  const std::string again = "playbook-launcher --again --failed";
  struct Case {
    std::vector<std::string> hosts;
    std::optional<std::size_t> of;
    std::string line;
  };
  // The noun follows the total where it is known, the verb and pronoun the number that failed: "1
  // of 5 hosts failed or was unreachable", but "1 host" without a total.
  const Case k_cases[] = {
      {{"db01", "web02"}, 13, "2 of 13 hosts failed or were unreachable: db01, web02; to run them again: " + again},
      {{"db01", "web02"}, std::nullopt, "2 hosts failed or were unreachable: db01, web02; to run them again: " + again},
      {{"db01"}, 5, "1 of 5 hosts failed or was unreachable: db01; to run it again: " + again},
      {{"db01"}, std::nullopt, "1 host failed or was unreachable: db01; to run it again: " + again},
      {{"\x1b[2Jx", "caf\xe9"}, 2,
       "2 of 2 hosts failed or were unreachable: \\x1b[2Jx, caf\\udce9; to run them again: " + again},
      {many, 40,
       "12 of 40 hosts failed or were unreachable: h1, h2, h3, h4, h5, h6, h7, h8, h9, h10 and 2 more; to run them "
       "again: " + again},
  };
  for (const Case& c : k_cases) EXPECT_EQ(failed_hosts_line(c.hosts, c.of), c.line);
  EXPECT_EQ(failed_hosts_line({"db01"}, 3, /*check_first=*/true),
            "1 of 3 hosts failed or was unreachable: db01; to run it again: playbook-launcher --again --failed "
            "--check-first");
}

// The two runs of --check-first: the mode and the check's id on both lines,
// absent from every other run's.
TEST(RunRecord, CheckFirstRunsKeepTheirModeAndTheCheck) {
  RunRecord plain = test_support::sample_run();
  // Replaces the sample's arguments, whose --check would make mode_text() answer "check" for a run
  // with no recorded mode.
  plain.extra = {"-v"};
  EXPECT_EQ(record_line(plain).find("\"mode\""), std::string::npos);
  RunRecord check = plain;
  check.mode = "check";
  RunRecord apply = plain;
  apply.run = "ffffffffffffffffffffffffffffffff";
  apply.mode = "apply";
  apply.check = check.run;
  // Makes the loop cover a start line, the check's, and an end line, the apply's.
  apply.ended = true;
  for (const RunRecord& r : {check, apply}) {
    const std::optional<RunRecord> back = parse_record_line(record_line(r));
    ASSERT_TRUE(back) << record_line(r);
    EXPECT_EQ(std::pair(back->mode, back->check), std::pair(r.mode, r.check));
    EXPECT_EQ(mode_text(*back), r.mode);
  }
  // Mode and check id belong to the head, so an end line completed by a signal handler carries
  // them too.
  EXPECT_NE(end_line_head(apply).find(",\"mode\":\"apply\",\"check\":\"" + check.run + "\""), std::string::npos);
  EXPECT_EQ(mode_text(plain), "-");
  plain.extra = {"-C"};
  EXPECT_EQ(mode_text(plain), "check");
  EXPECT_NE(syslog_message(apply).find(" mode=apply check=" + check.run), std::string::npos);
  std::string wrong = record_line(check);
  // An empty check id is left out, so the mode ends the line. Replacing seven characters spares
  // the brace and gives `"mode":1}`, valid JSON with the wrong type.
  wrong.replace(wrong.find("\"check\"}"), 7, "1");
  EXPECT_FALSE(parse_record_line(wrong)) << wrong;
}

TEST(RunRecord, TheResultTellsRunsApart) {
  // Outcomes pile up on one record without being cleared, which shows their precedence: a signal
  // beats failed hosts, and those beat the status, still 4 when "2 hosts failed" is expected.
  RunRecord r = test_support::sample_run();
  EXPECT_EQ(result_text(r, true), "running");
  EXPECT_EQ(result_text(r, false), "no end");
  r.ended = true;
  EXPECT_EQ(result_text(r, false), "ok");
  r.status = 4;
  EXPECT_EQ(result_text(r, false), "status 4");
  r.failed_hosts = {"db01", "web02"};
  EXPECT_EQ(result_text(r, false), "2 hosts failed");
  r.failed_hosts = {"db01"};
  EXPECT_EQ(result_text(r, false), "1 host failed");
  r.signal = "SIGINT";
  EXPECT_EQ(result_text(r, false), "SIGINT");
}

}  // namespace
