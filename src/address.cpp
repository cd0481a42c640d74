#include "address.hpp"

#include <cctype>
#include <optional>

#include "utf8.hpp"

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
  // The first ':' of the decoded user information, written or encoded.
  std::size_t colon = std::string_view::npos;
  std::size_t after = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (authority[i] == ':') {
      colon = i;
      after = i + 1;
      break;
    }
    if (authority[i] == '%' && i + 2 < at && authority[i + 1] == '3' &&
        (authority[i + 2] == 'A' || authority[i + 2] == 'a')) {
      colon = i;
      after = i + 3;
      break;
    }
  }
  if (colon == std::string_view::npos || after >= at) return std::nullopt;
  return Span{start + after, start + at};
}

// Where the authority of `address` ends: at the first '/', '?' or '#' after
// its start, else at the end.
std::size_t authority_end(std::string_view address, std::size_t start) {
  const std::size_t end = address.find_first_of(k_authority_end, start);
  return end == std::string_view::npos ? address.size() : end;
}

// The host and port of the authority [start, end): after its last '@'.
Span host_in(std::string_view address, std::size_t start, std::size_t end) {
  const std::size_t at = address.substr(start, end - start).rfind('@');
  return Span{at == std::string_view::npos ? start : start + at + 1, end};
}

// The port of the scheme when none is written.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

// "host[:port]" in lower case, without the scheme's own port.
std::string server_of(std::string_view host_and_port, std::string_view scheme) {
  // An IPv6 literal holds colons of its own: the port follows its ']'.
  const std::size_t close = host_and_port.front() == '[' ? host_and_port.find(']') : 0;
  const std::size_t colon = close == std::string_view::npos ? close : host_and_port.find(':', close);
  std::string_view host = host_and_port;
  if (colon != std::string_view::npos && !default_port(scheme).empty() &&
      host_and_port.substr(colon + 1) == default_port(scheme))
    host = host_and_port.substr(0, colon);
  return ascii_lower(host);
}

}  // namespace

std::string address_host(std::string_view address) {
  const std::size_t length = scheme_length(address);
  if (length == 0) return {};
  const std::size_t start = length + 3;
  const Span host = host_in(address, start, authority_end(address, start));
  return std::string(address.substr(host.begin, host.end - host.begin));
}

std::string address_for_comparing(std::string_view address) {
  const std::size_t length = scheme_length(address);
  if (length == 0) return std::string(address);
  const std::size_t start = length + 3;
  const std::size_t end = authority_end(address, start);
  const Span host = host_in(address, start, end);
  std::string out(address.substr(0, start));
  if (host.begin < host.end)
    out += server_of(address.substr(host.begin, host.end - host.begin), address_scheme(address));
  out += address.substr(end);
  return out;
}

std::string address_without_user_info(std::string_view address) {
  const std::size_t length = scheme_length(address);
  if (length == 0) return std::string(address);
  const std::size_t start = length + 3;
  const Span host = host_in(address, start, authority_end(address, start));
  return std::string(address.substr(0, start)) + std::string(address.substr(host.begin));
}

std::string address_server(std::string_view address) {
  const std::string host = address_host(address);
  return host.empty() ? host : server_of(host, address_scheme(address));
}

std::string address_scheme(std::string_view address) {
  return ascii_lower(address.substr(0, scheme_length(address)));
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
