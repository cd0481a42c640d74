// The inventory library's command: lists an inventory file's hosts, for the
// comparison with Ansible (an end-to-end test) and the benchmark.
//   list-hosts FILE          hosts one per line, warnings on stderr
//   list-hosts --count FILE  the number of hosts and the peak memory of the
//                            parse in KiB (VmHWM: this program's own pages,
//                            not those of whoever started it)
//   list-hosts --limit LIMIT FILE
//                            the hosts the limit keeps, one per line, or
//                            "not checked: REASON" (exit status 3), or
//                            "refused: REASON" where Ansible stops on the
//                            limit (exit status 4); a limit file is read
//                            relative to the current directory
//   list-hosts --limit-time LIMIT FILE
//                            the median time of the limit check in
//                            microseconds (the file read once, before)
#include "inventory/inventory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The median of a few runs of the check, in microseconds.
long long limit_microseconds(const InventoryListing& listing, std::string_view limit) {
  std::vector<long long> runs;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const LimitMatch match = match_limit(listing, limit, ".");
    const auto end = std::chrono::steady_clock::now();
    if (!match.checked) return -1;  // refused too
    runs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
  }
  std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool count = argc == 3 && std::string_view(argv[1]) == "--count";
  const bool limit = argc == 4 && std::string_view(argv[1]) == "--limit";
  const bool limit_time = argc == 4 && std::string_view(argv[1]) == "--limit-time";
  if (argc != 2 && !count && !limit && !limit_time) {
    std::fprintf(stderr, "usage: list-hosts [--count | --limit LIMIT | --limit-time LIMIT] FILE\n");
    return 2;
  }
  const InventoryListing listing = read_inventory_file(argv[argc - 1]);
  for (const std::string& warning : listing.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  if (listing.plugin_configuration)
    std::fprintf(stderr, "warning: %s configures an inventory plugin: only Ansible can list it\n", argv[argc - 1]);
  if (limit_time) {
    const long long us = limit_microseconds(listing, argv[2]);
    if (us < 0) {
      std::printf("not checked\n");
      return 3;
    }
    std::printf("%lld\n", us);
    return 0;
  }
  if (limit) {
    const LimitMatch match = match_limit(listing, argv[2], ".");
    if (!match.refused.empty()) {
      std::printf("refused: %s\n", match.refused.c_str());
      return 4;
    }
    if (!match.checked) {
      std::printf("not checked: %s\n", match.not_checked.c_str());
      return 3;
    }
    for (const std::string& host : match.selected) std::printf("%s\n", host.c_str());
    return 0;
  }
  if (count) {
    std::printf("%zu %ld\n", listing.hosts.size(), peak_kib());
    return 0;
  }
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  for (const std::string& host : listing.hosts) {
    std::fwrite(host.data(), 1, host.size(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
