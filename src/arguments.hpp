#pragma once
// The launcher's command line. Pure: no I/O.
//
//   playbook-launcher                  the run, as configured by the environment
//   playbook-launcher -h | --help      usage on standard output
//   playbook-launcher -V | --version   "playbook-launcher 0.0.13"
//   playbook-launcher -- ARG...        the run, with ARG... appended unchanged
//                                      to ansible-playbook's arguments
//   playbook-launcher --history [N] [--json]   the record of runs
//   playbook-launcher --log [RUN]      the output the newest run (or RUN) kept
//
// The run's options answer its dialogs (GivenChoices), and --again takes
// the answers of the last recorded run (with --failed, on the hosts that
// failed in it); each with a value also reads as --name=VALUE.
//
// After `--`, the options whose values the launcher decides itself (the
// inventory, the host limit, the tags, the vault password) are refused in
// every form ansible-playbook reads them: long names and their unambiguous
// abbreviations, `--name=value`, short options alone, joined to their value
// (`-lweb`) or bundled behind flags (`-vl web`). Everything after a second
// `--` is a playbook path to ansible-playbook and passes unchecked
// (refused_playbook_argument(), playbook_args.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The answers the command line gives to the dialogs; a dialog whose answer
// is given is not shown.
struct GivenChoices {
  std::optional<std::string> inventory;           // --inventory: one the dialog offers
  std::optional<std::vector<std::string>> roles;  // --role..., in order; empty: --no-roles
  std::vector<std::string> limit_rows;            // --limit: a table row's value or label, in order
  std::optional<std::string> limit_custom;        // --limit-custom: the custom line
  // The host limit itself, as a recorded run gave it to Ansible (--again).
  std::optional<std::vector<std::string>> limit;

  bool limit_given() const { return limit || !limit_rows.empty() || limit_custom; }
  bool all_given() const { return inventory && roles && limit_given(); }
};

// The working copy's inventories, in the order the inventory dialog offers
// them: the values --inventory takes.
inline constexpr const char* k_inventories[] = {"hosts_init.yml", "hosts_roles.yml"};
// The one whose hosts are listed before the host-limit dialog.
inline constexpr const char* k_roles_inventory = k_inventories[1];

struct Arguments {
  enum class Action { run, help, version, history, log };
  Action action = Action::run;
  GivenChoices choices;
  bool again = false;        // --again
  bool failed = false;       // --failed: with --again, its failed hosts only
  bool check_first = false;     // --check-first: a check run, then the apply once the operator agrees
  bool no_check_first = false;  // --no-check-first: not even with CHECK_FIRST=on
  bool extra_given = false;  // a "--" was given: `extra` is the operator's, even empty
  std::vector<std::string> skipped_roles;  // --skip-role..., in order: --skip-tags for ansible-playbook
  std::size_t history_runs = 20;  // --history N
  bool history_json = false;      // --history --json
  std::optional<std::string> log_run;  // --log RUN: the start of a run's id
  std::vector<std::string> extra;  // for ansible-playbook, in order
  // Non-empty: the run must not start; main prints
  // "playbook-launcher: <error>" and exits with status 2.
  std::string error;
};

// `args` are the arguments after the program name.
Arguments parse_arguments(const std::vector<std::string>& args);

// Why --check-first cannot check `arguments` (the arguments after "--"
// already ask for a check run), or "".
std::string check_first_refusal(const Arguments& arguments);

// Whether the run is checked first: --check-first, or CHECK_FIRST=on
// (`setting`) without --no-check-first for a run that is not a check run
// itself (its arguments after "--" ask for none).
bool checks_first(const Arguments& arguments, bool setting);

// "the inventory (--inventory), ...": the answers `given` leaves to the
// dialogs, each with the options that give it; "" when all are given.
std::string unanswered_choices(const GivenChoices& given);

// The text --help prints, ending with a line end.
std::string usage_text();
