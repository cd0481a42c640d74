#include "address.hpp"

#include <cctype>
#include <optional>

namespace {

constexpr std::string_view k_hidden = "***";
constexpr std::string_view k_authority_end = "/?#";
constexpr std::string_view k_authority_end_in_text = "/?# \t\r\n\f\v'\"<>";

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The length of the leading scheme of `address`, 0 when there is none (a
// "://" later on belongs to a path or query).
std::size_t scheme_length(std::string_view address) {
  const std::size_t mark = address.find("://");
  if (mark == std::string_view::npos || mark == 0) return 0;
  if (!std::isalpha(static_cast<unsigned char>(address[0]))) return 0;
  for (std::size_t i = 1; i < mark; ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return mark;
}

// Where the authority of `address` starts: after a leading "scheme://", else
// at the start.
std::size_t authority_start(std::string_view address) {
  const std::size_t length = scheme_length(address);
  return length == 0 ? 0 : length + 3;
}

// The non-empty password of the authority starting at `start`, and the end
// of that authority.
std::optional<Span> password_in(std::string_view text, std::size_t start, std::string_view stops,
                                std::size_t& authority_end) {
  authority_end = text.find_first_of(stops, start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  const std::string_view authority = text.substr(start, authority_end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon + 1 >= at) return std::nullopt;
  return Span{start + colon + 1, start + at};
}

}  // namespace

std::string address_scheme(std::string_view address) {
  std::string scheme(address.substr(0, scheme_length(address)));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

bool address_has_password(std::string_view address) {
  std::size_t end = 0;
  return password_in(address, authority_start(address), k_authority_end, end).has_value();
}

std::string redact_address(std::string_view address) {
  std::size_t end = 0;
  const std::optional<Span> password = password_in(address, authority_start(address), k_authority_end, end);
  if (!password) return std::string(address);
  std::string out(address.substr(0, password->begin));
  out += k_hidden;
  out += address.substr(password->end);
  return out;
}

std::string redact_addresses(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark)) {
    std::size_t end = 0;
    const std::optional<Span> password = password_in(text, mark + 3, k_authority_end_in_text, end);
    if (password) {
      out += text.substr(copied, password->begin - copied);
      out += k_hidden;
      copied = password->end;
    }
    mark = end;
  }
  out += text.substr(copied);
  return out;
}
