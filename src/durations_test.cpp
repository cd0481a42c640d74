/*
 * Runs both timeout parsers over one table, where each row names the syntax it is for. Accepted
 * rows compare the seconds; refused rows compare the entire Failure message, including the setting
 * name and the text as given.
 */
#include "durations.hpp"

#include <gtest/gtest.h>

#include "errors.hpp"
#include "test_support.hpp"

namespace {

using std::chrono::seconds;
using test_support::error_of;

enum class Syntax { whole, unit };

struct Case {
  Syntax syntax;
  const char* text;
  long long want;     // seconds; 0 when `text` is refused
  const char* why;
};

// Zero can mark a refusal because neither parser ever returns it. The two rows for 277777h and
// 277778h sit on either side of 999,999,999 s.
constexpr Case k_cases[] = {
    {Syntax::whole, "600", 600, "whole seconds"},
    {Syntax::whole, "007", 7, "leading zeros are digits like any other"},
    {Syntax::whole, "999999999", 999'999'999, "the largest count"},
    {Syntax::whole, "0", 0, "no time at all is no timeout"},
    {Syntax::whole, "1000000000", 0, "past the bound"},
    {Syntax::whole, "-5", 0, "no sign"},
    {Syntax::whole, "1.5", 0, "no fraction"},
    {Syntax::whole, " 3", 0, "no blank"},
    {Syntax::whole, "10s", 0, "no unit in whole seconds"},
    {Syntax::whole, "", 0, "an empty count"},
    {Syntax::unit, "60", 60, "a bare count is seconds"},
    {Syntax::unit, "90s", 90, "seconds"},
    {Syntax::unit, "2m", 120, "minutes"},
    {Syntax::unit, "1h", 3600, "hours"},
    {Syntax::unit, "277777h", 277777 * 3600LL, "hours up to the bound"},
    {Syntax::unit, "277778h", 0, "the bound counts after the unit"},
    {Syntax::unit, "0m", 0, "no time at all in any unit"},
    {Syntax::unit, "s", 0, "a unit without a count"},
    {Syntax::unit, "10x", 0, "an unknown unit"},
    {Syntax::unit, "1m30s", 0, "one unit only"},
    {Syntax::unit, "9999999999", 0, "too many digits"},
};

TEST(Durations, CountsUnitsAndTheBoundWithTheSettingAndValueInEveryRefusal) {
  for (const Case& c : k_cases) {
    SCOPED_TRACE(std::string(c.text) + ": " + c.why);
    const auto parse = [&] {
      // The call is wrapped in a lambda so that the same expression can be compared directly or
      // handed to error_of, which needs something to run.
      return c.syntax == Syntax::whole ? whole_seconds_setting("NAME", c.text) : seconds_or_unit_setting("NAME", c.text);
    };
    if (c.want != 0) {
      EXPECT_EQ(parse(), seconds(c.want));
    } else {
      // The wording differs by parser, so it is chosen by syntax as the call is.
      const char* wanted = c.syntax == Syntax::whole ? "a whole number of seconds from 1" : "a positive number of seconds";
      EXPECT_EQ(error_of<Failure>(parse), std::string("NAME '") + c.text + "' is not " + wanted);
    }
  }
}

}  // namespace
