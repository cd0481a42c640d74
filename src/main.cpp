// playbook-launcher: prepares and starts one run of the site's Ansible
// playbook. Arguments are ignored; everything comes from the environment
// and `.env`.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "choices.hpp"
#include "console.hpp"
#include "playbook.hpp"
#include "program_lookup.hpp"
#include "repository.hpp"
#include "settings.hpp"
#include "vault.hpp"

namespace {

// The process holds the Vault token and the vault password: no core dump may
// write them to disk, and no other process of the same user may attach to it
// or read its memory. Children get the ordinary setting back at exec.
void protect_secrets_in_memory() {
  const struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// An inherited "ignore SIGCHLD" makes the kernel reap children itself, and
// the launcher could then never learn how Git or the playbook ended.
void reset_child_signal() { ::signal(SIGCHLD, SIG_DFL); }

int run() {
  protect_secrets_in_memory();
  reset_child_signal();
  load_settings();
  const Settings& s = settings();

  print_line("Connecting to Vault...");
  VaultClient client = get_vault_client();
  print_line("Retrieving secrets...");
  std::string gitlab_token = read_kv2_secret(client, s.VAULT_GITLAB_SECRET, s.VAULT_GITLAB_FIELD);
  WipeOnExit wipe_token(gitlab_token);
  std::string vault_password = read_kv2_secret(client, s.VAULT_ANSIBLE_SECRET, s.VAULT_ANSIBLE_FIELD);
  WipeOnExit wipe_password(vault_password);

  // The programs are fixed before anything runs: PATH's empty or relative
  // entries never let the working copy supply one.
  for (const char* program : {"git", "ansible-playbook", "ansible-inventory"}) find_program(program);

  // Held until the playbook run has ended: one run per working copy.
  const WorkingCopyLock lock = clone_or_update_repo(s.GITLAB_URL, s.GITLAB_BRANCH, gitlab_token);
  wipe_secret(gitlab_token);

  const std::string inventory = select_inventory();
  const std::vector<std::string> roles = select_roles();
  const std::vector<std::string> limit = select_limit();

  print_line("Selected roles: " + render_list(roles));
  print_line("Running playbook all.yml with inventory " + inventory + " and limit " + render_list(limit));

  const int status = run_ansible_playbook(inventory, limit, roles, vault_password);
  // A failed run has already been reported with "not all jobs finished"; its
  // status is passed on instead of claiming success.
  if (status != 0) return status;
  print_line("Execution finished successfully.");
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const QuietExit& e) {
    return e.status();
  } catch (const FatalStop& e) {
    std::cout.flush();
    std::cerr << one_line(e.what()) << std::endl;
    return 1;
  } catch (const std::exception& e) {
    // Diagnostics may carry a server's or Git's own words: one line, no controls.
    std::cout.flush();
    std::cerr << "playbook-launcher: " << one_line(e.what()) << std::endl;
    return 1;
  }
}
