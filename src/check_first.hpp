#pragma once
// Check first, then apply exactly what was checked: a check run
// (--check --diff), the operator's answer on the terminal, and the apply on
// the same working copy, which must not have changed in between.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program_lookup.hpp"
#include "repository.hpp"
#include "settings.hpp"

// What of the working copy runs with the playbook: HEAD, the local changes
// the sync warns of, and a stamp of each of them (size, times, inode), so
// that a file changed again is seen too.
struct WorkingCopyState {
  std::string commit;    // the full object name
  std::string short_id;  // as Git abbreviates it
  LocalChanges changes;
  std::vector<std::string> stamps;  // one per path of `changes`, in order
};

// The state of the working copy in `dir` (CLONE_DIR as the sync resolved
// it) now, read with the git of `programs`; Failure when Git cannot tell.
WorkingCopyState working_copy_state(const Settings& settings, const std::filesystem::path& dir,
                                    const Programs& programs);

// What differs from `before` in `after` ("HEAD moved from 5f22262 to
// 8906325", "changed since the check: 'roles/web/tasks/main.yml'"), or
// nothing when they are the same.
std::optional<std::string> state_change(const WorkingCopyState& before, const WorkingCopyState& after);

// "Apply to the 4 hosts of web01.infra.lan,db at main 8906325? [y/N] "; "the
// hosts of" without a count (the limit was not checked). The limit's items
// are escaped as terminal_text() escapes them.
std::string apply_question(std::optional<std::size_t> hosts, const std::vector<std::string>& limit,
                           const std::string& branch, const std::string& short_id);

// Whether the answer applies: "y" or "yes" in any case, white space around it
// aside.
bool is_yes(std::string_view answer);

// Throws Failure when `tty_path` cannot be opened as a terminal to ask on;
// `who` ("--check-first", "CHECK_FIRST=on") is what asks, `hint` follows.
void check_question_terminal(const std::string& who, const std::string& hint,
                             const std::string& tty_path = "/dev/tty");

// Shows `question` on `tty_path` (standard output flushed first), with type-
// ahead discarded and the line read with echo, and returns the line; nothing
// at end of input. Standard input is never read. The terminal's interrupt
// ends the launcher as it does outside the dialogs.
std::optional<std::string> ask_on_terminal(const std::string& question, const std::string& tty_path = "/dev/tty");

// The sequence around two playbook runs. `play` runs the playbook once with
// the arguments after "--" it is given (`check`: the check half) and returns
// its status; `state` reads the working copy; `question` is asked between.
struct CheckThenApply {
  std::function<int(const std::vector<std::string>& extra, bool check)> play;
  std::function<WorkingCopyState()> state;
  std::function<std::string(const WorkingCopyState& checked)> question;
  std::function<std::optional<std::string>(const std::string& question)> ask;
};

// The check with `extra` plus with_check_options(); a failed or interrupted
// check returns its status after "the check failed: nothing applied" (or "the
// check was interrupted"); an answer other than yes throws QuietExit(0) after
// "not applied"; a working copy that changed after the check throws Failure
// ("the working copy changed after the check (...): nothing applied");
// otherwise the apply with `extra` alone, and its status.
int check_then_apply(const std::vector<std::string>& extra, const CheckThenApply& steps);
