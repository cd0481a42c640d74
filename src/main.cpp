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

#include "address.hpp"
#include "again.hpp"
#include "ansible_config.hpp"
#include "arguments.hpp"
#include "check_first.hpp"
#include "choices.hpp"
#include "console.hpp"
#include "host_listing.hpp"
#include "errors.hpp"
#include "playbook.hpp"
#include "playbook_tags.hpp"
#include "program_lookup.hpp"
#include "repository.hpp"
#include "run_history.hpp"
#include "run_log.hpp"
#include "secret.hpp"
#include "settings.hpp"
#include "dotenv_file.hpp"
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

// The hooks that record the run in `history`: `record` is what the run is
// (the record fills in who, when and how it ended); Ansible reads its
// settings in `working_copy`.
PlaybookHooks recording_hooks(RunHistory& history, const std::filesystem::path& working_copy, RunRecord record) {
  return {
      .environment = history.playbook_environment(AnsibleSettings(process_environment, working_copy)),
      .started = [&history, record = std::move(record)] { history.started(record); },
      .ended = [&history](int status, int signal) { history.ended(status, signal); },
  };
}

// What each playbook run of one launcher run takes: one, or the two of --check-first.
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

// One playbook run with `run_extra`, recorded with RUN_HISTORY=on in `mode`
// ("", "check" or "apply" after the check `check_id`; a check sets it), and
// the failed hosts named after it. Returns its status.
int play_once(const RunContext& c, const std::vector<std::string>& run_extra, const std::string& mode,
              std::string& check_id) {
  std::optional<RunHistory> history;
  const PlaybookHooks hooks =
      c.settings.RUN_HISTORY ? recording_hooks(history.emplace(c.settings.run_record), c.synced.working_copy,
                                               {.clone_dir = c.settings.working_copy.string(),
                                                .gitlab_url = address_without_user_info(c.settings.GITLAB_URL),
                                                .branch = c.synced.revision.branch,
                                                .commit = c.synced.revision.commit,
                                                .local_changes = c.synced.local_changes,
                                                .inventory = c.inventory,
                                                .roles = c.roles,
                                                .skipped_roles = c.skipped_roles,
                                                .limit = c.limit,
                                                .extra = c.extra,
                                                .mode = mode,
                                                .check = mode == "apply" ? check_id : std::string()})
                             : PlaybookHooks{};
  const int status =
      run_ansible_playbook(c.settings, c.synced.working_copy, c.programs, c.inventory, c.limit, c.roles,
                           c.skipped_roles, c.vault_password, run_extra, c.synced.lock.descriptors(), hooks);
  if (!history) return status;
  if (mode == "check") check_id = history->run();
  if (history->failed_hosts() && !history->failed_hosts()->empty())
    print_error(failed_hosts_line(*history->failed_hosts(), c.limit_hosts, mode == "check"));
  return status;
}

// --check-first: the check, the operator's answer, the apply on the same
// working copy (its lock held throughout, no sync between).
int check_then_apply_run(const RunContext& c) {
  std::string check_id;
  return check_then_apply(
      c.extra,
      {.play = [&](const std::vector<std::string>& extra,
                   bool check) { return play_once(c, extra, check ? "check" : "apply", check_id); },
       .state = [&] { return working_copy_state(c.settings, c.synced.working_copy, c.programs); },
       .question =
           [&](const WorkingCopyState& checked) {
             return apply_question(c.limit_hosts, c.limit, c.synced.revision.branch, checked.short_id);
           },
       .ask = [](const std::string& question) { return ask_on_terminal(question); }});
}

// Whether the run is checked first; refused (before anything is contacted)
// where it cannot be: a check option after "--", no terminal to ask on.
bool check_first_of(const Arguments& arguments, const Settings& settings) {
  if (const std::string why = check_first_refusal(arguments); !why.empty()) throw Refusal(why, 2);
  if (!checks_first(arguments, settings.CHECK_FIRST)) return false;
  if (arguments.check_first) {
    check_question_terminal("--check-first", "");
  } else {
    // "CHECK_FIRST=on (from /srv/ops/.env)" where the merge set it.
    const std::string source = settings.sources.label("CHECK_FIRST").substr(std::string_view("CHECK_FIRST").size());
    check_question_terminal("CHECK_FIRST=on" + (source.empty() ? "" : " (" + source.substr(2) + ")"),
                            "; --no-check-first runs without the check");
  }
  return true;
}

int run(Arguments arguments, std::filesystem::path record_file) {
  protect_secrets_in_memory();
  reset_child_signal();
  init_http();  // before the merge: libcurl takes its key log from the operator's own environment only
  const Settings settings = load_settings(std::move(record_file));
  std::optional<RunRecord> repeated;
  if (arguments.again) arguments = with_last_run(settings, std::move(arguments), &repeated.emplace());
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
                              commits_after(settings, programs, repeated->commit, synced.revision.commit)));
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

  const RunContext context{settings, programs,    synced,         inventory,      roles,
                           limit,    limit_hosts, vault_password, arguments.extra, arguments.skipped_roles};
  std::string no_check;
  const int status = check_first ? check_then_apply_run(context) : play_once(context, arguments.extra, "", no_check);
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
