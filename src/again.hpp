#pragma once
// --again: the last recorded run on CLONE_DIR, repeated. It reads the record
// of runs through run_history.hpp and holds what it finds to the command
// line's rules, since the record is a file and not the operator's typing.

#include "arguments.hpp"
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
// failed host or its failed hosts are not known.
Arguments with_last_run(const Settings& settings, Arguments arguments);
