#pragma once
// The launcher's command line. Pure: no I/O.
//
//   playbook-launcher                  the run, as configured by the environment
//   playbook-launcher -h | --help      usage on standard output
//   playbook-launcher -V | --version   "playbook-launcher 0.0.13"
//   playbook-launcher -- ARG...        the run, with ARG... appended unchanged
//                                      to ansible-playbook's arguments
//
// After `--`, the options whose values the launcher decides itself (the
// inventory, the host limit, the tags, the vault password) are refused in
// every form ansible-playbook reads them: long names and their unambiguous
// abbreviations, `--name=value`, short options alone, joined to their value
// (`-lweb`) or bundled behind flags (`-vl web`). Everything after a second
// `--` is a playbook path to ansible-playbook and passes unchecked.

#include <string>
#include <vector>

struct Arguments {
  enum class Action { run, help, version };
  Action action = Action::run;
  std::vector<std::string> extra;  // for ansible-playbook, in order
  // Non-empty: the run must not start; main prints
  // "playbook-launcher: <error>" and exits with status 2.
  std::string error;
};

// `args` are the arguments after the program name.
Arguments parse_arguments(const std::vector<std::string>& args);

// The reason an argument meant for ansible-playbook is refused, or "" when it
// passes. `arg` is one argument as given.
std::string refused_playbook_argument(const std::string& arg);

// The text --help prints, ending with a line end.
std::string usage_text();
