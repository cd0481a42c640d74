#include "console.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RenderList, FormsAndEscapes) {
  struct Case {
    std::vector<std::string> items;
    const char* want;
    const char* why;
  };
  const Case k_cases[] = {
      {{}, "[]", "empty list is the two brackets"},
      {{"all"}, "['all']", "one item"},
      {{"web", "db"}, "['web', 'db']", "comma and one space between items"},
      {{""}, "['']", "an empty item stays visible"},
      {{"a,b"}, "['a,b']", "commas inside an item are kept"},
      {{"it's"}, "['it\\'s']", "single quote escaped"},
      {{"a\\b"}, "['a\\\\b']", "backslash escaped"},
      {{"a\nb\tc\rd"}, "['a\\nb\\tc\\rd']", "common controls by name"},
      {{std::string("a\x01z", 3), "\x7f"}, "['a\\x01z', '\\x7f']", "other controls as hex"},
      {{"r\xc3\xb4le"}, "['r\xc3\xb4le']", "UTF-8 passes unchanged"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(render_list(c.items), c.want);
  }
}

TEST(OneLine, FoldsWhiteSpaceAndEscapesControls) {
  struct Case {
    std::string text;
    const char* want;
    const char* why;
  };
  const Case k_cases[] = {
      {"plain message", "plain message", "unchanged"},
      {"1 error occurred:\n\t* permission denied\n\n", "1 error occurred: * permission denied",
       "Vault's multi-error shape folds into one line"},
      {"  lead and trail \r\n", "lead and trail", "outer white space dropped"},
      {"red \x1b[31malert\x1b[0m", "red \\x1b[31malert\\x1b[0m", "escape sequences are shown, not sent"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f", "other C0 controls and DEL"},
      {"csi \xc2\x9b" "2J", "csi \\x9b2J", "a C1 control in UTF-8"},
      {"caf\xc3\xa9 \xc2\xa0nbsp", "caf\xc3\xa9 \xc2\xa0nbsp", "other UTF-8 passes"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(one_line(c.text), c.want);
  }
}

TEST(WipeSecret, LeavesEmptyString) {
  std::string s = "hunter2";
  wipe_secret(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
