#pragma once
// Whether a path from the repository stays inside the working copy once
// every symbolic link on it is resolved.

#include <filesystem>

enum class Containment { inside, outside, missing };

// `inside` when the real path of `path` is the real path of `root` or lies
// under it; `missing` when `path` (or a link on it) leads nowhere, or `root`
// has no real path; `outside` otherwise.
Containment real_path_within(const std::filesystem::path& root, const std::filesystem::path& path);
