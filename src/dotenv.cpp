/*
 * Turns `.env` text into assignments, warnings and at most one error that ends the reading. The
 * text is first copied without its byte order mark and with CRLF made `\n`; a loop then parses one
 * construct at a time, and each result says where the next one starts, so a quoted value may cover
 * several lines. One decoder serves the whole run and refers to the map of earlier values that the
 * loop updates after each assignment, so a reference sees only the lines above it. The loop must
 * set the decoder's limit before each construct, because that also clears the mark left by an
 * overrun.
 */
#include "dotenv.hpp"

#include <algorithm>
#include <map>

#include "secret.hpp"
#include "utf8.hpp"

namespace {

enum class Quoting { unquoted, single_quoted, double_quoted };

// Plain ASCII ranges, so the locale has no influence and no byte of a multi-byte UTF-8 character
// counts as part of a name.
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Gives `s.size()` when nothing but blanks is left, so callers compare with the size before they
// index.
size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// Returns the index past the name, or `i` unchanged when no name starts there: "A9=" from 0 gives
// 2, "9A" gives 0. Callers detect a missing name by that equality.
size_t scan_name(std::string_view s, size_t i) {
  if (i >= s.size() || !is_name_start(s[i])) return i;
  while (i < s.size() && is_name_char(s[i])) ++i;
  return i;
}

// Keeps references to the lookup and the map, so both must outlive the decoder, and entries added
// to the map later are visible to the next decode.
class ValueDecoder {
 public:
  ValueDecoder(const EnvLookup& environment, const std::map<std::string, std::string>& earlier)
      : m_environment(environment), m_earlier(earlier) {}

  // The longest value the next decode may build; past it, over() is set and
  // the value is cut short.
  void limit(size_t budget) {
    m_budget = budget;
    m_over = false;
  }
  bool over() const { return m_over; }

  // Applies the quote's escapes and, when `expand`, replaces references.
  std::string decode(std::string_view raw, Quoting quoting, bool expand = true) {
    // One pass from left to right: text brought in by a reference is not scanned again, so a
    // variable whose value contains `${X}` or a backslash goes in as it is.
    std::string out;
    for (size_t i = 0; i < raw.size() && !m_over;) {
      const char c = raw[i];
      // A value that ends exactly at the budget passes, because the loop is over before this test:
      // with a budget of 2, `ab` is kept and `abc` is marked over at the `c`.
      if (!fits(out, 1)) break;
      // Escapes are tried before references. That makes `\${A}` in double quotes come out as
      // `${A}`: the pair `\$` is consumed together, and `{A}` follows as plain text.
      if (c == '\\' && i + 1 < raw.size()) {
        if (auto escaped = escape(quoting, raw[i + 1])) {
          append_wiping(out, &*escaped, 1);
          i += 2;
          continue;
        }
      }
      if (expand && c == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
        // 0 can stand for "no reference" since even the shortest one, `${A}` at index 0, ends at
        // 4. The `$` is then copied as plain text and the scan goes on behind it.
        if (size_t end = expand_reference(raw, i, quoting, out); end != 0) {
          i = end;
          continue;
        }
      }
      append_wiping(out, &c, 1);  // a value may be a secret: no copy left behind as it grows
      ++i;
    }
    return out;
  }

 private:
  // Once the mark is set, it stays until limit() is called, so a shorter piece that would still
  // fit is not appended after one that did not.
  bool fits(const std::string& out, size_t more) {
    if (out.size() + more > m_budget) m_over = true;
    return !m_over;
  }

  // No value means the backslash stands for itself and the next character is read normally.
  // Unquoted text has no escapes, so `C:\new` keeps its backslash and its `n`.
  static std::optional<char> escape(Quoting quoting, char next) {
    if (quoting == Quoting::double_quoted) {
      switch (next) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        case '\\': case '"': case '$': return next;
        default: return std::nullopt;
      }
    }
    if (quoting == Quoting::single_quoted && (next == '\'' || next == '\\')) return next;
    return std::nullopt;
  }

  // `${NAME}` or `${NAME:-default}` at `at`: appends its value and returns the
  // index past it, or 0 when the text there is not a well-formed reference.
  size_t expand_reference(std::string_view raw, size_t at, Quoting quoting, std::string& out) {
    const size_t name_begin = at + 2;
    const size_t name_end = scan_name(raw, name_begin);
    // A name that runs to the end of the text lacks its `}`; leaving here also makes the index
    // below valid.
    if (name_end == name_begin || name_end >= raw.size()) return 0;
    const std::string name(raw.substr(name_begin, name_end - name_begin));
    std::optional<std::string_view> fallback;
    size_t end;
    if (raw[name_end] == '}') {
      end = name_end + 1;
    } else if (raw.substr(name_end, 2) == ":-") {
      const size_t close = raw.find('}', name_end + 2);
      if (close == std::string_view::npos) return 0;
      // For `${AB:-xy}` at index 0 the name ends at 4 and the brace is at 8, so the default starts
      // at 6, has 8 - 4 - 2 = 2 characters, and the reference ends at 9.
      fallback = raw.substr(name_end + 2, close - name_end - 2);
      end = close + 1;
    } else {
      return 0;
    }
    // An empty function object counts as an environment without variables; calling it would throw.
    if (std::optional<std::string> value = m_environment ? m_environment(name) : std::nullopt) {
      if (fits(out, value->size())) append_wiping(out, value->data(), value->size());
      wipe_secret(*value);
    } else if (auto it = m_earlier.find(name); it != m_earlier.end()) {
      // Several `${A}` in one value can each be as long as the limit, so the size is tested before
      // the copy is made.
      if (fits(out, it->second.size())) append_wiping(out, it->second.data(), it->second.size());
    } else if (fallback && fits(out, fallback->size())) {
      // The nested decode starts with an empty string and measures only that against the budget,
      // so the room left in `out` has to be tested first.
      std::string text = decode(*fallback, quoting, false);  // never longer than written
      append_wiping(out, text.data(), text.size());
      wipe_secret(text);
    }
    // Also reached when nothing was appended: an unknown name without a default simply disappears
    // from the value, and after an overrun the loop in decode() stops by itself.
    return end;
  }

  const EnvLookup& m_environment;
  const std::map<std::string, std::string>& m_earlier;
  size_t m_budget = k_dotenv_value_limit;
  bool m_over = false;
};

// One assignment read from `text` starting at the line at `begin`.
struct LineResult {
  std::optional<DotenvAssignment> assignment;  // none: blank, comment or error
  std::optional<std::string> error;
  bool too_long = false;  // the value outgrew the decoder's limit: stop reading
  size_t next = 0;  // start of the line after the construct (or after the line on error)
};

// `begin` must be the start of a line and lie inside the text. A result with no assignment, no
// error and no `too_long` means a blank or comment line.
LineResult parse_line(std::string_view text, size_t begin, ValueDecoder& decoder) {
  LineResult result;
  size_t eol = text.find('\n', begin);
  if (eol == std::string_view::npos) eol = text.size();
  const std::string_view line = text.substr(begin, eol - begin);
  // Set before anything can fail, and greater than `begin` in every case, so the caller's loop
  // advances even on a bad or empty line.
  result.next = eol < text.size() ? eol + 1 : eol;
  // Returns the result as it is at the call, so `next` has to be changed before fail() when more
  // than the first line is to be skipped.
  auto fail = [&](std::string reason) {
    result.error = std::move(reason);
    return result;
  };

  size_t i = skip_blanks(line, 0);
  if (i == line.size() || line[i] == '#') return result;

  // `export` is a keyword only when a name follows it; `export=1` sets "export".
  if (line.substr(i, 6) == "export" && i + 6 < line.size() && is_blank(line[i + 6])) {
    // `export A=1` moves on to `A`. In `export =1` an `=` follows the blanks, so the index stays
    // and `export` itself is the name.
    const size_t after = skip_blanks(line, i + 6);
    if (after < line.size() && line[after] != '=') i = after;
  }

  const size_t name_begin = i;
  const size_t name_end = scan_name(line, name_begin);
  if (name_end == name_begin) return fail("not a valid variable name");
  const std::string name(line.substr(name_begin, name_end - name_begin));
  i = skip_blanks(line, name_end);
  if (i == line.size() || line[i] != '=') return fail("expected '=' after " + name);
  i = skip_blanks(line, i + 1);

  std::string value;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
    const char quote = line[i];
    const Quoting quoting = quote == '"' ? Quoting::double_quoted : Quoting::single_quoted;
    // The value may run past this line, so the closing quote is sought in the whole text.
    const size_t open = begin + i;
    size_t close = std::string_view::npos;
    // Has to pair backslashes the way escape() does, or the value would end at the wrong quote. In
    // `"a\"b"` the backslash at 2 hides the quote at 3, and the one at 5 closes the value.
    for (size_t j = open + 1; j < text.size(); ++j) {
      if (text[j] == '\\' && j + 1 < text.size() &&
          (quoting == Quoting::double_quoted || text[j + 1] == '\'' || text[j + 1] == '\\')) {
        ++j;
      } else if (text[j] == quote) {
        close = j;
        break;
      }
    }
    // `next` still points just past the opening line, so the lines after it are read as constructs
    // of their own.
    if (close == std::string_view::npos) {
      return fail(quoting == Quoting::double_quoted ? "unterminated double-quoted value"
                                              : "unterminated single-quoted value");
    }
    size_t tail_end = text.find('\n', close);
    if (tail_end == std::string_view::npos) tail_end = text.size();
    const std::string_view tail = text.substr(close + 1, tail_end - close - 1);
    // A broken multi-line value is skipped whole, not re-read as lines.
    const size_t after_tail = tail_end < text.size() ? tail_end + 1 : tail_end;
    // A comment needs no blank before it here: `"a"#x` gives `a`.
    const size_t t = skip_blanks(tail, 0);
    if (t < tail.size() && tail[t] != '#') {
      result.next = after_tail;
      return fail("unexpected text after the closing quote");
    }
    value = decoder.decode(text.substr(open + 1, close - open - 1), quoting);
    result.next = after_tail;
  } else {
    std::string_view raw = line.substr(i);
    // Starts at 1 because the character before the `#` is examined. `a #b` is cut to `a ` and
    // loses its blank below, while `a#b` stays whole.
    for (size_t j = 1; j < raw.size(); ++j) {
      if (raw[j] == '#' && is_blank(raw[j - 1])) {
        raw = raw.substr(0, j);
        break;
      }
    }
    // A `#` right after the `=` and its white space also starts a comment.
    if (!raw.empty() && raw[0] == '#' && i > 0 && is_blank(line[i - 1])) raw = {};
    while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
    value = decoder.decode(raw, Quoting::unquoted);
  }
  // Comes before the other outcomes because the value was cut short and must not be used as an
  // assignment.
  if (decoder.over()) {
    wipe_secret(value);
    result.too_long = true;
    return result;
  }
  // Tested after decoding, so a NUL brought in by a reference is found too. As a C string the
  // value would end at that byte.
  if (value.find('\0') != std::string::npos) {
    wipe_secret(value);
    return fail("NUL character in the value");
  }
  result.assignment = DotenvAssignment{name, std::move(value), 0};
  return result;
}

// Only a `\r` directly before `\n` is dropped, inside quoted values as well; a lone one stays.
// Reserving the full size first keeps the string from reallocating and leaving copies behind.
std::string normalize_line_ends(std::string_view text) {
  text = without_bom(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

DotenvParse parse_dotenv(std::string_view input, const EnvLookup& environment) {
  std::string text = normalize_line_ends(input);
  DotenvParse parse;
  std::map<std::string, std::string> earlier;
  ValueDecoder decoder(environment, earlier);
  size_t total = 0;
  int line_number = 1;
  for (size_t pos = 0; pos < text.size();) {
    // Cannot wrap around: each accepted value was at most `left` bytes long, so `total` never
    // exceeds the limit. At the limit itself, empty values still pass.
    const size_t left = k_dotenv_total_limit - total;
    decoder.limit(std::min(k_dotenv_value_limit, left));
    LineResult r = parse_line(text, pos, decoder);
    if (r.too_long) {
      // The smaller of the two limits was in force, so comparing `left` with the value limit tells
      // which one was hit.
      parse.error = "line " + std::to_string(line_number) +
                    (left < k_dotenv_value_limit ? ": the values together would pass 16 MiB"
                                                 : ": the value would be longer than 1 MiB");
      break;
    }
    if (r.error) {
      parse.warnings.push_back("line " + std::to_string(line_number) + ": " + *r.error + "; line skipped");
    } else if (r.assignment) {
      r.assignment->line = line_number;
      total += r.assignment->value.size();
      std::string& kept = earlier[r.assignment->name];
      wipe_secret(kept);
      // The copy must be made before the assignment is moved away below. A repeated name replaces
      // its earlier value, whose bytes are wiped first.
      kept = r.assignment->value;
      parse.assignments.push_back(std::move(*r.assignment));
    }
    for (size_t k = pos; k < r.next; ++k) line_number += text[k] == '\n';
    pos = r.next;
  }
  // The copies of the values may hold secrets.
  for (auto& entry : earlier) wipe_secret(entry.second);
  wipe_secret(text);
  return parse;
}
