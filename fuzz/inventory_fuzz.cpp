// The inventory reader on any file text (YAML, and INI when YAML refuses it):
// each host once, one-line warnings, and the same answer every time.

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
  return 0;
}
