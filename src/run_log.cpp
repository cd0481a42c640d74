/*
 * Finds one run in the record and shows the output file in its directory. print_log() reads the
 * record, lets run_to_show() choose the run, and settles from the record alone what it can before
 * it touches the file. The file is opened once, and the checks and show_file() all use that
 * descriptor, so what was checked is what is shown.
 */
#include "run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "errors.hpp"
#include "fd.hpp"
#include "file_trust.hpp"
#include "pager.hpp"
#include "run_history.hpp"

namespace fs = std::filesystem;

namespace {

// "run 1a2b3c4d", as --history shows its id.
std::string run_named(const RunRecord& run) { return "run " + run.run.substr(0, 8); }

}  // namespace

// The result refers into `runs`, which has to outlive it.
const RunRecord& run_to_show(const std::vector<RunRecord>& runs, const std::optional<std::string>& id,
                             const fs::path& file) {
  if (runs.empty()) throw Failure("--log: no run is recorded in " + file.string());
  if (!id) return runs.back();
  const RunRecord* found = nullptr;
  std::size_t matches = 0;
  for (const RunRecord& run : runs)
    if (run.run.starts_with(*id)) {
      found = &run;
      ++matches;
    }
  if (matches == 0) throw Failure("--log: no run recorded in " + file.string() + " has an id beginning with '" + *id + "'");
  if (matches > 1)
    throw Failure("--log: " + std::to_string(matches) + " recorded runs have an id beginning with '" + *id +
                  "': give more of it");
  return *found;
}

int print_log(const fs::path& file, const std::optional<std::string>& id) {
  const std::optional<std::string> text = read_run_record(file);
  const std::vector<RunRecord> runs = text ? runs_of(*text) : std::vector<RunRecord>();
  const RunRecord& run = run_to_show(runs, id, file);
  const fs::path dir = run_directory(file, run.run);
  const fs::path kept = dir / k_output_file;
  // The record holds the full path the output went to. Any path but the run's own file is the
  // site's log, which is named and not opened.
  if (run.output && *run.output != kept.string())
    throw Failure("the output of " + run_named(run) + " went to the site's own log, " + *run.output);
  const std::string none = "no output is kept for " + run_named(run);
  // Only an ended run is settled by a missing path: a run still going may have a start line
  // without one, and its file is tried below.
  if (run.ended && !run.output) throw Failure(none);
  // O_NOFOLLOW refuses a link in the file's place. O_NONBLOCK keeps a FIFO there from blocking the
  // open until a writer comes; S_ISREG below then turns it down.
  const Fd fd(::open(kept.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    struct stat st {};
    // ENOENT for the file does not say which part of the path is missing. If the directory is gone
    // too, the run was pruned; if it is there, the run wrote no output.
    if (errno == ENOENT && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT)
      throw Failure("the output of " + run_named(run) + " is no longer kept");
    if (errno == ENOENT) throw Failure(none);
    throw Failure("cannot read " + kept.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Failure("cannot examine " + kept.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Failure(kept.string() + " is not a regular file");
  if (const std::optional<std::string> why = not_private(fd.get(), st, {FileOwner::the_operator, OthersMay::not_write}))
    throw Failure("the output of " + run_named(run) + " is not shown: " + kept.string() + ": " + *why);
  return show_file(fd.get(), kept.string());
}
