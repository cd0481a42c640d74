/*
 * Pins down the exact text that the console helpers produce for input which could act on a
 * terminal. Each test walks a table of cases, passes the input to one function and compares the
 * result with the expected string or flag. The list, one-line and listing forms escape controls,
 * invisible characters and invalid UTF-8 alike, but differ on quotes, backslashes and white space.
 * The last test checks the character classification by itself, by code point.
 */
#include "console.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Unlike the other two text forms, a list item also has its backslashes and single quotes escaped,
// because the quotes mark where an item ends: a,b stays one item and cannot be taken for two.
TEST(RenderList, FormsAndEscapes) {
  struct Case {
    std::vector<std::string> items;
    const char* want;
    const char* why;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows: in
  // "\x9b" "2J" the 2 would otherwise join the escape.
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
    // The trace adds the case's reason to a failure message, and EXPECT_EQ lets the loop go on, so
    // one run reports every failing row.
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
  // Invalid sequences are escaped byte by byte, not as the character they would decode to: C0 9B
  // would give 1B, the escape character, and ED A0 80 the surrogate U+D800. The valid F3 A0 81 81
  // decodes to U+E0041 and needs the eight-digit form. A backslash already in the name is kept, so
  // this output cannot be reliably turned back into the input.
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
      {"db\xf3\xa0\x81\x81", "db\\U000e0041", "a tag character, past U+FFFF"},
      {"\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\xef\xb8\x8f", "an emoji with its variation selector"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(terminal_text(c.text), c.want);
  }
}

TEST(TerminalText, OneFunctionTellsTheInvisibleCharacters) {
  struct Case {
    char32_t c;
    bool invisible;
    const char* why;
  };
  // Several rows sit on either side of a range's edge, such as U+FFFB and U+FFFC, or U+E01EF and
  // U+E01F0, so a range that is one too long or too short fails here.
  const Case k_cases[] = {
      {U'a', false, "a letter"},
      {0x00A0, false, "a no-break space shows as a space"},
      {0x00AD, true, "the soft hyphen"},
      {0x034F, true, "the combining grapheme joiner"},
      {0x061C, true, "the Arabic letter mark"},
      {0x115F, true, "a Hangul choseong filler"},
      {0x1160, true, "a Hangul jungseong filler"},
      {0x3164, true, "the Hangul filler"},
      {0xFFA0, true, "the halfwidth Hangul filler"},
      {0x180E, true, "the Mongolian vowel separator"},
      {0x200B, true, "the zero-width space"},
      {0x200D, true, "the zero-width joiner"},
      {0x2028, true, "the line separator"},
      {0x2029, true, "the paragraph separator"},
      {0x202E, true, "right-to-left override"},
      {0x2066, true, "left-to-right isolate"},
      {0x2064, true, "the invisible plus"},
      {0x2070, false, "superscript zero, just past the invisible block"},
      {0xFE00, false, "variation selector 1"},
      {0xFE0F, false, "the emoji variation selector"},
      {0xFEFF, true, "the byte order mark"},
      {0xFFFB, true, "an interlinear annotation mark"},
      {0xFFFC, false, "the object replacement character draws"},
      {0x1D173, true, "a musical format character"},
      {0xE0001, true, "the language tag"},
      {0xE0041, true, "a tag letter"},
      {0xE007F, true, "the cancel tag"},
      {0xE0100, false, "variation selector 17"},
      {0xE01EF, false, "variation selector 256"},
      {0xE01F0, true, "a default-ignorable code point past the selectors"},
      {0x1F600, false, "an emoji"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_invisible_format_character(c.c), c.invisible);
  }
}

}  // namespace
