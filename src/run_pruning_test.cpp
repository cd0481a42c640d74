/*
 * Runs the pruning on real directories with set ages and sizes and checks which are left. Each
 * case builds its runs, takes the holds, prunes through a remover that can be made to fail, and
 * compares the survivors and the warning. Runs are known by their index, 0 being the oldest.
 */
#include "run_pruning.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Run `n`'s id: run 0 is the oldest.
std::string run_id(int n) { return std::string(31, '0') + static_cast<char>('a' + n); }

// The numbers in `current`, `held`, `unremovable` and `kept` are indexes into `bytes`.
struct Case {
  const char* why;
  std::vector<std::uintmax_t> bytes;  // a run directory each, oldest first
  PruneBounds bounds;
  int current;                  // the starting run
  std::set<int> held;           // held by another launcher
  std::set<int> unremovable;    // removal fails
  std::set<int> kept;
  bool warned;
};

// In the size case the total goes from 100 to 60 to 30, which fits 35, so runs 2 and 3 stay. Where
// the starting run alone has 50 bytes against a bound of 10, both others go and the bound is still
// exceeded. A held or unremovable run 0 still counts: with four runs and a bound of two, runs 1
// and 2 go in its place.
const Case k_cases[] = {
    {"within both bounds: nothing goes", {10, 10, 10}, {3, 100}, 2, {}, {}, {0, 1, 2}, false},
    {"the count bound: the oldest go", {1, 1, 1, 1, 1}, {3, 100}, 4, {}, {}, {2, 3, 4}, false},
    {"the size bound: the oldest go until the rest fit", {40, 30, 20, 10}, {10, 35}, 3, {}, {}, {2, 3}, false},
    {"the starting run stays, even the oldest and over the bound", {50, 1, 1}, {1, 10}, 0, {}, {}, {0}, false},
    {"a run another launcher holds stays; the next oldest goes", {1, 1, 1, 1}, {2, 100}, 3, {0}, {}, {0, 3}, false},
    {"a directory that cannot be removed: the next goes, one warning", {1, 1, 1, 1}, {2, 100}, 3, {}, {0},
     {0, 3}, true},
};

// To be called after the directory's files are written, since adding one moves its modification
// time to now.
void set_age(const fs::path& dir, int seconds_ago) {
  const struct timespec times[2] = {{::time(nullptr) - seconds_ago, 0}, {::time(nullptr) - seconds_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

TEST(RunPruning, KeepsTheNewestRunsWithinBothBounds) {
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    const test_support::TempDir dir;
    const fs::path runs = dir / "runs";
    // Keeps the locks until the end of the case, past the pruning.
    std::vector<Fd> holds;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      const fs::path run = runs / run_id(static_cast<int>(i));
      dir.write(run / "output.log", std::string(c.bytes[i], 'x'));
      // Run 0 is 1000 seconds old and each later one a second younger, so the order does not
      // depend on how fast the test writes.
      set_age(run, 1000 - static_cast<int>(i));
      // The hold works inside one process too: flock() belongs to each separate open of the
      // directory, so the remover's own descriptor is refused.
      if (c.held.count(static_cast<int>(i))) holds.push_back(hold_run_directory(run));
    }
    dir.write("runs/notes.txt", std::string(1000, 'x'));  // not a run: left alone, not counted
    // Fails for the chosen runs without touching them and hands the others to the real remover, so
    // that the locks are really tried.
    const RemoveRunDirectory remove = [&c](const fs::path& run) {
      for (int i : c.unremovable)
        if (run.filename() == run_id(i)) return Removal{.in_use = false, .error = "Operation not permitted"};
      return remove_unused_run_directory(run);
    };
    const std::optional<std::string> warning = prune_run_directories(runs, run_id(c.current), c.bounds, remove);
    std::set<int> kept;
    for (std::size_t i = 0; i < c.bytes.size(); ++i)
      if (fs::exists(runs / run_id(static_cast<int>(i)))) kept.insert(static_cast<int>(i));
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(fs::exists(runs / "notes.txt"));
    if (c.warned)
      EXPECT_EQ(warning, "the directories of older runs are not all pruned: cannot remove " +
                             (runs / run_id(*c.unremovable.begin())).string() + ": Operation not permitted");
    else
      EXPECT_EQ(warning, std::nullopt);
  }
}

// Nothing is created before the call: a missing directory must give no warning.
TEST(RunPruning, NoDirectoryOfRunsYetIsNothingToDo) {
  const test_support::TempDir dir;
  EXPECT_EQ(prune_run_directories(dir / "runs", run_id(0)), std::nullopt);
}

}  // namespace
