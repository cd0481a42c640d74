// The .env reader on any text: the names, line numbers and warnings its
// header promises, the size limits, and that every value it gives survives
// being written back to a file and read again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "dotenv.hpp"

namespace {

std::optional<std::string> environment(const std::string& name) {
  if (name == "HOME") return std::string("/home/operator");
  if (name == "EMPTY") return std::string();
  if (name == "LONG") return std::string(4096, 'l');
  return std::nullopt;
}

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The number in "line N: ..." (0 when the text does not start that way).
int line_of(const std::string& message) {
  if (message.rfind("line ", 0) != 0) return 0;
  int n = 0;
  std::size_t i = 5;
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9' && n < 100'000'000; ++i)
    n = n * 10 + (message[i] - '0');
  return i < message.size() && message[i] == ':' ? n : 0;
}

// `value` in double quotes with every special character escaped, so the
// reader must give it back byte for byte.
std::string double_quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DotenvParse parse = parse_dotenv(text, environment);

  int lines = 1;
  for (char c : text) lines += c == '\n';
  int previous = 0;
  std::size_t total = 0;
  for (const DotenvAssignment& a : parse.assignments) {
    FUZZ_REQUIRE(valid_name(a.name));
    FUZZ_REQUIRE(a.line > previous && a.line <= lines);
    FUZZ_REQUIRE(a.value.find('\0') == std::string::npos);
    FUZZ_REQUIRE(a.value.size() <= k_dotenv_value_limit);
    previous = a.line;
    total += a.value.size();
  }
  FUZZ_REQUIRE(total <= k_dotenv_total_limit);
  for (const std::string& w : parse.warnings) {
    const int line = line_of(w);
    FUZZ_REQUIRE(line >= 1 && line <= lines);
    FUZZ_REQUIRE(w.size() > 14 && w.compare(w.size() - 14, 14, "; line skipped") == 0);
    FUZZ_REQUIRE(w.find('\n') == std::string::npos);
  }
  if (parse.error) {
    const int line = line_of(*parse.error);
    FUZZ_REQUIRE(line >= 1 && line <= lines && line > previous);
  }

  // Written back one per line in double quotes, the values read back
  // unchanged (up to a size that keeps the runs fast: past it the escapes
  // repeat what smaller values already showed).
  if (total > (std::size_t{1} << 20)) return 0;
  std::string written;
  for (const DotenvAssignment& a : parse.assignments) written += a.name + "=" + double_quoted(a.value) + "\n";
  const DotenvParse again = parse_dotenv(written, environment);
  FUZZ_REQUIRE(again.warnings.empty() && !again.error);
  FUZZ_REQUIRE(again.assignments.size() == parse.assignments.size());
  for (std::size_t i = 0; i < again.assignments.size(); ++i) {
    FUZZ_REQUIRE(again.assignments[i].name == parse.assignments[i].name);
    FUZZ_REQUIRE(again.assignments[i].value == parse.assignments[i].value);
  }
  return 0;
}
