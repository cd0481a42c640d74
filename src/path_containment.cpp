/*
 * Resolves both paths with canonical, which fails on whatever does not exist, and compares the
 * results component by component.
 */
#include "path_containment.hpp"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

Containment real_path_within(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return Containment::missing;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return Containment::missing;
  // Component by component: "/repo2" is not under "/repo".
  const auto [root_end, path_end] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  // Matching all of the root is enough, so the root itself counts as inside.
  return root_end == real_root.end() ? Containment::inside : Containment::outside;
}
