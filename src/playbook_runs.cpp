#include "playbook_runs.hpp"

#include <filesystem>

#include "address.hpp"
#include "ansible_config.hpp"
#include "check_first.hpp"
#include "console.hpp"
#include "dotenv_file.hpp"
#include "errors.hpp"
#include "playbook.hpp"
#include "run_history.hpp"
#include "run_record.hpp"

namespace {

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

}  // namespace

int run_playbook(const RunContext& context, bool check_first) {
  if (check_first) return check_then_apply_run(context);
  std::string no_check;
  return play_once(context, context.extra, "", no_check);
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
    const std::optional<std::filesystem::path> file = settings.sources.file_of("CHECK_FIRST");
    check_question_terminal("CHECK_FIRST=on" + (file ? " (from " + file->string() + ")" : std::string()),
                            "; --no-check-first runs without the check");
  }
  return true;
}

