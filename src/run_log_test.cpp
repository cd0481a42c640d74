/*
 * Checks which run an id selects and what is then printed or refused, and how the pager's command
 * is split. run_to_show() is tested on records in memory, print_log() on a record and run
 * directories written to a temporary directory. Refusals are compared word for word, since the
 * message is all the user gets.
 */
#include "run_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "pager.hpp"
#include "run_history.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::error_of;
using test_support::sample_run;

RunRecord run_with_id(const std::string& id, bool ended = true) {
  RunRecord r = sample_run();
  r.run = id;
  r.ended = ended;
  return r;
}

TEST(RunLog, TheRunIsTheNewestOrTheOneTheIdBeginsWith) {
  // The first two ids share "1a2" and part at the fourth digit, so "1a2c" finds one run and "1a2"
  // two.
  const std::vector<RunRecord> runs = {run_with_id("1a2b0000"), run_with_id("1a2c0000"), run_with_id("ff000000")};
  const fs::path file = "/state/runs.jsonl";
  EXPECT_EQ(run_to_show(runs, std::nullopt, file).run, "ff000000");
  EXPECT_EQ(run_to_show(runs, "1a2c", file).run, "1a2c0000");
  // A whole id is simply the longest beginning.
  EXPECT_EQ(run_to_show(runs, "1a2b0000", file).run, "1a2b0000");
  const struct {
    std::vector<RunRecord> runs;
    std::optional<std::string> id;
    const char* error;
  } k_refused[] = {
      {{}, std::nullopt, "--log: no run is recorded in /state/runs.jsonl"},
      {runs, "1a2", "--log: 2 recorded runs have an id beginning with '1a2': give more of it"},
      {runs, "abc", "--log: no run recorded in /state/runs.jsonl has an id beginning with 'abc'"},
  };
  for (const auto& c : k_refused) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of<Failure>([&] { run_to_show(c.runs, c.id, file); }), c.error);
  }
}

TEST(RunLog, PrintsTheKeptOutputOrSaysWhyThereIsNone) {
  const test_support::TempDir dir;
  const fs::path file = dir / "state/runs.jsonl";
  // One character repeated 32 times: the messages below then show it eight times, as "bbbbbbbb".
  const auto id = [](char c) { return std::string(32, c); };
  std::string text;
  const auto add = [&](RunRecord r) { text += record_line(r) + "\n"; };
  // One run for each outcome: output kept, output in the site's log, none recorded, directory
  // gone, and still going.
  RunRecord kept = run_with_id(id('a')), site = run_with_id(id('b')), none = run_with_id(id('c'));
  RunRecord pruned = run_with_id(id('d')), going = run_with_id(id('e'), /*ended=*/false);
  kept.output = (run_directory(file, kept.run) / k_output_file).string();
  pruned.output = (run_directory(file, pruned.run) / k_output_file).string();
  site.output = "/var/log/ansible.log";
  for (const RunRecord& r : {kept, site, none, pruned, going}) add(r);
  // The record and its directory get private modes, because the reader refuses a record that
  // others can write.
  dir.write("state/runs.jsonl", text, fs::perms(0600));
  fs::permissions(dir / "state", fs::perms(0700));
  // Only `kept` and `going` get a file. `pruned` names an output in its record, but its directory
  // is never made, which is how a pruned run looks.
  dir.write(fs::relative(*kept.output, dir.path()), "PLAY RECAP\nweb01 : ok=1\n");
  dir.write(fs::relative(run_directory(file, going.run) / k_output_file, dir.path()), "TASK [ping]\n");

  // The second run is asked for by its first 8 digits. It has no end line and no recorded output
  // path, and its file is printed all the same.
  for (const auto& [run, printed] : {std::pair{kept.run, "PLAY RECAP\nweb01 : ok=1\n"},
                                     std::pair{going.run.substr(0, 8), "TASK [ping]\n"}}) {
    testing::internal::CaptureStdout();
    const int status = print_log(file, run);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);
    EXPECT_EQ(status, 0);
  }
  const std::pair<std::string, std::string> k_refused[] = {
      {site.run, "the output of run bbbbbbbb went to the site's own log, /var/log/ansible.log"},
      {none.run, "no output is kept for run cccccccc"},
      {pruned.run, "the output of run dddddddd is no longer kept"},
  };
  // A refusal is a Failure thrown before anything is shown.
  for (const auto& [run, error] : k_refused) {
    SCOPED_TRACE(error);
    EXPECT_EQ(error_of<Failure>([&] { print_log(file, run); }), error);
  }
}

// Blanks and tabs separate words, and runs of them count once. Quotes mean nothing here: 'x;y'
// keeps its quote marks and reaches the program as they stand. An empty or blank value gives no
// words at all.
TEST(Pager, PagerIsSplitOnBlanks) {
  EXPECT_EQ(pager_command(""), std::vector<std::string>{});
  EXPECT_EQ(pager_command(" \t "), std::vector<std::string>{});
  EXPECT_EQ(pager_command("less"), std::vector<std::string>{"less"});
  EXPECT_EQ(pager_command("  less  -R\t-S "), (std::vector<std::string>{"less", "-R", "-S"}));
  EXPECT_EQ(pager_command("sh -c 'x;y'"), (std::vector<std::string>{"sh", "-c", "'x;y'"}));
}

}  // namespace
