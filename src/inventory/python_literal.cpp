#include "python_literal.hpp"

#include "python_text.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

bool lower_is(char c, char want) { return c == want || c == want - ('a' - 'A'); }

constexpr int k_max_nesting = 200;

// A reader over one line of Python expression, without recursion.
class Literal {
 public:
  explicit Literal(std::string_view s) : m_s(s) {}

  bool int_ok() {
    blanks();
    if (!item()) return false;
    blanks();
    return m_i == m_s.size();
  }

 private:
  char peek(std::size_t ahead = 0) const { return m_i + ahead < m_s.size() ? m_s[m_i + ahead] : '\0'; }

  void blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\f') ++m_i;
    if (peek() == '#') m_i = m_s.size();  // a comment runs to the end of the line
  }

  // ( * [sign ( *] value ) * : parentheses may wrap the value and the number
  // after a sign; counted, not recursed into.
  bool item() {
    int depth = 0;
    if (!open_parentheses(depth)) return false;
    bool ok = false;
    if (peek() == '+' || peek() == '-') {
      ++m_i;
      blanks();
      ok = open_parentheses(depth) && number();  // literal_eval allows a sign on a number only
    } else if (is_digit(peek()) || peek() == '.') {
      ok = number();
    } else {
      ok = word("True") || word("False") || strings();
    }
    for (; ok && depth > 0; --depth) {
      blanks();
      if (peek() != ')') return false;
      ++m_i;
    }
    return ok;
  }

  // Python's tokenizer refuses deeper nesting ("too many nested parentheses").
  bool open_parentheses(int& depth) {
    while (peek() == '(') {
      if (++depth > k_max_nesting) return false;
      ++m_i;
      blanks();
    }
    return true;
  }

  bool word(std::string_view w) {
    if (m_s.substr(m_i, w.size()) != w || is_word(peek(w.size()))) return false;
    m_i += w.size();
    return true;
  }

  // digit (_? digit)* of the given class; false when there is none.
  template <class Pred>
  bool digit_part(Pred pred) {
    if (!pred(peek())) return false;
    while (pred(peek()) || (peek() == '_' && pred(peek(1)))) m_i += peek() == '_' ? 2 : 1;
    return true;
  }

  bool number() {
    if (!is_digit(peek()) && !(peek() == '.' && is_digit(peek(1)))) return false;
    const std::size_t start = m_i;
    if (peek() == '0' && (lower_is(peek(1), 'x') || lower_is(peek(1), 'o') || lower_is(peek(1), 'b'))) {
      const char base = peek(1) | 0x20;
      m_i += 2;
      if (peek() == '_') ++m_i;
      const bool ok = base == 'x'   ? digit_part(is_hex)
                      : base == 'o' ? digit_part([](char c) { return c >= '0' && c <= '7'; })
                                    : digit_part([](char c) { return c == '0' || c == '1'; });
      return ok && !is_word(peek()) && peek() != '.';
    }
    bool is_float = false;
    if (peek() != '.') digit_part(is_digit);
    const std::string_view whole = m_s.substr(start, m_i - start);
    if (peek() == '.') {
      ++m_i;
      is_float = true;
      if (is_digit(peek())) digit_part(is_digit);
      else if (whole.empty()) return false;
    }
    if (lower_is(peek(), 'e')) {
      const std::size_t mark = m_i;
      ++m_i;
      if (peek() == '+' || peek() == '-') ++m_i;
      if (!digit_part(is_digit)) m_i = mark;  // then `e` is a stray letter below
      else is_float = true;
    }
    if (is_word(peek()) || peek() == '.') return false;  // 5j, 1_, 0x1p3, 1.2.3
    if (!is_float) {
      // decimal ints take no leading zero, but 0, 00, 0_0 are fine
      return whole[0] != '0' || whole.find_first_not_of("0_") == std::string_view::npos;
    }
    std::string text;
    for (char c : m_s.substr(start, m_i - start))
      if (c != '_') text += c;
    return std::isfinite(std::strtod(text.c_str(), nullptr));  // int() of inf overflows
  }

  // One or more adjacent string literals, all str or all bytes.
  bool strings() {
    std::string text;
    int kind = 0;  // 1 str, 2 bytes
    while (true) {
      std::size_t p = m_i;
      std::string prefix;
      while (p < m_s.size() && is_alpha(m_s[p]) && prefix.size() < 3) prefix += static_cast<char>(m_s[p++] | 0x20);
      if (p >= m_s.size() || (m_s[p] != '\'' && m_s[p] != '"')) return false;
      // f-strings are no literals
      if (!(prefix.empty() || prefix == "r" || prefix == "u" || prefix == "b" || prefix == "br" || prefix == "rb"))
        return false;
      const bool raw = prefix.find('r') != std::string::npos;
      const bool bytes = prefix.find('b') != std::string::npos;
      if (kind != 0 && kind != (bytes ? 2 : 1)) return false;
      kind = bytes ? 2 : 1;
      m_i = p;
      if (!string_body(raw, bytes, text)) return false;
      blanks();
      if (!(peek() == '\'' || peek() == '"' || is_alpha(peek()))) break;
    }
    return is_python_int(text);
  }

  bool string_body(bool raw, bool bytes, std::string& out) {
    const char q = peek();
    const bool triple = peek(1) == q && peek(2) == q;
    m_i += triple ? 3 : 1;
    while (true) {
      if (m_i >= m_s.size()) return false;
      const char c = m_s[m_i];
      if (c == q && (!triple || (peek(1) == q && peek(2) == q))) {
        m_i += triple ? 3 : 1;
        return true;
      }
      if (bytes && static_cast<unsigned char>(c) >= 0x80) return false;
      if (c != '\\') {
        out += c;
        ++m_i;
        continue;
      }
      if (m_i + 1 >= m_s.size()) return false;
      const char e = m_s[m_i + 1];
      if (raw) {
        out += c;
        out += e;
        m_i += 2;
        continue;
      }
      m_i += 2;
      if (!escape(e, bytes, out)) return false;
    }
  }

  bool escape(char e, bool bytes, std::string& out) {
    static constexpr std::string_view k_simple = "\\'\"abfnrtv";
    static constexpr std::string_view k_values = "\\'\"\a\b\f\n\r\t\v";
    if (const std::size_t k = k_simple.find(e); k != std::string_view::npos) {
      out += k_values[k];
      return true;
    }
    if (e >= '0' && e <= '7') {
      int value = e - '0';
      for (int n = 0; n < 2 && peek() >= '0' && peek() <= '7'; ++n) value = value * 8 + (m_s[m_i++] - '0');
      append_code_point(static_cast<unsigned long>(value), bytes, out);
      return true;
    }
    const std::size_t width = e == 'x' ? 2 : !bytes && e == 'u' ? 4 : !bytes && e == 'U' ? 8 : 0;
    if (width == 0) {  // unknown escapes stay as written; \N{...} names are not looked up
      out += '\\';
      out += e;
      return true;
    }
    unsigned long value = 0;
    for (std::size_t n = 0; n < width; ++n) {
      if (!is_hex(peek())) return false;
      const char h = m_s[m_i++];
      value = value * 16 + static_cast<unsigned long>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    if (value > 0x10ffff) return false;
    append_code_point(value, bytes, out);
    return true;
  }

  // A str escape stands for a code point (int() takes Unicode digits); in
  // bytes anything past ASCII only needs to be no digit.
  static void append_code_point(unsigned long cp, bool bytes, std::string& out) {
    if (cp < 0x80 || bytes) {
      out += cp < 0x80 ? static_cast<char>(cp) : '\x80';
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  std::string_view m_s;
  std::size_t m_i = 0;
};

}  // namespace

bool literal_int_ok(std::string_view text) {
  text = strip_unicode(text);  // Ansible strips the value with str.strip()
  return is_python_int(text) || Literal(text).int_ok();
}
