/*
 * Feeds small texts to parse_dotenv and compares the assignments, warnings and error it returns
 * with the expected ones. Variables come from a fixed map, or from a lambda in the size-limit
 * test, instead of the process environment, so results do not depend on the machine. The table
 * rows are independent: each text is parsed afresh, and the value and skipped-line tables read the
 * outcome from the last assignment of A or B.
 */
#include "dotenv.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

// ENV_EMPTY is present with an empty value, which is a different case from a missing name. DUP is
// also assigned in one of the texts below, so the row using it shows which source wins.
const std::map<std::string, std::string> k_environment = {
    {"ENV_DIR", "/env"}, {"ENV_EMPTY", ""}, {"DUP", "from-env"}};

// The optional is empty only for a name missing from the map. ENV_EMPTY gives an optional that
// holds "", and the row with ${ENV_EMPTY:-dflt} depends on that difference.
std::optional<std::string> fake_environment(const std::string& name) {
  auto it = k_environment.find(name);
  if (it == k_environment.end()) return std::nullopt;
  return it->second;
}

DotenvParse parse(std::string_view text) { return parse_dotenv(text, fake_environment); }

// The last assignment of `name`, or "<unset>".
std::string value_of(const DotenvParse& p, const std::string& name) {
  // The marker differs from "", so a row that expects an empty value still fails when the name was
  // never assigned.
  std::string value = "<unset>";
  for (const DotenvAssignment& a : p.assignments) {
    if (a.name == name) value = a.value;
  }
  return value;
}

TEST(ParseDotenv, Values) {
  struct Case { const char* text; const char* want; const char* why; };
  // Each row must assign A without a warning, so forms kept as literal text, such as ${1X}, have
  // to pass silently too. Mind the two layers of escaping: "a\\nb" here is a backslash and an n in
  // the parsed text, while "\n" is a real line end.
  const Case k_cases[] = {
      {"A=1", "1", "plain"},
      {"  A  =  1  ", "1", "white space around name, = and value"},
      {"\tA\t=\tb  c\t", "b  c", "inner white space kept"},
      {"export A=1", "1", "export keyword"},
      {"export \t A=1", "1", "export followed by several blanks"},
      {"A=", "", "empty value"},
      {"A=a #c", "a", "comment after white space"},
      {"A=a\t#c", "a", "comment after a tab"},
      {"A=a#b", "a#b", "# inside a word is text"},
      {"A=#b", "#b", "# right after = is text"},
      {"A= #b", "", "# after the = and a blank starts a comment"},
      {"A=a\\nb", "a\\nb", "backslash literal unquoted"},
      {"A=it's", "it's", "quote inside an unquoted value"},
      {"# A=1\n\n   # x\nA=2\n", "2", "comments and blank lines"},
      {"A='x y'", "x y", "single quotes"},
      {"A=\"x y\"", "x y", "double quotes"},
      {"A=\"\"", "", "empty double quotes"},
      {"A='a #b'", "a #b", "# inside single quotes"},
      {"A=\"a #b\" # c", "a #b", "# inside double quotes, comment after"},
      {"A='x'#c", "x", "comment right after the closing quote"},
      {"A=  \"x\"  ", "x", "blanks around a quoted value"},
      {"A=\"a\\nb\\tc\\rd\"", "a\nb\tc\rd", "double-quote control escapes"},
      {"A=\"q\\\"q \\\\ \\$\"", "q\"q \\ $", "double-quote \\\" \\\\ \\$"},
      {"A=\"\\x\\'\"", "\\x\\'", "unknown escapes stay in double quotes"},
      {"A='it\\'s \\\\ \\n \\\"'", "it's \\ \\n \\\"", "single quotes: only \\' and \\\\"},
      {"A='a\nb'\n", "a\nb", "single-quoted value over two lines"},
      {"A=\"a\n  b\n\"", "a\n  b\n", "double-quoted value over three lines"},
      {"A=\"a\\\nb\"", "a\\\nb", "backslash before a line end stays"},
      {"A=1\r\nB=2\r\n", "1", "CRLF line ends"},
      {"A=\"x\r\ny\"", "x\ny", "CRLF inside a quoted value"},
      {"\xEF\xBB\xBF" "A=1", "1", "byte order mark"},
      {"A=1\nA=2", "2", "the last line wins"},
      {"A=${ENV_DIR}/x", "/env/x", "reference unquoted"},
      {"A=\"${ENV_DIR} y\"", "/env y", "reference in double quotes"},
      {"A='${ENV_DIR}'", "/env", "reference in single quotes"},
      {"B=b\nA=${B}", "b", "reference to an earlier line"},
      {"B=1\nB=2\nA=${B}", "2", "the latest earlier line"},
      {"DUP=file\nA=${DUP}", "from-env", "environment before earlier line"},
      {"A=${B}\nB=1", "", "a later line does not count"},
      {"A=${NOPE}", "", "unknown name is empty"},
      {"A=${NOPE:-dflt}", "dflt", "default"},
      {"A=${NOPE:-}", "", "empty default"},
      {"A=\"${NOPE:-a b}\"", "a b", "default with a blank in quotes"},
      {"A=\"${NOPE:-a\\tb}\"", "a\tb", "quote escapes apply in the default"},
      {"A=${ENV_DIR:-dflt}", "/env", "default not used when set"},
      {"A=${ENV_EMPTY:-dflt}", "", "set but empty counts as set"},
      {"B=x\nA=${B}${B}-${ENV_DIR}", "xx-/env", "several references"},
      {"A=$ENV_DIR", "$ENV_DIR", "no braces: literal"},
      {"A=\"\\${ENV_DIR}\"", "${ENV_DIR}", "\\$ is a literal dollar"},
      {"A=${ENV_DIR", "${ENV_DIR", "unterminated reference literal"},
      {"A=${1X}", "${1X}", "bad name in a reference literal"},
      {"A=${ENV_DIR-x}", "${ENV_DIR-x}", "other operators literal"},
      {"A=${}", "${}", "empty reference literal"},
      {"A=${NOPE:-${ENV_DIR}}", "${ENV_DIR}", "references do not nest"},
      {"A=cost $5", "cost $5", "lone dollar"},
      {"export=1\nA=${export}", "1", "export as a name"},
      {"_a9=1\nA=${_a9}", "1", "name with underscore and digit"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    const DotenvParse p = parse(c.text);
    EXPECT_EQ(value_of(p, "A"), c.want);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(p.warnings.empty()) << p.warnings.front();
  }
}

TEST(ParseDotenv, UnparseableLinesAreSkippedWithTheirLineNumber) {
  // The text is a std::string because one row contains a NUL: built with an explicit length of 9,
  // it keeps the bytes after the NUL, which a plain C string would lose.
  struct Case { std::string text; std::vector<std::string> warnings; const char* b; const char* why; };
  const Case k_cases[] = {
      {"A\nB=1", {"line 1: expected '=' after A; line skipped"}, "1", "no ="},
      {"export A\nB=1", {"line 1: expected '=' after A; line skipped"}, "1", "export without ="},
      {"1A=x\nB=1", {"line 1: not a valid variable name; line skipped"}, "1", "name starts with a digit"},
      {"A-B=x\nB=1", {"line 1: expected '=' after A; line skipped"}, "1", "dash in a name"},
      {"A B=x\nB=1", {"line 1: expected '=' after A; line skipped"}, "1", "blank in a name"},
      {"=x\nB=1", {"line 1: not a valid variable name; line skipped"}, "1", "no name"},
      {"A=\"x\" y\nB=1", {"line 1: unexpected text after the closing quote; line skipped"}, "1", "text after quote"},
      {"B=1\nA=\"abc\nB=2", {"line 2: unterminated double-quoted value; line skipped"}, "2",
       "unterminated double quote: the following lines still apply"},
      {"A='abc\nB=2\n", {"line 1: unterminated single-quoted value; line skipped"}, "2", "unterminated single quote"},
      {"A='it\\'\nB=2", {"line 1: unterminated single-quoted value; line skipped"}, "2", "\\' does not close"},
      {"X=\"l1\nl2\nl3\"\nB=1\nbad\nC=2", {"line 5: expected '=' after bad; line skipped"}, "1",
       "line numbers count the lines of a multi-line value"},
      {"A=\"a\nb\" junk\nB=1\nbad", {"line 1: unexpected text after the closing quote; line skipped",
                                     "line 4: expected '=' after bad; line skipped"},
       "1", "a broken multi-line value is skipped whole"},
      {std::string("A=a\0b\nB=1", 9), {"line 1: NUL character in the value; line skipped"}, "1", "NUL"},
      {"x\ny\nB=1", {"line 1: expected '=' after x; line skipped", "line 2: expected '=' after y; line skipped"}, "1",
       "one warning per line"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    const DotenvParse p = parse(c.text);
    // The whole list is compared, so an extra, missing or reordered warning fails the row.
    EXPECT_EQ(p.warnings, c.warnings);
    // A skipped line must leave no partial value behind.
    EXPECT_EQ(value_of(p, "A"), "<unset>");
    EXPECT_EQ(value_of(p, "B"), c.b);
  }
}

TEST(ParseDotenv, AssignmentsKeepFileOrderAndStartLines) {
  const DotenvParse p = parse("# c\nA='1\n2'\nexport B=x\n\nC=\"${A}\"\n");
  // This must be an ASSERT, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(p.assignments.size(), 3u);
  EXPECT_EQ(p.assignments[0].name, "A");
  EXPECT_EQ(p.assignments[0].line, 2);
  EXPECT_EQ(p.assignments[1].name, "B");
  EXPECT_EQ(p.assignments[1].line, 4);
  EXPECT_EQ(p.assignments[2].name, "C");
  EXPECT_EQ(p.assignments[2].line, 6);
  // The line end inside A's value survives the reference.
  EXPECT_EQ(p.assignments[2].value, "1\n2");
}

TEST(ParseDotenv, ValuesPastTheSizeLimitsStopTheReadingAtTheirLine) {
  // The longest value that still fits; the rows below add single bytes to it.
  const std::string mib(k_dotenv_value_limit, 'x');
  std::string sixteen = "A=" + mib + "\n";  // 1 MiB, then 15 copies of it: 16 MiB in all
  for (int i = 0; i < 15; ++i) sixteen.append("C").append(std::to_string(i)).append("=${A}\n");
  std::string doubling = "B=xx\n";
  for (int i = 0; i < 40; ++i) doubling += "B=${B}${B}\n";
  struct Case { std::string text; const char* error; const char* why; };
  // A null error means the text must be read to its end. Warnings are not compared here, which
  // lets the last row include a bad line.
  const Case k_cases[] = {
      {"A=" + mib, nullptr, "exactly 1 MiB fits"},
      {"A=" + mib + "x", "line 1: the value would be longer than 1 MiB", "one byte more as written"},
      {"A=1\nB='" + mib + "\n'", "line 2: the value would be longer than 1 MiB", "quoted, named by its first line"},
      {doubling, "line 21: the value would be longer than 1 MiB", "each line doubling the last"},
      {"A=${HUGE}", "line 1: the value would be longer than 1 MiB", "from the environment"},
      {"A=${NONE:-" + mib + "x}", "line 1: the value would be longer than 1 MiB", "from a default"},
      {sixteen, nullptr, "16 MiB in all fits"},
      {sixteen + "D=y", "line 17: the values together would pass 16 MiB", "one byte more in all"},
      {sixteen + "bad\nD=", nullptr, "an empty value still fits"},
  };
  // One byte over the limit, so the reference alone is enough to fail. The lambda captures this
  // string by reference, so it has to outlive the parsing below.
  const std::string huge(k_dotenv_value_limit + 1, 'h');
  const EnvLookup environment = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HUGE") return huge;
    return std::nullopt;
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    const DotenvParse p = parse_dotenv(c.text, environment);
    // The null case is turned into nullopt first, since a std::string must not be built from a
    // null pointer.
    EXPECT_EQ(p.error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    if (!c.error) continue;
    for (const DotenvAssignment& a : p.assignments) {
      EXPECT_LE(a.value.size(), k_dotenv_value_limit);
      EXPECT_LT(a.line, std::stoi(c.error + 5)) << "nothing from the line that stopped the reading or after it";
    }
  }
}

}  // namespace
