// Times untrusted_in_tree() on the directory given: the median of RUNS walks,
// in microseconds, on standard output. Exits 1 when the tree does not pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "file_trust.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_tree_walk DIR [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<UntrustedDirectory> bad = untrusted_in_tree(argv[1]);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (bad) {
      std::fprintf(stderr, "%s: %s\n", bad->path.c_str(), bad->reason.c_str());
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("%.0f\n", times[times.size() / 2]);
  return 0;
}
