// The inventory reader on any file text (YAML, and INI when YAML refuses it):
// each host once, one-line warnings, and the same answer every time. The
// limit check over it (subscripts over parent groups, regexes) keeps hosts
// of the listing, each once, and a subscript at most as many as it names.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "inventory/inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const InventoryListing listing = list_inventory_hosts(text);

  std::set<std::string_view> seen;
  for (const std::string& host : listing.hosts) {
    FUZZ_REQUIRE(!host.empty());
    FUZZ_REQUIRE(seen.insert(host).second);
  }
  for (const std::string& warning : listing.warnings) {
    FUZZ_REQUIRE(!warning.empty());
    FUZZ_REQUIRE(warning.find('\n') == std::string::npos);
  }
  // Reading a million names twice under the sanitizers takes longer than
  // the timeout; the smaller listings show a difference just as well.
  if (listing.hosts.size() > 10'000) return 0;
  const InventoryListing again = list_inventory_hosts(text);
  FUZZ_REQUIRE(again.hosts == listing.hosts);
  FUZZ_REQUIRE(again.warnings == listing.warnings);
  struct Limit {
    const char* text;
    std::size_t at_most;
  };
  const Limit k_limits[] = {{"all[0]", 1}, {"*[1:3]", 3}, {"all[-1],!~.*1$", 1}, {"~(?i)W|d\\d", SIZE_MAX},
                            {"*b*:&~[^x]", SIZE_MAX}};
  for (const Limit& limit : k_limits) {
    const LimitMatch match = match_limit(listing, limit.text, "/nonexistent");
    if (!match.checked) continue;
    const std::set<std::string> kept(match.selected.begin(), match.selected.end());
    FUZZ_REQUIRE(kept.size() == match.selected.size() && kept.size() <= limit.at_most);
    for (const std::string& host : kept) FUZZ_REQUIRE(seen.count(host) == 1);
  }
  return 0;
}
