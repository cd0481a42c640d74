/*
 * Tests the role listing on real directories, the role choice where no dialog can be answered, and
 * the handling of a typed host limit. Most tests walk a table of cases, with the case's reason in
 * SCOPED_TRACE so that a failure names it. Tests that touch the file system build their tree in a
 * TempDir. Expected messages are compared whole, so a change of wording in the code needs the same
 * change here.
 */
#include "choices.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console.hpp"
#include "errors.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// The stream is a temporary, so the file is written and closed when the statement ends. The parent
// directory must exist already; a failed open goes unnoticed.
void touch(const fs::path& p) { std::ofstream(p) << "x\n"; }

TEST(ChoicesTest, RoleNames) {
  struct Case {
    const char* why;
    // Gets the path of a roles directory that does not exist yet and builds what the case needs.
    // It is a plain function pointer, so the lambdas below cannot capture anything.
    void (*make)(const fs::path& roles);
    std::vector<std::string> want;
  };
  const Case k_cases[] = {
      {"no roles directory", [](const fs::path&) {}, {}},
      {"an empty directory", [](const fs::path& r) { fs::create_directory(r); }, {}},
      {"only files",
       [](const fs::path& r) {
         fs::create_directory(r);
         touch(r / "readme.md");
         touch(r / ".keep");
       },
       {}},
      {"directories only, files and dangling links ignored",
       [](const fs::path& r) {
         fs::create_directories(r / "web");
         touch(r / "notes.txt");
         // The target is never created, so following the link finds nothing; file_link below does
         // resolve, but to a regular file.
         fs::create_symlink(r / "missing", r / "dangling");
         fs::create_symlink(r / "notes.txt", r / "file_link");
       },
       {"web"}},
      {"a symlink to a directory counts, a dot-name too",
       [](const fs::path& r) {
         fs::create_directories(r / "real");
         // The target lies beside roles, not in it, and still counts: list_role_names() does not
         // look at containment, which list_roles_inside() adds.
         fs::create_directories(r.parent_path() / "elsewhere");
         fs::create_directory_symlink(r.parent_path() / "elsewhere", r / "linked");
         fs::create_directories(r / ".hidden");
       },
       {".hidden", "linked", "real"}},
      {"byte order: upper case before lower case, no locale collation",
       [](const fs::path& r) {
         // The first bytes in the wanted order are 0x31, 0x41, 0x5a, 0x5f, 0x61, 0x7a and 0xc3.
         // Compared as signed values, 0xc3 would be negative and come first.
         for (const char* n : {"zeta", "apache", "Zeta", "Apache", "_base", "10-net", "\xc3\xa9tc"})
           fs::create_directories(r / n);
       },
       {"10-net", "Apache", "Zeta", "_base", "apache", "zeta", "\xc3\xa9tc"}},
      {"a roles directory reached through a symlink",
       [](const fs::path& r) {
         fs::create_directories(r.parent_path() / "real_roles" / "db");
         fs::create_directory_symlink(r.parent_path() / "real_roles", r);
       },
       {"db"}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    // A new directory for each case, so nothing is left over from the one before.
    TempDir dir;
    c.make(dir.path() / "roles");
    EXPECT_EQ(list_role_names(dir.path() / "roles"), c.want);
  }
}

TEST(ChoicesTest, RolesThatIsNotADirectoryFails) {
  TempDir dir;
  touch(dir.path() / "roles");
  // A try block instead of EXPECT_THROW, because the message is checked as well.
  try {
    list_role_names(dir.path() / "roles");
    FAIL() << "no Failure";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "the roles directory " + (dir.path() / "roles").string() + " is not a directory");
  }
}

TEST(ChoicesTest, UnreadableRolesDirectoryFails) {
  TempDir dir;
  // A symlink loop defeats root too.
  fs::create_symlink("roles", dir.path() / "roles");
  // The link's relative target is resolved in its own directory, so it names itself. status() then
  // fails with an error other than not_found, which must throw and not give an empty list.
  const std::string loop = (dir.path() / "roles").string();
  try {
    list_role_names(dir.path() / "roles");
    // Unlike FAIL(), this does not return, so the permission check below still runs.
    ADD_FAILURE() << "a roles symlink loop was listed";
  } catch (const Failure& e) {
    // The part after the colon is the system's own text for the error and depends on the C
    // library.
    EXPECT_EQ(std::string(e.what()), "cannot read the roles directory " + loop + ": Too many levels of symbolic links");
  }
  if (geteuid() == 0) return;  // root can list any directory
  TempDir other;
  fs::create_directories(other.path() / "roles" / "web");
  fs::permissions(other.path() / "roles", fs::perms::none);
  // The status of the directory can still be read, since that takes rights on its parent only; it
  // is opening it for the listing that fails.
  EXPECT_THROW(list_role_names(other.path() / "roles"), Failure);
  // Reached even when the expectation above fails, as EXPECT_THROW goes on. Without its
  // permissions the directory could not be opened to remove what is in it.
  fs::permissions(other.path() / "roles", fs::perms::owner_all);
}

// No role directories: the run goes on with an empty list and no dialog.
TEST(ChoicesTest, SelectRolesWithoutRolesShowsNoDialog) {
  // A dialog that comes up by mistake fails at once instead of waiting for keys.
  test_support::ScopedEnv no_terminal("TERM", "dumb");
  TempDir dir;
  EXPECT_EQ(select_roles(dir.path()), std::vector<std::string>{});
  fs::create_directory(dir.path() / "roles");
  touch(dir.path() / "roles" / "main.yml");
  EXPECT_EQ(select_roles(dir.path()), std::vector<std::string>{});
  // With a role there is a dialog, which cannot come up on a "dumb" terminal.
  fs::create_directory(dir.path() / "roles" / "web");
  // The throw shows that run_dialog() was reached, so the empty results above came from the return
  // before it.
  EXPECT_THROW(select_roles(dir.path()), Failure);
  EXPECT_EQ(select_roles(dir.path(), {"web"}), std::vector<std::string>{}) << "a skipped role is not offered";
}

TEST(ChoicesTest, CustomHostsLine) {
  struct Case {
    const char* input;
    const char* want;
    const char* why;
  };
  const Case k_cases[] = {
      {"web01, web02\n", "web01, web02", "not split at the comma"},
      {"  spaced  \nnext\n", "  spaced  ", "not trimmed; one line only"},
      {"\n", "", "an empty line is an answer"},
      {"last line without end", "last line without end", "the end of input ends the line"},
      {"tab\there\r\n", "tab\there\r", "only the \"\\n\" goes"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    std::istringstream in(c.input);
    EXPECT_EQ(read_custom_hosts(in), c.want);
  }
  // No input at all, unlike the "\n" case above, which is a valid empty answer.
  std::istringstream empty("");
  try {
    read_custom_hosts(empty);
    FAIL() << "no Failure";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "end of input at the custom hosts prompt");
  }
}

TEST(ChoicesTest, LimitWithCustomHosts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(limit_with_custom_hosts({"web01.infra.lan", "custom"}, "a,b"), (V{"web01.infra.lan", "a,b"}));
  // The place of "custom" among the ticked values does not matter: the typed line still goes last.
  EXPECT_EQ(limit_with_custom_hosts({"custom", "debian12", "all"}, "x"), (V{"debian12", "all", "x"}));
  EXPECT_EQ(limit_with_custom_hosts({"custom"}, ""), (V{""}));
}

TEST(ChoicesTest, LimitThatNamesNoPattern) {
  struct Case {
    std::vector<std::string> limit;
    bool none;
    const char* why;
  };
  // `true` is the answer on which select_limit() refuses to go on. One item that names a pattern
  // is enough for `false`, whatever stands beside it.
  const Case k_cases[] = {
      {{""}, true, "an empty typed line"},
      {{","}, true, "a lone comma"},
      {{" , ,\t"}, true, "only commas and white space"},
      {{"", ""}, true, "several items, every one empty"},
      {{"web01"}, false, "one host"},
      {{",web01,"}, false, "a host between empty parts"},
      {{"all", ""}, false, "\"all,\" still names every host on purpose"},
      {{"db01.infra.lan", " "}, false, "a blank item beside a host"},
      {{" : [\xc2\xa0"}, true, "without a comma, colons, a lone bracket and Unicode blanks split to nothing"},
      {{"web01 db01"}, false, "without a comma, blanks separate patterns"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    // render_list() puts quotes around each item and writes a tab as \t, so blank items can be
    // seen in the failure text.
    EXPECT_EQ(limit_names_no_pattern(c.limit), c.none) << render_list(c.limit);
  }
}

}  // namespace
