/*
 * Checks the regex from outside through compile() and match(), with one table of patterns and the
 * names they should or should not match, and one of patterns that must be refused with a reason.
 * The second table mixes refusals by the translation with ones left to PCRE2, such as "(" and "[".
 */
#include "python_regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// re.match(PATTERN, NAME) as Python 3.11 answers it, or the pattern refused
// where Python's re and PCRE2 part ways.
TEST(PythonRegex, MatchesAsPythonsReMatch) {
  struct Case {
    const char* pattern;
    std::vector<const char*> match, no_match;
  };
  const Case k_cases[] = {
      {"eb", {}, {"web1"}},
      {"web[12]$", {"web1", "web2"}, {"web3", "web12", "xweb1"}},
      {"w", {"web1"}, {"dw"}},
      {"\\s", {"\x1c", "\xc2\x85", "\xe3\x80\x80", " "}, {"\xe2\x80\x8b", "a"}},
      {"\\S", {"a", "\xe2\x80\x8b"}, {"\x1f", "\xc2\xa0"}},
      {"[\\sx]y", {"\x1dy", "xy"}, {"zy"}},
      {"\\v", {"\x0b"}, {"\n", "\r"}},
      {"\\w+\\Z", {}, {}},
      {"\\u00e9", {"\xc3\xa9"}, {"e"}},
      {"(?i)WEB", {"web1"}, {"db"}},
      {"web.$", {"web\xe9"}, {"web\n"}},
      {"a{2}", {"aa"}, {"a"}},
      {"a{x", {"a{x"}, {"ax"}},
      {"(?P<n>w)(?P=n)", {"ww"}, {"wx"}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.pattern);
    std::string why;
    const std::unique_ptr<PythonRegex> regex = PythonRegex::compile(c.pattern, why);
    // The one row that must be refused; its name lists are empty, and going on would dereference a
    // null regex.
    if (std::string(c.pattern) == "\\w+\\Z") {
      EXPECT_EQ(regex, nullptr);
      continue;
    }
    ASSERT_NE(regex, nullptr) << why;
    // The optional itself is compared, so a nullopt from the match limit fails in both loops.
    for (const char* name : c.match) EXPECT_EQ(regex->match(name), true) << name;
    for (const char* name : c.no_match) EXPECT_EQ(regex->match(name), false) << name;
  }
}

TEST(PythonRegex, RefusedWherePythonAndPcre2PartWays) {
  const char* const k_refused[] = {
      "a{,3}", "a{,}", "\\Z", "x\\N{DASH}", "(?a)w", "(?L)w", "(?u)w", "(?x)w", "w(?i)", "\\z", "\\p{L}",
      "\\12", "[[:alpha:]]", "[\\S]", "[\\w-z]", "[a-\\d]", "a{2}{3}", "a**", "^*", "(?<=a|bc)d", "(?<n>a)",
      "(*ACCEPT)", "\\x4", "\\u00e", "(", "[", "\xff",
  };
  for (const char* pattern : k_refused) {
    SCOPED_TRACE(pattern);
    std::string why;
    EXPECT_EQ(PythonRegex::compile(pattern, why), nullptr);
    EXPECT_FALSE(why.empty());
    // compile() promises a reason of one line.
    EXPECT_EQ(why.find('\n'), std::string::npos);
  }
}

}  // namespace
