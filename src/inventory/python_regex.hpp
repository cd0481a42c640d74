#pragma once
// Python's re.match(PATTERN, name) for a limit's "~PATTERN", run by PCRE2
// (anchored at the start, UTF-8, Unicode classes, "\n" the only line end).
// Python's syntax is carried over where PCRE2 reads it alike; `\s` and `\S`
// match Python's spaces (U+001C-U+001F too), `\v` is U+000B, `\uXXXX` and
// `\UXXXXXXXX` the code point. Refused with the reason, so the limit is
// not checked: what PCRE2 refuses; what both read with different meanings
// (`{,3}`, a two-digit group reference, a POSIX class `[[:alpha:]]`, `\S`
// inside a class); `\Z`, `\N`, the flags a, L, u and x; and what Python's
// re refuses where PCRE2 would not (other escapes of a letter, a flag
// group after the start, a repeat of a repeat or of an assertion, a range
// from a class escape, a look-behind with alternatives, `(?<name>`, `(*`).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class PythonRegex {
 public:
  // The regex, or nullptr and `why` (one line).
  static std::unique_ptr<PythonRegex> compile(std::string_view pattern, std::string& why);
  ~PythonRegex();
  PythonRegex(const PythonRegex&) = delete;
  PythonRegex& operator=(const PythonRegex&) = delete;

  // Whether the pattern matches at the start of `name` (a byte that is not
  // UTF-8 is one character, as Python's surrogate escape is, and so is a
  // lone surrogate kept in WTF-8); nullopt when
  // PCRE2 gives up (its match limit: a pattern that backtracks without end).
  std::optional<bool> match(std::string_view name) const;

 private:
  struct Code;
  explicit PythonRegex(std::unique_ptr<Code> code);
  std::unique_ptr<Code> m_code;
};
