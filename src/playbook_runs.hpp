#pragma once
// The playbook runs of one launcher run: the one run, or the check and the
// apply of --check-first. Each is recorded with RUN_HISTORY=on (run_history.hpp)
// and followed by the line naming its failed hosts.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "program_lookup.hpp"
#include "repository.hpp"
#include "settings.hpp"

// What the playbook runs of one launcher run take.
struct RunContext {
  const Settings& settings;
  const Programs& programs;
  const SyncedCopy& synced;  // its working_copy: CLONE_DIR as the sync resolved it
  const std::string& inventory;
  const std::vector<std::string>& roles;
  const std::vector<std::string>& limit;
  std::optional<std::size_t> limit_hosts;
  const std::string& vault_password;
  const std::vector<std::string>& extra;  // the operator's own
  const std::vector<std::string>& skipped_roles;
};

// Runs the playbook with the operator's own arguments, or with
// `check_first` the check, the operator's answer and the apply on the same
// working copy (its lock held throughout, no sync between). The status of
// the last run; throws as run_ansible_playbook() and check_then_apply().
int run_playbook(const RunContext& context, bool check_first);

// Whether the run is checked first (--check-first, or CHECK_FIRST=on without
// --no-check-first). Throws Refusal (status 2) for a check option after
// "--", and Failure when there is no terminal to ask on: both before
// anything is contacted.
bool check_first_of(const Arguments& arguments, const Settings& settings);
