// playbook-launcher: prepares and starts one run of the site's Ansible
// playbook. Settings come from the environment and `.env`; the command line
// may answer the dialogs, repeat a recorded run, show the record, or add
// ansible-playbook arguments (arguments.hpp).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "address.hpp"
#include "arguments.hpp"
#include "choices.hpp"
#include "console.hpp"
#include "host_listing.hpp"
#include "errors.hpp"
#include "playbook.hpp"
#include "program_lookup.hpp"
#include "repository.hpp"
#include "run_history.hpp"
#include "secret.hpp"
#include "settings.hpp"
#include "dialog/terminal.hpp"
#include "vault/vault.hpp"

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

int run(Arguments arguments) {
  protect_secrets_in_memory();
  reset_child_signal();
  const Settings settings = load_settings();
  if (arguments.again) arguments = with_last_run(settings, std::move(arguments));
  const GivenChoices& given = arguments.choices;
  // A run that could never show a dialog ends before contacting anything;
  // one whose choices are all given needs no terminal.
  if (!given.all_given()) check_dialog_terminal();

  print_line("Connecting to Vault...");
  VaultClient client = get_vault_client(settings);
  print_line("Retrieving secrets...");
  std::string gitlab_token = read_kv2_secret(client, settings.VAULT_GITLAB_SECRET, settings.VAULT_GITLAB_FIELD,
                                             {"VAULT_GITLAB_SECRET", "VAULT_GITLAB_FIELD"});
  WipeOnExit wipe_token(gitlab_token);
  std::string vault_password = read_kv2_secret(client, settings.VAULT_ANSIBLE_SECRET, settings.VAULT_ANSIBLE_FIELD,
                                               {"VAULT_ANSIBLE_SECRET", "VAULT_ANSIBLE_FIELD"});
  WipeOnExit wipe_password(vault_password);

  // The programs are fixed before anything runs: PATH's empty or relative
  // entries never let the working copy supply one.
  const Programs programs = find_programs();

  // Held until the playbook run has ended: one run per working copy.
  const SyncedCopy synced = clone_or_update_repo(settings, programs, gitlab_token);
  wipe_secret(gitlab_token);

  // Read while the operator is in the first two dialogs; printed before the third.
  BackgroundListing roles_inventory(settings.CLONE_DIR, settings.CLONE_DIR / "hosts_roles.yml",
                                    programs.ansible_inventory);
  // The site's own limit rows; a table the site got wrong stops the run here.
  const std::vector<LimitRow> site_rows = site_limit_rows(settings.CLONE_DIR);
  const std::string inventory = given.inventory ? *given.inventory : select_inventory();
  const std::vector<std::string> roles =
      given.roles ? given_roles(settings.CLONE_DIR, *given.roles) : select_roles(settings.CLONE_DIR);
  const InventoryListing listing = roles_inventory.take();
  const std::vector<std::string> limit =
      given.limit_given() ? given_limit(listing, site_rows, given) : select_limit(listing, site_rows);

  print_line("Selected roles: " + render_list(roles));
  print_line("Running playbook all.yml with inventory " + inventory + " and limit " + render_list(limit));
  if (inventory == "hosts_roles.yml")
    check_limit(listing, inventory, limit, settings.CLONE_DIR);
  else
    check_limit(list_inventory_of_working_copy(settings.CLONE_DIR, settings.CLONE_DIR / inventory,
                                               programs.ansible_inventory),
                inventory, limit, settings.CLONE_DIR);

  std::optional<RunHistory> history;
  PlaybookHooks hooks;
  if (settings.RUN_HISTORY) {
    history.emplace(settings.run_record);
    RunRecord record;
    record.clone_dir = absolute_clone_dir(settings.CLONE_DIR).string();
    record.gitlab_url = address_without_user_info(settings.GITLAB_URL);
    record.branch = synced.revision.branch;
    record.commit = synced.revision.commit;
    record.local_changes = synced.local_changes;
    record.inventory = inventory;
    record.roles = roles;
    record.limit = limit;
    record.extra = arguments.extra;
    hooks.started = [&history, record] { history->started(record); };
    hooks.ended = [&history](int status, int signal) { history->ended(status, signal); };
    hooks.on_termination = RunHistory::on_signal;
  }
  const int status = run_ansible_playbook(settings, programs, inventory, limit, roles, vault_password,
                                          arguments.extra, synced.lock.descriptors(), hooks);
  // A failed run has already been reported with "not all jobs finished"; its
  // status is passed on instead of claiming success.
  if (status != 0) return status;
  print_line("Execution finished successfully.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before anything else, so that a wrong argument never contacts Vault.
  const Arguments arguments = parse_arguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!arguments.error.empty()) {
    print_error(arguments.error);
    return 2;
  }
  if (arguments.action == Arguments::Action::help) {
    std::cout << usage_text() << std::flush;
    return std::cout ? 0 : 1;
  }
  if (arguments.action == Arguments::Action::history) {
    try {
      return print_history(arguments.history_runs, arguments.history_json);
    } catch (const std::exception& e) {
      print_error(e.what());
      return 1;
    }
  }
  if (arguments.action == Arguments::Action::version) {
    std::cout << "playbook-launcher " << VERSION << std::endl;
    return std::cout ? 0 : 1;
  }
  try {
    return run(arguments);
  } catch (const QuietExit& e) {
    return e.status();
  } catch (const FatalStop& e) {
    std::cout.flush();
    std::cerr << one_line(e.what()) << std::endl;
    return 1;
  } catch (const std::exception& e) {
    // Diagnostics may carry a server's or Git's own words: one line, no controls.
    print_error(e.what());
    return 1;
  }
}
