/*
 * Checks how a site's YAML limit table becomes the rows the operator can pick from, and how a bad
 * table is refused. A generated ten-row table is the common input: it is parsed as it stands,
 * spoiled one row at a time, then written to a temporary directory to be found as a file. The
 * parsing tests pass text directly with a made-up file name that reappears in the messages, so
 * they need no file.
 */
#include "limit_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "errors.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::error_of;

// Ten rows "host1".."host10" with the given text in place of row `at`'s.
std::string table_with(int at, const std::string& row) {
  std::string text;
  // Rows count from 1, so an `at` of 0 matches none and gives the ten plain rows. A replacement
  // must bring its own line end, or the next row would run into it.
  for (int i = 1; i <= 10; ++i)
    text += i == at ? row : "- label: Host " + std::to_string(i) + "\n  pattern: host" + std::to_string(i) + "\n";
  return text;
}

TEST(LimitTable, TwelveRowsWithTheSitesInTheMiddle) {
  const std::vector<LimitRow> site = parse_limit_table(table_with(0, ""), "t.yml");
  // Fatal on a wrong size, because the lines below index into the rows.
  ASSERT_EQ(site.size(), 10u);
  EXPECT_EQ(site[2].pattern, "host3");
  EXPECT_EQ(site[2].label, "Host 3");
  const std::vector<LimitRow> rows = limit_table(site);
  // The ten site rows plus one fixed row at each end: "all" at index 0, the sites at 1 to 10, the
  // custom row at 11.
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front().pattern, "all");
  EXPECT_EQ(rows.front().label, "All hosts");
  EXPECT_EQ(rows[1].pattern, "host1");
  EXPECT_EQ(rows.back().pattern, k_custom_row);
  EXPECT_EQ(limit_table(built_in_site_rows())[1].pattern, "web01.infra.lan") << "without a file, today's rows";
}

TEST(LimitTable, WhatIsNotTheShapeIsRefusedNamingTheEntry) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The doubled backslashes leave the escapes to the YAML parser: `\e` and `\x9b` become control
  // characters only once parsed, so a look at the raw text would not find them. Entries are
  // numbered from 1 in the messages.
  const Case k_cases[] = {
      {"", "t.yml: it is not a list of ten entries, each with a label and a pattern"},
      {"label: a\npattern: b\n", "t.yml: it is not a list of ten entries, each with a label and a pattern"},
      {"- label: a\n  pattern: b\n", "t.yml: it has 1 entries, not ten: a list of ten entries, each with a label and "
                                     "a pattern"},
      {table_with(0, "") + "- label: x\n  pattern: y\n", "t.yml: it has more than ten entries"},
      {table_with(4, "- label: web\n  pattern: web01,web02\n"),
       "t.yml: entry 4: its pattern 'web01,web02' holds a comma or blank: one host pattern a row"},
      {table_with(4, "- label: web\n  pattern: 'web 01'\n"),
       "t.yml: entry 4: its pattern 'web 01' holds a comma or blank: one host pattern a row"},
      {table_with(2, "- label: web\n"), "t.yml: entry 2 has no pattern"},
      {table_with(2, "- pattern: web\n"), "t.yml: entry 2 has no label"},
      {table_with(2, "- label: a\n  pattern: b\n  group: c\n"), "t.yml: entry 2 has a key other than label and "
                                                                 "pattern: 'group'"},
      {table_with(2, "- label: a\n  label: c\n  pattern: b\n"), "t.yml: entry 2 gives its label twice"},
      {table_with(2, "- label: [a]\n  pattern: b\n"), "t.yml: entry 2: its label is not text"},
      {table_with(2, "- label: \"\"\n  pattern: b\n"), "t.yml: entry 2: its label is empty"},
      {table_with(2, "- label: \"a\\e[2J\"\n  pattern: b\n"), "t.yml: entry 2: its label holds a control character"},
      {table_with(2, "- label: \"a\\x9bb\"\n  pattern: b\n"), "t.yml: entry 2: its label holds a control character"},
      {table_with(2, "- web01\n"), "t.yml: entry 2 is not a mapping with a label and a pattern"},
      {table_with(0, "") + "---\n- a\n", "t.yml: it holds more than one document"},
      {"\"unterminated\n", "t.yml: found unexpected end of stream at line 2"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.text);
    // The whole message is compared, so a change of wording in the parser has to be made here too.
    EXPECT_EQ(error_of<Failure>([&] { parse_limit_table(c.text, "t.yml"); }), c.error);
  }
}

TEST(LimitTable, TheWorkingCopysFileOrTheBuiltInRows) {
  const test_support::TempDir dir;
  EXPECT_EQ(site_limit_rows(dir.path()).front().pattern, "web01.infra.lan");
  dir.write("limit_table.yml", table_with(0, ""));
  EXPECT_EQ(site_limit_rows(dir.path()).front().pattern, "host1");
  // The name must be free, since create_symlink fails on an existing path.
  fs::remove(dir / "limit_table.yml");
  // The link's target is a well-formed table, so only its place can be the reason for the refusal.
  dir.write("../outside-limit-table.yml", table_with(0, ""));
  fs::create_symlink("../outside-limit-table.yml", dir / "limit_table.yml");
  EXPECT_EQ(error_of<Failure>([&] { site_limit_rows(dir.path()); }),
            (dir / "limit_table.yml").string() + " leads outside the working copy: the site's limit table must be in it");
  // It lies beside the temporary directory, not in it, so it is removed separately.
  fs::remove(dir.path().parent_path() / "outside-limit-table.yml");
}

}  // namespace
