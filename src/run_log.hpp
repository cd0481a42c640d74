#pragma once
// --log: the output a recorded run kept (Ansible's log file in the run's
// directory, run_history.hpp), read back through the record of runs.
//
// - The run is the newest in the record, of any working copy, or the one
//   whose id begins with the given text (--history shows the first 8 digits).
// - Shown through show_file() (pager.hpp).
// - Failure, in one line, when the record holds no run, the text matches no
//   run or more than one, the run kept no output, its output went to the
//   site's own log (named), or its directory has been pruned since.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run_record.hpp"

// The run of `runs` (oldest first) that --log shows for `id`: the newest
// without one. Throws Failure as above; `file` names the record.
const RunRecord& run_to_show(const std::vector<RunRecord>& runs, const std::optional<std::string>& id,
                             const std::filesystem::path& file);

// --log [ID] on the record `file`: the exit status.
int print_log(const std::filesystem::path& file, const std::optional<std::string>& id);
