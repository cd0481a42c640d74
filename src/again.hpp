#pragma once
// --again: the last recorded run on CLONE_DIR, repeated. It reads the record
// of runs through run_history.hpp and holds what it finds to the command
// line's rules, since the record is a file and not the operator's typing.

#include <cstddef>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "repository.hpp"
#include "run_record.hpp"
#include "settings.hpp"

// `arguments` with the choices and the arguments after "--" of the last run
// recorded on CLONE_DIR where they give none (its skipped roles where they
// give neither roles nor skipped roles), each held to the command
// line's rules, and a line on standard error saying what is repeated.
// Throws Refusal (status 2) without RUN_HISTORY=on, without such a run, with
// a record that cannot be read, or with a recorded value the command line
// would refuse: an inventory the launcher does not offer, a limit that names
// no host, arguments after "--" that are refused. With --failed, the limit
// is "@FILE", the run's kept retry file; refused where that run had no
// failed host or its failed hosts are not known. The run repeated goes to
// `repeated` when given.
Arguments with_last_run(const Settings& settings, Arguments arguments, RunRecord* repeated = nullptr);

// The warning after the sync when the working copy is not at the commit of
// the run repeated: "the recorded run of 2027-01-03 10:12 UTC was at
// 5f22262; this run is at 8906325, 3 commits later", or "..., which does
// not descend from it" where `commits_later` is nothing.
std::string moved_commit_warning(const RunRecord& repeated, const Revision& now,
                                 std::optional<std::size_t> commits_later);
