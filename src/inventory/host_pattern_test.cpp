/*
 * Pins down expand_host_pattern with a table of patterns and the names they give, a table of
 * patterns that must throw ReadError with an exact message, and two probes around a digit limit.
 * The names of a result are joined into one string before comparing, so their order and number
 * count as well as their text. No state passes between the tests or between rows, and SCOPED_TRACE
 * puts the row at hand into a failure's report.
 */
#include "host_pattern.hpp"

#include "read_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The separator goes in only once there is text before it, so no names at all give "". A single
// empty name would give "" too; this helper cannot tell the two apart.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// Every expected expansion below is what ansible-core 2.14 listed for the same host pattern.
TEST(HostPattern, ExpandsLikeAnsible) {
  struct Case {
    const char* why;
    const char* pattern;
    // Names in the order they must come, one blank between them; "" means that no host comes out
    // and nothing is thrown.
    const char* want;
  };
  // Both bounds are included and the stride counts from the begin: "s[1:10:4]" gives 1, 5 and 9,
  // and 13 is past the end. The ranges are sized together, so an empty last range lets two huge
  // ones before it pass, while the same two followed by [0:1] are refused in BadRangesThrow.
  const Case k_cases[] = {
      {"zero padding kept", "web[01:03]", "web01 web02 web03"},
      {"empty begin is 0", "n[:2]", "n0 n1 n2"},
      {"letters", "x[a:c]", "xa xb xc"},
      {"upper-case letters", "x[A:C]", "xA xB xC"},
      {"letters run from z on to A", "x[y:B]", "xy xz xA xB"},
      {"numeric stride", "s[1:10:4]", "s1 s5 s9"},
      {"letter stride", "s[a:g:3]", "sa sd sg"},
      {"several ranges in one name", "h[1:2].d[1:2]", "h1.d1 h1.d2 h2.d1 h2.d2"},
      {"three-digit padding", "p[001:003]", "p001 p002 p003"},
      {"no padding grows the width", "p[8:11]", "p8 p9 p10 p11"},
      {"begin after end gives nothing", "r[3:1]", ""},
      {"a negative step gives nothing", "s[1:5:-1]", ""},
      {"port dropped", "host:22", "host"},
      {"bracketed IPv6 with port", "[2001:db8::1]:22", "2001:db8::1"},
      {"an invalid name keeps its port text", "weird name:22", "weird name:22"},
      {"blanks inside a bound", "n[ 1:2]", "n1 n2"},
      {"range and port", "n[1:2]:22", "n1 n2"},
      {"an empty range last gives nothing", "h[0:999999][0:999999][1:0]", ""},
      {"an empty range hides a bad one after it", "h[3:1][x:y:z:w]", ""},
      {"the first range varies slowest", "h[1:2][a:b]", "h1a h1b h2a h2b"},
      // Ansible's IPv6 regex anchors its end only in its last alternative.
      {"an IPv6 prefix is enough", "[2001:db8::!]:22", "2001:db8::!"},
      {"text after a leading ::", "[::!!]:1", "::!!"},
      {"ranges after an IPv6 prefix", "[2001:db8::[1:3]!]:22", "2001:db8::1! 2001:db8::2! 2001:db8::3!"},
      {"the IPv4-mapped form is anchored", "[0:0:0:0:0:FFFF:1.2.3.[1:2]]:5", "0:0:0:0:0:FFFF:1.2.3.1 0:0:0:0:0:FFFF:1.2.3.2"},
      // Python's ints have no size limit.
      {"a bound past 64 bits empties its range", "1[11111111111111111111111111111111111111110:1].[1:A:c]:22", ""},
      {"bounds past 64 bits", "x[99999999999999999999999998:99999999999999999999999999]",
       "x99999999999999999999999998 x99999999999999999999999999"},
      {"negative bounds past 64 bits", "x[-99999999999999999999999999:-99999999999999999999999998]",
       "x-99999999999999999999999999 x-99999999999999999999999998"},
      {"padding past 64 bits", "x[099999999999999999999999:100000000000000000000001]",
       "x099999999999999999999999 x100000000000000000000000 x100000000000000000000001"},
      {"a step past 64 bits, downwards", "x[99999999999999999999999999:3:-99999999999999999999999990]",
       "x99999999999999999999999999 x9"},
      {"a step past 64 bits takes the first value", "x[1:3:99999999999999999999999]", "x1"},
      {"a letter step past 64 bits", "x[a:c:99999999999999999999999]", "xa"},
      {"a range between a ']' and a later '['", "a]1:3[x", "a1x a2x a3x"},
      {"a bracketed host's own port goes too", "[1:3]:22", "1"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> names;
    // A throw is reported without ending the loop; `names` then stays empty, so the comparison
    // below fails too unless the row wants "".
    EXPECT_NO_THROW(names = expand_host_pattern(c.pattern));
    EXPECT_EQ(joined(names), c.want);
  }
}

TEST(HostPattern, BadRangesThrow) {
  struct Bad {
    const char* pattern;
    const char* want;
  };
  const Bad k_bad[] = {
      {"bad[1:x]", "host range bounds are not numbers"},
      {"bad[01:1]", "host range must specify equal-length begin and end formats"},
      {"bad[1:2:0]", "host range step must not be zero"},
      {"bad[1:2", "host range is not closed"},
      {"bad[1]", "host range must be begin:end or begin:end:step"},
      {"bad[1:2]|x", "host pattern contains '|'"},  // Ansible splits on '|'
      {"[b:a]", "host range must have begin <= end"},
      {"n[0:2000000]", "host range expands to too many hosts"},
      {"n[0:2000][0:2000]", "host range expands to too many hosts"},  // each range alone is small
      {"n[0:999999][0:999999][0:1]", "host range expands to too many hosts"},  // counted, not made
      {"h[1:2][x]", "host range must be begin:end or begin:end:step"},  // a bad range after a full one
      // Not an address once split, so the whole text with its port is read as ranges.
      {"[:a:f:228::]:1111", "host range must be begin:end or begin:end:step"},
      {"[[a:f]eb8::]:1111", "host range bounds are not numbers"},
      {"[[81:1][01:10]::200[01:1]]:11", "host range bounds are not numbers"},
      {"[0:0:0:0:0:ffff:1.2.3.4x]:5", "host range must be begin:end or begin:end:step"},
      {"n[0:100000000000000000000000]", "host range expands to too many hosts"},
  };
  for (const Bad& c : k_bad) {
    SCOPED_TRACE(c.pattern);
    try {
      expand_host_pattern(c.pattern);
      // Reached only when the call returned. ADD_FAILURE does not leave the test, so the rows
      // after it still run.
      ADD_FAILURE() << "no error";
    } catch (const ReadError& e) {
      // Compares the characters; EXPECT_EQ on two const char* would compare addresses.
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

// int() takes at most 4300 digits; up to there a bound is just a number.
TEST(HostPattern, BoundsUpToIntsDigitLimit) {
  // The begin is far above the end of 1, so a bound that is accepted shows as an empty range and
  // not as an error; one digit more must throw.
  EXPECT_EQ(joined(expand_host_pattern("x[" + std::string(4300, '1') + ":1]")), "");
  EXPECT_THROW(expand_host_pattern("x[" + std::string(4301, '1') + ":1]"), ReadError);
}

}  // namespace
