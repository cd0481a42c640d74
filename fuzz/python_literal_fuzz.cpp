// Python-literal group priorities: any text gets an answer, the same one
// every time; and expressions built from the input whose int() is known
// (literals of every base, floats, True/False, strings of digits, a sign,
// nested parentheses, a trailing comment) get the known answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "inventory/python_literal.hpp"

namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  unsigned next(unsigned bound) { return m_at < m_size ? m_data[m_at++] % bound : 0; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

std::string digits(Bytes& in, const char* alphabet, unsigned radix, bool underscores) {
  std::string out(1, alphabet[in.next(radix - 1) + 1]);  // no leading zero
  for (unsigned n = in.next(12); n > 0; --n) {
    if (underscores && in.next(4) == 0) out += '_';
    out += alphabet[in.next(radix)];
  }
  return out;
}

// A literal whose int() succeeds; `signable` when literal_eval takes a sign on it.
std::string literal(Bytes& in, bool& signable) {
  signable = true;
  switch (in.next(8)) {
    case 0: return "0x" + digits(in, "0123456789abcdef", 16, true);
    case 1: return "0o" + digits(in, "01234567", 8, true);
    case 2: return "0B" + digits(in, "01", 2, true);
    case 3: return digits(in, "0123456789", 10, true) + "." + digits(in, "0123456789", 10, false);
    case 4: return digits(in, "0123456789", 10, false) + "e" + std::to_string(in.next(280));
    case 5: signable = false; return in.next(2) ? "True" : "False";
    case 6: signable = false; return in.next(2) ? "'" + digits(in, "0123456789", 10, false) + "'"
                                                : "b\"" + digits(in, "0123456789", 10, false) + "\"";
    default: return digits(in, "0123456789", 10, true);
  }
}

void check_built(Bytes in) {
  bool signable = false;
  const std::string inner = literal(in, signable);
  const unsigned outer = in.next(20), middle = in.next(20);
  std::string text(outer, '(');
  if (signable && in.next(2)) text += in.next(2) ? "-" : "+";
  text += std::string(middle, '(') + inner + std::string(outer + middle, ')');
  // One more closing parenthesis, or a word after the number, and neither
  // literal_eval nor int() takes it.
  std::string broken = in.next(2) ? text + ")" : "(" + inner + " x)";
  if (in.next(3) == 0) {
    text += "  # priority";
    broken += "  # priority";
  }
  FUZZ_REQUIRE(literal_int_ok(text));
  FUZZ_REQUIRE(!literal_int_ok(broken));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0xff) {
    check_built(Bytes(data + 1, size - 1));
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ok = literal_int_ok(text);
  FUZZ_REQUIRE(literal_int_ok(text) == ok);
  return 0;
}
