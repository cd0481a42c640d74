// Times the inventory reader on a file, or prints its listing.
//   bench_inventory --list FILE          hosts one per line, warnings on stderr
//   bench_inventory FILE [REPEAT]        best time of REPEAT reads, in seconds
#include "inventory.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--list") {
    const InventoryListing listing = read_inventory_file(argv[2]);
    for (const std::string& warning : listing.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
    for (const std::string& host : listing.hosts) std::printf("%s\n", host.c_str());
    return 0;
  }
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bench_inventory --list FILE | bench_inventory FILE [REPEAT]\n");
    return 2;
  }
  const int repeat = argc == 3 ? std::atoi(argv[2]) : 1;
  double best = 0;
  std::size_t hosts = 0;
  for (int i = 0; i < (repeat > 0 ? repeat : 1); ++i) {
    const auto start = std::chrono::steady_clock::now();
    const InventoryListing listing = read_inventory_file(argv[1]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (i == 0 || seconds < best) best = seconds;
    hosts = listing.hosts.size();
  }
  std::printf("hosts %zu seconds %.6f\n", hosts, best);
  return 0;
}
