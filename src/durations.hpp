#pragma once
// Timeouts as the settings take them. A count is decimal digits only, no
// sign, no spaces, at least 1, and at most 999,999,999 s in all once its unit
// is applied, so a deadline counted in nanoseconds cannot overflow.
// A bad value throws Failure("NAME 'value' is not <what is wanted>").

#include <chrono>
#include <string_view>

// Whole seconds: "600".
std::chrono::seconds whole_seconds_setting(const char* name, std::string_view text);

// Whole seconds, or a count with one unit as Vault's own tools take it:
// "90s", "2m", "1h".
std::chrono::seconds seconds_or_unit_setting(const char* name, std::string_view text);
