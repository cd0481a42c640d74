/*
 * Rewrites a Python regular expression into PCRE2's syntax, compiles the result and matches names
 * with it. Translation walks the pattern once from left to right, copying or rewriting one
 * construct at a time until the end or the first refusal. compile() passes that refusal, or
 * PCRE2's own error, back as the reason; otherwise the regex object takes over the compiled code
 * with its match data and context. match() turns a name that is not valid UTF-8 into text PCRE2
 * can read before running the code. Since it writes to the one match data block the object holds,
 * two threads must not match with the same object at once.
 */
#include "python_regex.hpp"

// pcre2.h needs the width defined before it is included; 8 makes plain names such as pcre2_compile
// mean the library for byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "python_text.hpp"
#include "utf8.hpp"

namespace {

// str.isspace(), as Python's \s takes it (Unicode 14).
constexpr std::string_view k_python_spaces =
    "\\t-\\r\\x1c-\\x20\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

// A lone surrogate, which PCRE2 cannot hold, as one code point of plane 16's
// private use area below the byte carriers: like a surrogate, no letter, digit or space.
constexpr char32_t k_surrogate_stand_in = 0x10F000;

// Writes the four-byte form without looking at the range, so `c` must lie in U+10000-U+10FFFF.
// U+10F000, for one, comes out as F4 8F 80 80.
void append_utf8(std::string& out, char32_t c) {
  out.push_back(static_cast<char>(0xF0 | (c >> 18)));
  out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

// A backtracking pattern stops here, where Python's re would run on.
constexpr std::uint32_t k_match_limit = 10'000'000;

bool is_letter(char c) { return is_alpha(c); }

// Python's syntax rewritten for PCRE2, or the reason it cannot be.
class Translation {
 public:
  explicit Translation(std::string_view pattern) : m_in(pattern) {}

  // Each turn hands one construct to item() or class_item(), which must move m_at forward or call
  // refuse(), or the loop would not end. A group or class left open is not noticed here: it is
  // copied as it stands and PCRE2 refuses it.
  std::optional<std::string> run() {
    while (m_at < m_in.size() && !m_why) {
      if (m_in_class)
        class_item();
      else
        item();
    }
    if (m_why) return std::nullopt;
    return m_out;
  }
  // To be called only after run() has returned nothing, as m_why is empty otherwise.
  const std::string& why() const { return *m_why; }

 private:
  enum class Last { nothing, atom, assertion, repeat, modified_repeat };
  enum class Group { plain, look_behind };

  // The first reason stays. Callers may still finish their step after a refusal, as brace() does
  // after repeat(); run() then stops before the next construct.
  void refuse(std::string why) {
    if (!m_why) m_why = std::move(why);
  }
  // Past the end this gives '\0', just as a NUL byte in the pattern does; where the two must be
  // told apart, the caller compares m_at with the size.
  char peek(std::size_t ahead = 0) const { return m_at + ahead < m_in.size() ? m_in[m_at + ahead] : '\0'; }
  bool hex_digits(std::size_t from, std::size_t count) const {
    if (from + count > m_in.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
      if (!is_hex(m_in[i])) return false;
    return true;
  }

  void repeat(std::string_view text) {
    if (m_last == Last::repeat && (text == "?" || text == "+")) {
      m_last = Last::modified_repeat;  // lazy or possessive
    } else if (m_last == Last::repeat || m_last == Last::modified_repeat) {
      return refuse("it repeats a repeat, which Python's re refuses");
    } else if (m_last == Last::assertion) {
      return refuse("it repeats an assertion, which Python's re refuses");
    } else {
      // After Last::nothing, as in a pattern that starts with '*', the repeat is copied too and
      // PCRE2 judges it.
      m_last = Last::repeat;
    }
    m_out.append(text);
  }

  // `{` at m_at: a repeat "{n}", "{n,}", "{n,m}", else text.
  void brace() {
    std::size_t j = m_at + 1;
    while (j < m_in.size() && is_digit(m_in[j])) ++j;
    const bool low = j > m_at + 1;
    bool comma = false;
    if (j < m_in.size() && m_in[j] == ',') {
      comma = true;
      ++j;
      while (j < m_in.size() && is_digit(m_in[j])) ++j;
    }
    if (j < m_in.size() && m_in[j] == '}' && (low || comma)) {
      if (!low) return refuse("{,n} is a repeat to Python's re and text to PCRE2");
      repeat(m_in.substr(m_at, j + 1 - m_at));
      m_at = j + 1;
      return;
    }
    // Just the brace is escaped; what follows it is read as ordinary items, so `a{x` becomes
    // `a\{x`.
    m_out.append("\\{");
    m_last = Last::atom;
    ++m_at;
  }

  // A backslash outside a class.
  void escape() {
    const char c = peek(1);
    m_last = Last::atom;
    if (c == '\0' && m_at + 1 >= m_in.size()) {
      m_out.push_back('\\');  // PCRE2 refuses it, as Python does
      ++m_at;
      return;
    }
    switch (c) {
      // PCRE2's own \s leaves out U+001C-U+001F even with Unicode classes on, so the set is
      // spelled out.
      case 's': m_out.append("[").append(k_python_spaces).append("]"); m_at += 2; return;
      case 'S': m_out.append("[^").append(k_python_spaces).append("]"); m_at += 2; return;
      case 'v': m_out.append("\\x0b"); m_at += 2; return;
      case 'b': case 'B': case 'A': m_last = Last::assertion; [[fallthrough]];
      case 'd': case 'D': case 'w': case 'W': case 'a': case 'f': case 'n': case 'r': case 't':
        m_out.append(m_in.substr(m_at, 2));
        m_at += 2;
        return;
      case 'Z': return refuse("\\Z ends a name to Python's re, and also before a last line end to PCRE2");
      case 'N': return refuse("\\N is a named character to Python's re and any but a line end to PCRE2");
      default: break;
    }
    if (c == 'x' || c == 'u' || c == 'U') return code_point_escape(c);
    if (c == '0') {  // octal: up to two more digits, in both
      std::size_t j = m_at + 2;
      while (j < m_at + 4 && j < m_in.size() && m_in[j] >= '0' && m_in[j] <= '7') ++j;
      m_out.append(m_in.substr(m_at, j - m_at));
      m_at = j;
      return;
    }
    if (is_digit(c)) {
      if (is_digit(peek(2))) return refuse("a group reference of two digits reads otherwise to PCRE2");
      m_out.append(m_in.substr(m_at, 2));
      m_at += 2;
      return;
    }
    if (is_letter(c)) return refuse("an escape of that letter is refused by Python's re");
    // Any other character stands for itself; a whole UTF-8 sequence at once.
    std::size_t end = m_at + 1;
    decode_utf8(m_in, end);
    m_out.append(m_in.substr(m_at, end - m_at));
    m_at = end;
  }

  // \xHH, \uHHHH, \UHHHHHHHH: exactly that many digits, as Python reads them.
  void code_point_escape(char c) {
    const std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
    if (!hex_digits(m_at + 2, digits))
      return refuse("\\x, \\u or \\U without 2, 4 or 8 hex digits is refused by Python's re");
    m_out.append("\\x{").append(m_in.substr(m_at + 2, digits)).append("}");
    m_at += 2 + digits;
  }

  // "(?" at m_at.
  void extension() {
    const std::string_view rest = m_in.substr(m_at + 2);
    // Copies the opening part of a group and pushes one entry, which item() pops at the matching
    // ')'.
    auto open = [&](std::size_t length, Group group) {
      m_out.append(m_in.substr(m_at, length));
      m_at += length;
      m_groups.push_back(group);
      m_last = Last::nothing;
    };
    if (rest.starts_with(":") || rest.starts_with("=") || rest.starts_with("!") || rest.starts_with(">"))
      return open(3, Group::plain);
    if (rest.starts_with("<=") || rest.starts_with("<!")) return open(4, Group::look_behind);
    if (rest.starts_with("P<")) return open(4, Group::plain);  // the name follows, as PCRE2 reads it too
    if (rest.starts_with("P=")) {
      const std::size_t close = rest.find(')');
      if (close == std::string_view::npos) return refuse("an unclosed group reference");
      // `close` counts from after "(?", hence the 3: in `(?P=n)` it is 3, and 6 characters are
      // copied.
      m_out.append(m_in.substr(m_at, close + 3));
      m_at += close + 3;
      m_last = Last::atom;
      return;
    }
    if (rest.starts_with("#")) {
      const std::size_t close = rest.find(')');
      if (close == std::string_view::npos) return refuse("an unclosed comment");
      // m_last stays as it was, so the repeat in `a(?#x)+` still applies to the 'a'.
      m_at += close + 3;  // nothing for PCRE2
      return;
    }
    std::size_t j = 0;
    while (j < rest.size() && std::string_view("aiLmsux-").find(rest[j]) != std::string_view::npos) ++j;
    if (j == 0 || j >= rest.size() || (rest[j] != ')' && rest[j] != ':'))
      return refuse("that kind of (?...) group is not read alike by Python's re and PCRE2");
    const std::string_view flags = rest.substr(0, j);
    for (char f : std::string_view("aLux"))
      if (flags.find(f) != std::string_view::npos)
        return refuse(std::string("the flag (?") + f + ") has no like in PCRE2");
    if (rest[j] == ':') return open(j + 3, Group::plain);
    // Python takes flags for the whole pattern only at its start, and none turned off.
    if (!m_only_flags_so_far || flags.find('-') != std::string_view::npos)
      return refuse("flags for the whole pattern after its start are refused by Python's re");
    // The ')' is copied here and does not reach item(), so nothing is pushed on m_groups.
    m_out.append(m_in.substr(m_at, j + 3));
    m_at += j + 3;
  }

  void item() {
    const char c = m_in[m_at];
    const bool flags_group = c == '(' && peek(1) == '?' && std::string_view("aiLmsux").find(peek(2)) != std::string_view::npos;
    // Cleared before the switch, so that extension() learns what came before it: `(?i)(?s)w`
    // passes, while in `w(?i)` the 'w' has cleared it and the flags are refused.
    if (!flags_group) m_only_flags_so_far = false;
    switch (c) {
      case '\\': return escape();
      case '[':
        m_out.push_back('[');
        ++m_at;
        if (peek() == '^') {
          m_out.push_back('^');
          ++m_at;
        }
        if (peek() == ']') {  // a first ']' is a member
          m_out.append("\\]");
          ++m_at;
        }
        m_in_class = true;
        m_class_escape_before = false;
        return;
      case '(':
        if (peek(1) == '?') return extension();
        if (peek(1) == '*') return refuse("'(*' is refused by Python's re");
        m_out.push_back('(');
        ++m_at;
        m_groups.push_back(Group::plain);
        m_last = Last::nothing;
        return;
      case ')':
        // A ')' without an open group must not pop an empty vector; it is copied all the same and
        // PCRE2 refuses it.
        if (!m_groups.empty()) m_groups.pop_back();
        m_out.push_back(')');
        ++m_at;
        m_last = Last::atom;
        return;
      case '|':
        if (!m_groups.empty() && m_groups.back() == Group::look_behind)
          return refuse("a look-behind with alternatives is refused by Python's re");
        m_out.push_back('|');
        ++m_at;
        m_last = Last::nothing;
        return;
      case '*': case '+': case '?':
        repeat(m_in.substr(m_at, 1));
        ++m_at;
        return;
      case '{': return brace();
      case '^': case '$':
        m_out.push_back(c);
        ++m_at;
        m_last = Last::assertion;
        return;
      default:
        // A character of several UTF-8 bytes passes through here one byte at a time and comes out
        // whole.
        m_out.push_back(c);
        ++m_at;
        m_last = Last::atom;
    }
  }

  void class_item() {
    const char c = m_in[m_at];
    if (c == ']') {
      m_out.push_back(']');
      ++m_at;
      m_in_class = false;
      m_last = Last::atom;
      return;
    }
    if (c == '[' && (peek(1) == ':' || peek(1) == '=' || peek(1) == '.'))
      return refuse("[: [= or [. inside [...] is a POSIX class to PCRE2 and text to Python's re");
    // In `[\w-z]` the '-' would start a range from a set, which is refused; in `[\w-]` it stands
    // last and is text.
    if (c == '-' && m_class_escape_before && peek(1) != ']')
      return refuse("a range from a class escape is refused by Python's re");
    if (c != '\\') {
      // `[a-\d]` is refused, but in `[-\d]` the '-' comes straight after the '[' and is a plain
      // member.
      if (c == '-' && peek(1) == '\\' && std::string_view("dDwWsS").find(peek(2)) != std::string_view::npos &&
          !m_out.ends_with("["))
        return refuse("a range to a class escape is refused by Python's re");
      m_out.push_back(c);
      ++m_at;
      m_class_escape_before = false;
      return;
    }
    const char e = peek(1);
    m_class_escape_before = false;
    switch (e) {
      // The ranges go in without brackets of their own, since the class is already open.
      case 's': m_out.append(k_python_spaces); m_at += 2; m_class_escape_before = true; return;
      case 'S': return refuse("\\S inside [...] cannot hold Python's spaces for PCRE2");
      case 'v': m_out.append("\\x0b"); m_at += 2; return;
      case 'd': case 'D': case 'w': case 'W': m_class_escape_before = true; [[fallthrough]];
      case 'a': case 'b': case 'f': case 'n': case 'r': case 't':
        m_out.append(m_in.substr(m_at, 2));
        m_at += 2;
        return;
      default: break;
    }
    if (e == 'x' || e == 'u' || e == 'U') return code_point_escape(e);
    // Inside a class a backslash with digits is a character and not a group reference, so `[\12]`
    // passes where `\12` outside is refused.
    if (e >= '0' && e <= '7') {  // octal, up to three digits in both
      std::size_t j = m_at + 1;
      while (j < m_at + 4 && j < m_in.size() && m_in[j] >= '0' && m_in[j] <= '7') ++j;
      m_out.append(m_in.substr(m_at, j - m_at));
      m_at = j;
      return;
    }
    if (is_digit(e) || is_letter(e)) return refuse("an escape of that letter or digit inside [...] is refused by Python's re");
    if (m_at + 1 >= m_in.size()) {
      m_out.push_back('\\');
      ++m_at;
      return;
    }
    std::size_t end = m_at + 1;
    decode_utf8(m_in, end);
    m_out.append(m_in.substr(m_at, end - m_at));
    m_at = end;
  }

  std::string_view m_in;
  std::size_t m_at = 0;
  std::string m_out;
  std::optional<std::string> m_why;
  bool m_in_class = false;
  bool m_class_escape_before = false;
  bool m_only_flags_so_far = true;
  Last m_last = Last::nothing;
  std::vector<Group> m_groups;
};

}  // namespace

// Owns the three PCRE2 objects. The free functions accept null, so compile() can return or throw
// while some of them are not yet made.
struct PythonRegex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;

  ~Code() {
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
    pcre2_code_free(code);
  }
};

PythonRegex::PythonRegex(std::unique_ptr<Code> code) : m_code(std::move(code)) {}
// Defined here because destroying the unique_ptr needs the complete Code, which the header only
// declares.
PythonRegex::~PythonRegex() = default;

std::unique_ptr<PythonRegex> PythonRegex::compile(std::string_view pattern, std::string& why) {
  Translation translation(pattern);
  const std::optional<std::string> translated = translation.run();
  if (!translated) {
    why = translation.why();
    return nullptr;
  }
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) throw std::bad_alloc();
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);  // Python's '.' and '$' know "\n" alone
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_unique<Code>();
  // PCRE2_ANCHORED ties the match to the start, as re.match does, and PCRE2_UCP gives \w, \d and
  // \b their Unicode meaning. PCRE2_UTF also makes PCRE2 check the pattern, so a stray byte like
  // 0xFF is refused here.
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                             PCRE2_ANCHORED | PCRE2_UTF | PCRE2_UCP, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (code->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    why = "PCRE2 refuses it: " + std::string(reinterpret_cast<const char*>(message));
    return nullptr;
  }
  code->data = pcre2_match_data_create_from_pattern(code->code, nullptr);
  code->context = pcre2_match_context_create(nullptr);
  if (code->data == nullptr || code->context == nullptr) throw std::bad_alloc();
  // Past the limit pcre2_match returns an error code, which match() reports as nullopt.
  pcre2_set_match_limit(code->context, k_match_limit);
  return std::unique_ptr<PythonRegex>(new PythonRegex(std::move(code)));
}

std::optional<bool> PythonRegex::match(std::string_view name) const {
  std::string subject;  // a byte that is not UTF-8 as one code point PCRE2 can read
  // A valid name is used in place without a copy. Otherwise the view points into `subject`, which
  // is declared outside the lambda so that it outlives the call.
  const std::string_view text = [&]() -> std::string_view {
    bool valid = true;
    for (std::size_t i = 0; i < name.size() && valid;) valid = decode_utf8(name, i).has_value();
    if (valid) return name;
    for (std::size_t i = 0; i < name.size();) {
      const std::size_t start = i;
      if (decode_utf8(name, i)) {
        subject.append(name.substr(start, i - start));
      } else if (const std::optional<char32_t> surrogate = wtf8_surrogate(name, start)) {
        append_utf8(subject, k_surrogate_stand_in + (*surrogate - 0xD800));
        i = start + 3;
      } else {
        append_byte_carrier(subject, static_cast<unsigned char>(name[start]));
        i = start + 1;
      }
    }
    return subject;
  }();
  const int rc = pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             m_code->data, m_code->context);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // Other negative codes, the match limit's among them, say neither yes nor no.
  return std::nullopt;
}
