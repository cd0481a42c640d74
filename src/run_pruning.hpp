#pragma once
// The bounds on the runs' own directories (runs/RUN-ID beside the record of
// runs): the newest k_pruned_to_runs of them, and k_pruned_to_bytes in all.
//
// - Pruned when a run starts, oldest first (by the directory's modification
//   time, which moves when Ansible adds a file), until both bounds hold.
// - Never the starting run's own directory, nor one another launcher holds
//   (hold_run_directory()): a run still going keeps its output.
// - Only entries named as run ids (32 hexadecimal digits) that are
//   directories count; anything else there is left alone.
// - A directory that cannot be removed is passed over (the next oldest goes
//   instead) and reported in the one warning the pruning returns.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "fd.hpp"

inline constexpr std::size_t k_pruned_to_runs = 100;
inline constexpr std::uintmax_t k_pruned_to_bytes = std::uintmax_t{256} << 20;

struct PruneBounds {
  std::size_t runs = k_pruned_to_runs;
  std::uintmax_t bytes = k_pruned_to_bytes;
};

// What removing one directory came to: "" when it is gone, or why not;
// `in_use` when another launcher holds it.
struct Removal {
  bool in_use = false;
  std::string error;
};
using RemoveRunDirectory = std::function<Removal(const std::filesystem::path&)>;

// Removes `dir` with everything in it unless another launcher holds it.
Removal remove_unused_run_directory(const std::filesystem::path& dir);

// A shared hold on the run directory `dir` for as long as the descriptor
// lives (an empty one when it cannot be opened): pruning passes it over.
Fd hold_run_directory(const std::filesystem::path& dir);

// Prunes the directories in `runs_dir` to `bounds`, keeping `current`'s.
// Nothing when all went well, or the one warning to print.
std::optional<std::string> prune_run_directories(const std::filesystem::path& runs_dir, const std::string& current,
                                                 PruneBounds bounds = {},
                                                 const RemoveRunDirectory& remove = remove_unused_run_directory);
