// Prints the inventory reader's listing of FILE, for the benchmark and the
// comparison with Ansible (both time it from outside):
//   bench_inventory --list FILE          hosts one per line, warnings on stderr
#include "inventory.hpp"

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--list") {
    std::fprintf(stderr, "usage: bench_inventory --list FILE\n");
    return 2;
  }
  const InventoryListing listing = read_inventory_file(argv[2]);
  for (const std::string& warning : listing.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  for (const std::string& host : listing.hosts) std::printf("%s\n", host.c_str());
  return 0;
}
