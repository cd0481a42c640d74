/*
 * Tests the question's wording, the accepted answers, the comparison of states and the order of
 * check, answer and apply. Most tests use states built by hand with state(), and Sequence stands
 * in for the playbook, the working copy and the operator while recording what was run and asked.
 * The last test uses real Git in a temporary directory, where stamps come from actual files.
 */
#include "check_first.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "test_support.hpp"

namespace {

using List = std::vector<std::string>;

TEST(CheckFirst, TheQuestionNamesTheCheckedHostsAndCommit) {
  EXPECT_EQ(apply_question(4, {"web01.infra.lan", "db"}, "main", "8906325"),
            "Apply to the 4 hosts of web01.infra.lan,db at main 8906325? [y/N] ");
  EXPECT_EQ(apply_question(1, {"web01"}, "main", "8906325"), "Apply to the 1 host of web01 at main 8906325? [y/N] ");
  EXPECT_EQ(apply_question(std::nullopt, {"all"}, "release/2", "abc1234"),
            "Apply to the hosts of all at release/2 abc1234? [y/N] ");
  // The escape sequence would clear the screen if it reached the terminal raw; it must show as
  // plain text.
  EXPECT_EQ(apply_question(2, {"web\x1b[2J"}, "main", "abc1234"),
            "Apply to the 2 hosts of web\\x1b[2J at main abc1234? [y/N] ");
}

TEST(CheckFirst, OnlyYesApplies) {
  // "yes\r" passes because a carriage return counts as white space; "ye" and "yess" fail because
  // the whole word is compared.
  for (const char* yes : {"y", "Y", "yes", "YES", "yEs", " y ", "yes\r"}) EXPECT_TRUE(is_yes(yes)) << yes;
  for (const char* no : {"", "n", "no", "ye", "yess", "y y", "oui", "1", "true", "\x1b"}) EXPECT_FALSE(is_yes(no)) << no;
}

WorkingCopyState state(std::string commit, List paths, List stamps) {
  WorkingCopyState s;
  // Taken before `commit` is moved from on the next line; the other order would cut a moved-from
  // string.
  s.short_id = commit.substr(0, 7);
  s.commit = std::move(commit);
  s.changes.paths = std::move(paths);
  s.stamps = std::move(stamps);
  return s;
}

TEST(CheckFirst, AChangeOfHeadOrOfALocalChangeIsNamed) {
  // Each case below alters one thing against this state: the commit, the stamp, a path gone, a
  // path added. In the last, main.yml keeps "s1", so only all.yml is named.
  const WorkingCopyState before = state("5f22262aaaa", {"roles/web/tasks/main.yml"}, {"s1"});
  EXPECT_EQ(state_change(before, before), std::nullopt);
  EXPECT_EQ(state_change(before, state("8906325bbbb", {"roles/web/tasks/main.yml"}, {"s1"})),
            "HEAD moved from 5f22262 to 8906325");
  EXPECT_EQ(state_change(before, state("5f22262aaaa", {"roles/web/tasks/main.yml"}, {"s2"})),
            "changed since the check: ['roles/web/tasks/main.yml']");
  EXPECT_EQ(state_change(before, state("5f22262aaaa", {}, {})), "changed since the check: ['roles/web/tasks/main.yml']");
  EXPECT_EQ(state_change(before, state("5f22262aaaa", {"roles/web/tasks/main.yml", "all.yml"}, {"s1", "s3"})),
            "changed since the check: ['all.yml']");
}

// The sequence, with the playbook, the working copy and the operator faked.
struct Sequence {
  std::vector<std::pair<List, bool>> plays;
  // One status per expected run, in order; a test that expects both runs needs two entries.
  std::vector<int> statuses = {0, 0};
  std::optional<std::string> answer = "y";
  WorkingCopyState before = state("5f22262aaaa", {}, {});
  // A copy made at construction: a test that assigns `after` changes only what the second reading
  // returns.
  WorkingCopyState after = before;
  int states = 0;
  std::string asked;

  int run(const List& extra) {
    return check_then_apply(
        extra, {.play =
                    [this](const List& e, bool check) {
                      // Recorded first, so that size() - 1 is the index of this run: 0 for the
                      // check, 1 for the apply.
                      plays.emplace_back(e, check);
                      return statuses[plays.size() - 1];
                    },
                .state = [this] { return states++ == 0 ? before : after; },
                .question = [](const WorkingCopyState& s) { return "at " + s.short_id + "?"; },
                .ask =
                    [this](const std::string& q) {
                      asked = q;
                      return answer;
                    }});
  }
};

TEST(CheckFirst, TheApplyFollowsOnlyAPassedCheckAndAYes) {
  Sequence yes;
  EXPECT_EQ(yes.run({"-v"}), 0);
  // The check gets the extra arguments plus the check options, the apply the extra arguments
  // alone.
  EXPECT_EQ(yes.plays, (std::vector<std::pair<List, bool>>{{{"-v", "--check", "--diff"}, true}, {{"-v"}, false}}));
  EXPECT_EQ(yes.asked, "at 5f22262?");

  // A typed no, end of input and a bare Enter all count as refusals.
  for (const std::optional<std::string>& answer : {std::optional<std::string>("n"), std::optional<std::string>(),
                                                   std::optional<std::string>("")}) {
    Sequence no;
    no.answer = answer;
    EXPECT_THROW(no.run({}), QuietExit);
    EXPECT_EQ(no.plays.size(), 1u);
  }

  // 130 and 143 are 128 + SIGINT (2) and 128 + SIGTERM (15); each status must come back unaltered.
  for (const int status : {2, 4, 130, 143}) {
    Sequence failed;
    failed.statuses = {status};
    EXPECT_EQ(failed.run({}), status);
    EXPECT_EQ(failed.plays.size(), 1u);
    EXPECT_EQ(failed.asked, "") << "nobody is asked after a failed check";
  }

  Sequence changed;
  // The check passes and the answer is yes here, so only the second reading of the state stops the
  // apply.
  changed.after = state("5f22262aaaa", {"all.yml"}, {"s"});
  EXPECT_EQ(test_support::error_of<Failure>([&] { changed.run({}); }),
            "the working copy changed after the check (changed since the check: ['all.yml']): nothing applied");
  EXPECT_EQ(changed.plays.size(), 1u);
}

// A real working copy: a file changed again after the check is seen, though
// the set of changed paths stays the same.
TEST(CheckFirst, TheStateOfARealWorkingCopy) {
  const test_support::TempDir dir;
  dir.write("all.yml", "- hosts: all\n");
  dir.write("roles/web/tasks/main.yml", "[]\n");
  // The identity is given on the command line, so the commits need none in the user's Git
  // configuration.
  const std::string git = "git -C '" + dir.path().string() + "' -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -qm one").c_str()), 0);
  Settings settings;
  settings.CLONE_DIR = settings.working_copy = dir.path();
  const Programs programs;

  const WorkingCopyState clean = working_copy_state(settings, settings.working_copy, programs);
  EXPECT_EQ(clean.commit.size(), 40u);
  EXPECT_TRUE(clean.changes.paths.empty());
  EXPECT_EQ(state_change(clean, working_copy_state(settings, settings.working_copy, programs)), std::nullopt);

  dir.write("roles/web/tasks/main.yml", "- debug: {}\n");
  dir.write("roles/db/tasks/main.yml", "[]\n");  // an untracked role
  dir.write("docs/notes.txt", "x\n");            // an untracked directory at the top counts too
  const WorkingCopyState dirty = working_copy_state(settings, settings.working_copy, programs);
  // Git names the topmost directory that is wholly untracked. roles/ holds a tracked file, so the
  // new role is reported as roles/db/, while docs/ is reported whole.
  EXPECT_EQ(dirty.changes.paths, (List{"roles/web/tasks/main.yml", "docs/", "roles/db/"}));
  EXPECT_EQ(state_change(dirty, working_copy_state(settings, settings.working_copy, programs)), std::nullopt);

  // Git lists the file as modified before and after this write; only the stamp tells them apart,
  // with the size going from 12 to 22 bytes.
  dir.write("roles/web/tasks/main.yml", "- debug: {msg: again}\n");
  EXPECT_EQ(state_change(dirty, working_copy_state(settings, settings.working_copy, programs)),
            "changed since the check: ['roles/web/tasks/main.yml']");
  const WorkingCopyState edited = working_copy_state(settings, settings.working_copy, programs);
  // Rewriting an existing file does not touch the directories above it, so this is seen only
  // because stamp_at() stamps the entries below roles/db/.
  dir.write("roles/db/tasks/main.yml", "- debug: {}\n");  // deep in an untracked directory
  EXPECT_EQ(state_change(edited, working_copy_state(settings, settings.working_copy, programs)), "changed since the check: ['roles/db/']");

  ASSERT_EQ(std::system((git + "add -A && " + git + "commit -qm two").c_str()), 0);
  // The commit also empties the list of local changes, yet HEAD is what gets reported. rfind()
  // with position 0 tests for a prefix, as the commit ids differ from run to run.
  EXPECT_EQ(state_change(edited, working_copy_state(settings, settings.working_copy, programs))->rfind("HEAD moved from ", 0), 0u);
}

}  // namespace
