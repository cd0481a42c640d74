/*
 * Fixes the exact output of the three escaping functions, with one table of inputs for each. The
 * tables overlap on purpose: the same control character or broken byte goes through each function,
 * while white space, quotes and backslashes show where the rules differ. Nothing is written to a
 * stream here.
 */
#include "console.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RenderList, FormsAndEscapes) {
  struct Case {
    std::vector<std::string> items;
    const char* want;
    const char* why;
  };
  // Literals such as "\x9b" "2J" are split because a hex escape takes in every hex digit that
  // follows, and the 2 would become part of it.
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
      {{"csi\xc2\x9b" "2J"}, "['csi\\x9b2J']", "a C1 control in UTF-8 as hex"},
      {{"gnp.\xe2\x80\xae" "exe"}, "['gnp.\\u202eexe']", "a bidirectional override"},
      {{"x\xff"}, "['x\\udcff']", "a byte that is not UTF-8"},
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
      {"csi \x9b" "2J", "csi \\udc9b2J", "a lone 8-bit C1 byte is not UTF-8: escaped"},
      {"a\xe2\x80\x8b" "b", "a\\u200bb", "a zero-width space"},
      {"caf\xc3\xa9 \xc2\xa0nbsp", "caf\xc3\xa9 \xc2\xa0nbsp", "other UTF-8 passes"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(one_line(c.text), c.want);
  }
}

// One line of a listing (a host name from the repository): only what could
// act on the terminal changes.
TEST(TerminalText, EscapesWhatActsOnTheTerminalOnly) {
  struct Case {
    std::string text;
    const char* want;
    const char* why;
  };
  // Backslash and quotes stay bare here, unlike in render_list. The bytes c0 9b are an overlong
  // form of ESC (0x1b) and ed a0 80 would be the surrogate U+D800; neither is decoded, so each of
  // the five bytes gets its own escape.
  const Case k_cases[] = {
      {"web01.example.lan", "web01.example.lan", "an ordinary name"},
      {"h\xc3\xb4te-\xe6\x97\xa5\\x 'q'", "h\xc3\xb4te-\xe6\x97\xa5\\x 'q'", "UTF-8, backslash and quotes kept"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "a title-setting sequence"},
      {"evil\nConnecting to evil.example", "evil\\nConnecting to evil.example", "a line end cannot fake a line"},
      {"\x1b]8;;https://x.example\x1b\\link", "\\x1b]8;;https://x.example\\x1b\\link", "a hyperlink"},
      {"\xc2\x9b" "31m", "\\x9b31m", "C1 in UTF-8"},
      {"\xe2\x80\xae\xe2\x81\xa6\xef\xbb\xbf", "\\u202e\\u2066\\ufeff", "bidi and zero-width"},
      {"\xc0\x9b\xed\xa0\x80", "\\udcc0\\udc9b\\udced\\udca0\\udc80", "overlong and surrogate forms are not UTF-8"},
      {"cut\xe2\x80", "cut\\udce2\\udc80", "a truncated sequence"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(terminal_text(c.text), c.want);
  }
}

}  // namespace
