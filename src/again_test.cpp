/*
 * Exercises with_last_run() and moved_commit_warning() on records derived from
 * test_support::sample_run(). The tests of with_last_run() write a record line to runs.jsonl in a
 * temporary folder, point the settings at it and pass arguments with --again set. Standard error
 * is captured around the table-driven calls, because the note of what is repeated appears there.
 * The commit test works on values in memory and needs no folder.
 */
#include "again.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "run_history.hpp"
#include "run_record.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace {

// --again over a record written into a temporary folder: what it repeats, and
// each refusal with its line and status 2.
TEST(Again, RepeatsTheLastRunOfItsWorkingCopyOrRefusesWithStatusTwo) {
  const test_support::TempDir dir;
  // No directory is made at this path; its text goes into both the settings and the record's
  // clone_dir, which have to agree for the run to be found.
  const std::string copy = (dir.path() / "copy").string();
  struct Case {
    const char* why;
    bool run_history;
    std::optional<RunRecord> recorded;  // nothing: no record file at all
    const char* refusal;                // "": repeated
    bool failed = false;                // --again --failed
  };
  // Differs from the sample only in its working copy, so the refusal shows that a record of
  // another copy is not picked up.
  RunRecord other_copy = test_support::sample_run();
  other_copy.clone_dir = "/elsewhere";
  RunRecord ours = test_support::sample_run();
  ours.clone_dir = copy;
  RunRecord odd_inventory = ours;
  odd_inventory.inventory = "../secrets.yml";
  RunRecord no_host = ours;
  // The list is not empty, yet its entries hold only a blank and a comma. This takes the case past
  // a plain test for emptiness.
  no_host.limit = {" ", ","};
  RunRecord refused_extra = ours;
  refused_extra.extra = {"--vault-password-file", "/tmp/pw"};
  const std::string file = (dir.path() / "runs.jsonl").string();
  const std::string none = "--again: no run on " + copy + " is recorded in " + file;
  RunRecord failed = ours;  // its retry file is kept
  failed.run = "ffffffffffffffffffffffffffffffff";
  failed.ended = true;
  failed.status = 4;
  failed.failed_hosts = {"db01", "web02"};
  // Built from the same run_directory() and k_retry_file as the code under test, so the test does
  // not spell out the folder layout a second time.
  const std::string retry = (run_directory(file, failed.run) / k_retry_file).string();
  // write() is given a path relative to the temporary folder, hence the conversion.
  // with_last_run() only looks whether the file exists; the host names in it are not compared.
  dir.write(std::filesystem::path(retry).lexically_relative(dir.path()), "db01\nweb02\n");
  // Copied from the run whose retry file exists and whose failed hosts are listed, so the missing
  // end is the only thing left to refuse. The variants below likewise change one field each.
  RunRecord running = failed;
  running.ended = false;
  RunRecord interrupted = failed;
  interrupted.signal = "SIGINT";
  RunRecord not_known = failed;
  not_known.failed_hosts.reset();
  RunRecord clean = failed;
  // emplace() leaves a list that is present and empty, while reset() above leaves no list. The two
  // get different refusals: "no failed or unreachable host" against "kept no retry file of its
  // own".
  clean.failed_hosts.emplace();
  RunRecord gone = failed;
  // No retry file is written for this run id, while the failed hosts stay listed, so the checks
  // get as far as the file itself.
  gone.run = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  // These strings have to stay alive as long as the table, which keeps bare pointers from c_str().
  const std::string last = "--again --failed: the last run on " + copy;
  const std::string running_refusal = last + " has no end in the record: its failed hosts are not known";
  const std::string interrupted_refusal = last + " was ended by SIGINT: its failed hosts are not known";
  const std::string not_known_refusal = last + " kept no retry file of its own";
  const std::string clean_refusal = last + " had no failed or unreachable host";
  const std::string gone_refusal = last + ": its retry file " + (run_directory(file, gone.run) / k_retry_file).string() +
                                   " is gone";
  // Rows that leave out the last field run without --failed. A refusal may be just the beginning
  // of the message, as with the recorded arguments, where the parser's own words follow the colon.
  const Case k_cases[] = {
      {"the record's own run", true, ours, ""},
      {"without RUN_HISTORY=on", false, ours,
       "--again repeats a recorded run, and runs are recorded only with RUN_HISTORY=on"},
      {"no record at all", true, std::nullopt, none.c_str()},
      {"runs of another working copy only", true, other_copy, none.c_str()},
      {"an inventory the launcher does not offer", true, odd_inventory,
       "--again: the recorded inventory '../secrets.yml' is not one the launcher offers"},
      {"a limit that names no host", true, no_host, "--again: the recorded host limit names no host"},
      {"arguments the command line refuses", true, refused_extra,
       "--again: the recorded arguments are refused: "},
      {"--failed: the hosts of the kept retry file", true, failed, "", true},
      {"--failed after a run still going or killed", true, running, running_refusal.c_str(), true},
      {"--failed after an interrupted run", true, interrupted, interrupted_refusal.c_str(), true},
      {"--failed after a run that kept no retry file", true, not_known, not_known_refusal.c_str(), true},
      {"--failed after a clean run", true, clean, clean_refusal.c_str(), true},
      {"--failed with the run's directory gone", true, gone, gone_refusal.c_str(), true},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    // Removes the record of the row before, so that the row without one finds no file. Removing a
    // file that is not there is no error.
    std::filesystem::remove(file);
    if (c.recorded) dir.write("runs.jsonl", record_line(*c.recorded) + "\n");
    Settings settings;
    settings.RUN_HISTORY = c.run_history;
    settings.run_record = file;
    settings.CLONE_DIR = settings.working_copy = copy;
    Arguments given;
    given.again = true;
    given.failed = c.failed;
    testing::internal::CaptureStderr();
    try {
      const Arguments repeated = with_last_run(settings, given);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_STREQ(c.refusal, "") << "repeated instead";
      EXPECT_EQ(repeated.choices.inventory, ours.inventory);
      EXPECT_EQ(repeated.choices.roles, ours.roles);
      EXPECT_EQ(repeated.choices.limit, c.failed ? std::vector<std::string>{"@" + retry} : ours.limit);
      EXPECT_EQ(repeated.extra, ours.extra);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The digits in brackets are the sample's commit cut to ten, as the note cuts it.
      EXPECT_EQ(said.rfind("playbook-launcher: repeating the run of " + ours.start + " (4b825dc642): ", 0), 0u)
          << said;
    } catch (const Refusal& e) {
      // Ends the capture on this path too. GoogleTest allows one capture of standard error at a
      // time, and the next row starts its own.
      testing::internal::GetCapturedStderr();
      // Needed beside the prefix test below: an empty prefix matches any text, so a row that
      // should have been repeated would otherwise pass when refused.
      EXPECT_NE(std::string(c.refusal), "") << "refused: " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
      EXPECT_EQ(e.status(), 2);
    }
  }
}

TEST(Again, SaysWhenTheCommitMovedSinceTheRecordedRun) {
  RunRecord recorded = test_support::sample_run();
  // The 45 seconds are there to be dropped: the first 16 characters end after "10:12".
  recorded.start = "2027-01-03T10:12:45Z";
  recorded.commit = "5f222621d0c4b4d1b6a4e8e8f0a1b2c3d4e5f607";
  Revision now;
  now.short_id = "8906325";
  const std::string head = "the recorded run of 2027-01-03 10:12 UTC was at 5f22262; this run is at 8906325";
  EXPECT_EQ(moved_commit_warning(recorded, now, 3), head + ", 3 commits later");
  EXPECT_EQ(moved_commit_warning(recorded, now, 1), head + ", 1 commit later");
  EXPECT_EQ(moved_commit_warning(recorded, now, std::nullopt), head + ", which does not descend from it");
  now.short_id = "890632512";  // Git abbreviates further where seven digits are ambiguous
  // The recorded commit grows with the present id: nine digits here, "5f222621d", where the cases
  // above show seven.
  EXPECT_EQ(moved_commit_warning(recorded, now, 3),
            "the recorded run of 2027-01-03 10:12 UTC was at 5f222621d; this run is at 890632512, 3 commits later");
}

// The recorded skipped roles go with the recorded roles.
TEST(Again, RepeatsTheSkippedRolesWithTheRecordedRoles) {
  const test_support::TempDir dir;
  Settings settings;
  settings.RUN_HISTORY = true;
  settings.run_record = dir.path() / "runs.jsonl";
  settings.CLONE_DIR = settings.working_copy = dir.path() / "copy";
  RunRecord last = test_support::sample_run();
  last.clone_dir = settings.working_copy.string();
  last.skipped_roles = {"cache", "queue"};
  using List = std::vector<std::string>;
  struct Case {
    const char* why;
    std::optional<List> roles;  // --role or --no-roles
    List skipped;               // --skip-role
    List want_roles, want_skipped;
  };
  // Unset roles mean that no option was given, an empty list that --no-roles was. Only the first
  // row takes the recorded skipped roles; in the second, the given one replaces them and is not
  // added to them.
  const Case k_cases[] = {
      {"neither given: both repeated", std::nullopt, {}, last.roles, last.skipped_roles},
      {"--skip-role given: the recorded roles with it", std::nullopt, {"db"}, last.roles, {"db"}},
      {"--role given: a new choice, nothing skipped", List{"web"}, {}, {"web"}, {}},
      {"--no-roles given: every role, nothing skipped", List{}, {}, {}, {}},
  };
  dir.write("runs.jsonl", record_line(last) + "\n");
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    Arguments given;
    given.again = true;
    given.choices.roles = c.roles;
    given.skipped_roles = c.skipped;
    testing::internal::CaptureStderr();
    const Arguments repeated = with_last_run(settings, given);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(repeated.choices.roles, c.want_roles);
    EXPECT_EQ(repeated.skipped_roles, c.want_skipped);
    // Checked both ways: the note names skipped roles when some are left and is silent about them
    // otherwise.
    EXPECT_EQ(said.find("skipped roles") != std::string::npos, !c.want_skipped.empty()) << said;
  }
  // "cache" alone was accepted above; it is the repetition that the parser refuses, and its
  // message ends the expected text.
  last.skipped_roles = {"cache", "cache"};
  dir.write("runs.jsonl", record_line(last) + "\n");
  Arguments given;
  given.again = true;
  EXPECT_EQ(test_support::error_of<Refusal>([&] { with_last_run(settings, given); }),
            "--again: the recorded skipped roles are refused: --skip-role 'cache' is given twice");
}

}  // namespace
