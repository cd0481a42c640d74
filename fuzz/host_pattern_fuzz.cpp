// Host patterns: either a ReadError (or TooLarge) or at most a million
// names, none left with a range in it, a pattern without ranges standing for
// itself (port dropped), and, for a built range, exactly the names it counts;
// an empty range gives no names whatever the ranges before it would make.
// A limit splits into stripped pieces of itself (on ',' when it holds one,
// else whole when it is one address, else between blanks, ':' and brackets
// outside complete "[...]" parts), and the limit check keeps each host of
// a small inventory at most once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "inventory/host_pattern.hpp"
#include "inventory/inventory.hpp"
#include "inventory/python_text.hpp"
#include "inventory/read_error.hpp"

namespace {

void check_any(std::string_view pattern) {
  std::vector<std::string> names;
  try {
    names = expand_host_pattern(pattern);
  } catch (const ReadError& e) {
    FUZZ_REQUIRE(std::string_view(e.what()).find('\n') == std::string_view::npos);
    return;
  } catch (const TooLarge& e) {
    FUZZ_REQUIRE(std::string_view(e.what()).find('\n') == std::string_view::npos);
    return;
  }
  FUZZ_REQUIRE(names.size() <= 1'000'000);
  const std::string_view name = drop_port(pattern);
  FUZZ_REQUIRE(name.size() <= pattern.size());
  if (name.find('[') == std::string_view::npos) {
    FUZZ_REQUIRE(names.size() == 1 && names[0] == name);
    return;
  }
  for (const std::string& n : names) FUZZ_REQUIRE(n.find('[') == std::string::npos);
}

// "<head>[first:last:step]<tail>" with small numbers: the names are known.
void check_built(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const unsigned first = data[0] % 40, last = data[1] % 40, step = data[2] % 5 + 1;
  const bool padded = data[3] & 1;
  std::string head, tail;
  for (std::size_t i = 4; i < size && i < 20; ++i) (data[i] & 1 ? tail : head) += "abcdefgh"[data[i] % 8];
  auto number = [&](unsigned v) { return padded && v < 10 ? "0" + std::to_string(v) : std::to_string(v); };
  std::string pattern = head + "[" + number(first) + ":" + number(last) + ":" + std::to_string(step) + "]" +
                              tail;
  std::vector<std::string> want;
  for (unsigned v = first; v <= last; v += step) want.push_back(head + number(v) + tail);
  // In front of an empty range, ranges of a trillion names make none.
  if (want.empty() && (data[3] & 2)) pattern.insert(0, "n[0:999999][0:999999]");
  std::vector<std::string> names;
  try {
    names = expand_host_pattern(pattern);
  } catch (const ReadError&) {
    FUZZ_REQUIRE(!"a well-formed range is refused");
  }
  FUZZ_REQUIRE(names == want);
}

// Whether `piece` holds a separator of the old ':' form outside complete "[...]" parts.
bool holds_separator(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '[') {
      const std::size_t close = piece.find(']', i + 1);
      if (close == std::string_view::npos) return true;
      i = close;
    } else if (piece[i] == ':' || piece[i] == ']' || space_at(piece, i) != 0) {
      return true;
    }
  }
  return false;
}

void check_split(std::string_view limit) {
  const std::vector<std::string_view> pieces = split_limit(limit);
  const bool comma = limit.find(',') != std::string_view::npos;
  for (std::string_view piece : pieces) {
    FUZZ_REQUIRE(!piece.empty() && strip_unicode(piece) == piece);
    FUZZ_REQUIRE(piece.data() >= limit.data() && piece.data() + piece.size() <= limit.data() + limit.size());
    if (comma) FUZZ_REQUIRE(piece.find(',') == std::string_view::npos);
  }
  if (!comma && is_address(limit)) {
    FUZZ_REQUIRE(pieces.size() == 1 && pieces[0] == strip_unicode(limit));
  } else if (!comma) {
    for (std::string_view piece : pieces) FUZZ_REQUIRE(!holds_separator(piece));
  }
  if (limit.find('@') != std::string_view::npos) return;  // no file of this machine is read here
  static const InventoryListing listing = list_inventory_hosts(
      "all:\n  hosts:\n    localhost:\n    '!x':\n  children:\n    web:\n      hosts:\n        web[1:3]:\n"
      "    db:\n      hosts:\n        db1:\n");
  const LimitMatch match = match_limit(listing, limit, "/nonexistent");
  if (!match.checked) return;
  const std::set<std::string> kept(match.selected.begin(), match.selected.end());
  FUZZ_REQUIRE(kept.size() == match.selected.size() && match.matched == kept.size() && kept.size() <= match.hosts);
  for (const std::string& host : kept)
    FUZZ_REQUIRE(std::find(listing.hosts.begin(), listing.hosts.end(), host) != listing.hosts.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0xff) {
    check_built(data + 1, size - 1);
    return 0;
  }
  if (data[0] == 0xfe) {
    check_split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  check_any(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
