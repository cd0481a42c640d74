#pragma once
// Runs ansible-playbook on CLONE_DIR/all.yml with the operator's choices and
// the vault password in a short-lived private file.

#include <filesystem>
#include <string>
#include <vector>

// The argument list, argv[0] "ansible-playbook" first.
std::vector<std::string> build_playbook_args(const std::string& inventory,
                                             const std::filesystem::path& playbook,
                                             const std::filesystem::path& password_file,
                                             const std::vector<std::string>& limit,
                                             const std::vector<std::string>& roles);

// FatalStop "Playbook <path> not found!" when all.yml is missing. Otherwise
// prints the argument list, runs the playbook in CLONE_DIR on the launcher's
// terminal and returns the run's status: 0 on success; after
// "not all jobs finished" the playbook's own non-zero status, 128+N for a
// death by signal N, 127 when it could not be started, 130 when the operator
// interrupted it. The password file is gone whenever this returns or throws,
// and on SIGTERM/SIGHUP while it exists.
int run_ansible_playbook(const std::string& inventory,
                         const std::vector<std::string>& limit,
                         const std::vector<std::string>& roles,
                         const std::string& password);
