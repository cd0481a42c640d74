// playbook-launcher: prepares and starts one run of the site's Ansible
// playbook. Settings come from the environment and `.env`; the command line
// may answer the dialogs, repeat a recorded run, show the record or a run's
// kept output, or add ansible-playbook arguments (arguments.hpp).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "again.hpp"
#include "arguments.hpp"
#include "choices.hpp"
#include "console.hpp"
#include "host_listing.hpp"
#include "errors.hpp"
#include "playbook.hpp"
#include "playbook_runs.hpp"
#include "playbook_tags.hpp"
#include "program_lookup.hpp"
#include "repository.hpp"
#include "run_history.hpp"
#include "run_log.hpp"
#include "run_pruning.hpp"
#include "secret.hpp"
#include "settings.hpp"
#include "dialog/terminal.hpp"
#include "vault/http.hpp"
#include "vault/vault.hpp"

namespace {

// How long the run waits for the playbook's tags.
constexpr std::chrono::seconds k_tag_listing_limit{60};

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

int run(Arguments arguments, std::filesystem::path record_file) {
  protect_secrets_in_memory();
  reset_child_signal();
  init_http();  // before the merge: libcurl takes its key log from the operator's own environment only
  const Settings settings = load_settings(std::move(record_file));
  std::optional<RunRecord> repeated;
  if (arguments.again) arguments = with_last_run(settings, std::move(arguments), &repeated.emplace());
  // --again --failed reads the repeated run's retry file: this run's pruning
  // passes that directory over while it is held.
  const Fd repeated_held =
      arguments.failed ? hold_run_directory(run_directory(settings.run_record, repeated->run)) : Fd();
  const GivenChoices& given = arguments.choices;
  // A run that could never show a dialog ends before contacting anything;
  // one whose choices are all given needs no terminal.
  if (!given.all_given()) {
    try {
      check_dialog_terminal();
    } catch (const Failure& e) {
      throw Failure(std::string(e.what()) + "; not given on the command line: " + unanswered_choices(given));
    }
  }
  const bool check_first = check_first_of(arguments, settings);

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
  // As the sync judged it: no link on the way is followed again.
  const std::filesystem::path& working_copy = synced.working_copy;
  // --again runs today's commit; the operator hears when it is not the recorded one.
  if (repeated && repeated->commit != synced.revision.commit)
    warn(moved_commit_warning(*repeated, synced.revision,
                              commits_after(settings, programs, working_copy, repeated->commit, synced.revision.commit)));
  if (!arguments.skipped_roles.empty())
    check_skipped_roles(working_copy, arguments.skipped_roles,
                        given.roles ? *given.roles : std::vector<std::string>{});

  // Read while the operator is in the first two dialogs; printed before the third.
  BackgroundListing roles_inventory(working_copy, working_copy / k_roles_inventory, programs.ansible_inventory);
  // The site's own limit rows; a table the site got wrong stops the run here.
  const std::vector<LimitRow> site_rows = site_limit_rows(working_copy);
  const std::string inventory = given.inventory ? *given.inventory : select_inventory();
  // Read while the operator is in the last two dialogs; needed only when a
  // role may be ticked. A password file with a name waits for the dialogs:
  // it lives no longer than the run needs it.
  std::optional<TagListing> tags;
  const PasswordHandover::Where handover = PasswordHandover::available();
  const bool tags_early = handover != PasswordHandover::Where::in_file;
  if (tags_early && !(given.roles && given.roles->empty()))
    tags.emplace(working_copy, programs, inventory, vault_password, arguments.extra, handover);
  const std::vector<std::string> roles = given.roles ? given_roles(working_copy, *given.roles)
                                                     : select_roles(working_copy, arguments.skipped_roles);
  if (roles.empty()) tags.reset();
  const InventoryListing listing = roles_inventory.take();
  const std::vector<std::string> limit =
      given.limit_given() ? given_limit(listing, site_rows, given)
                          : select_limit(listing, site_rows, roles_inventory.take_block(listing));
  if (!tags_early && !roles.empty())
    tags.emplace(working_copy, programs, inventory, vault_password, arguments.extra, handover);

  print_line("Selected roles: " + render_list(roles));
  print_line("Running playbook all.yml with inventory " + inventory + " and limit " + render_list(limit));
  const std::optional<std::size_t> limit_hosts =
      roles_inventory.lists(working_copy / inventory)
          ? check_limit(listing, inventory, limit, working_copy)
          : check_limit(list_inventory_of_working_copy(working_copy, working_copy / inventory, programs.ansible_inventory),
                        inventory, limit, working_copy);

  if (tags) {
    if (const std::optional<std::set<std::string>> listed = tags->take(k_tag_listing_limit)) {
      const TagCheck check = check_role_tags(roles, *listed);
      for (const std::string& warning : check.warnings) warn(warning);
      if (check.stop) throw Failure(*check.stop);
    }
    tags.reset();
  }

  const int status = run_playbook({settings, programs, synced, inventory, roles, limit, limit_hosts, vault_password,
                                   arguments.extra, arguments.skipped_roles},
                                  check_first);
  // A failed run has already been reported with "not all jobs finished"; its
  // status is passed on instead of claiming success.
  if (status != 0) return status;
  print_line("Execution finished successfully.");
  return 0;
}

// What main prints for what ended the run early, and the exit status.
int report_end(const std::exception& e) {
  if (const auto* quiet = dynamic_cast<const QuietExit*>(&e)) return quiet->status();
  if (dynamic_cast<const FatalStop*>(&e)) {
    std::cout.flush();
    std::cerr << one_line(e.what()) << std::endl;
    return 1;
  }
  // Diagnostics may carry a server's or Git's own words: one line, no controls.
  print_error(e.what());
  if (const auto* refusal = dynamic_cast<const Refusal*>(&e)) return refusal->status();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before anything else, so that a wrong argument never contacts Vault.
  const Arguments arguments = parse_arguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!arguments.error.empty()) {
    print_error(arguments.error);
    return 2;
  }
  try {
    // Taken before the `.env` merge, so that a run is recorded where
    // --history, which merges nothing, looks.
    std::filesystem::path record_file = run_record_file();
    switch (arguments.action) {
      case Arguments::Action::help:
        std::cout << usage_text() << std::flush;
        return std::cout ? 0 : 1;
      case Arguments::Action::version:
        std::cout << "playbook-launcher " << VERSION << std::endl;
        return std::cout ? 0 : 1;
      case Arguments::Action::history:
        return print_history(record_file, arguments.history_runs, arguments.history_json);
      case Arguments::Action::log:
        return print_log(record_file, arguments.log_run);
      case Arguments::Action::run:
        return run(arguments, std::move(record_file));
    }
    return 1;
  } catch (const std::exception& e) {
    return report_end(e);
  }
}
