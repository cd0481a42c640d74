/*
 * Completes a command line from one recorded run and words the note and the warning that go with
 * it. with_last_run() fetches the record, then settles inventory, skipped roles, roles, limit and
 * extra arguments in that order, keeping what was given and filling the gaps. Recorded values pass
 * a check before they are taken, and a failed check leaves through refuse() as a Refusal.
 * moved_commit_warning() stands apart: it compares nothing itself and just phrases the two commits
 * and the distance it is handed.
 */
#include "again.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "console.hpp"
#include "errors.hpp"
#include "limit_table.hpp"
#include "run_history.hpp"

namespace {

constexpr int k_refused = 2;

[[noreturn]] void refuse(const std::string& why) { throw Refusal(why, k_refused); }

// The retry file that names the failed hosts of `last`, as Ansible's hint
// gives it; refused where there is none to run on.
std::string kept_retry_file(const Settings& settings, const RunRecord& last) {
  const std::string of = "--again --failed: the last run on " + settings.working_copy.string();
  const std::string not_known = ": its failed hosts are not known";
  if (!last.ended) refuse(of + " has no end in the record" + not_known);
  if (!last.signal.empty()) refuse(of + " was ended by " + last.signal + not_known);
  // Unset means that the failed hosts are unknown, an empty list that there were none. The unset
  // case has to be ruled out first, because the next check dereferences the optional.
  if (!last.failed_hosts)
    refuse(of + " kept no retry file of its own (the site's own retry settings, no run directory, or a run "
                "recorded before failed hosts were)" + not_known);
  if (last.failed_hosts->empty()) refuse(of + " had no failed or unreachable host");
  const std::filesystem::path file = run_directory(settings.run_record, last.run) / k_retry_file;
  // With an error code, a path that cannot be examined counts as no regular file and ends in the
  // refusal below instead of a filesystem_error.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) refuse(of + ": its retry file " + file.string() + " is gone");
  return file.string();
}

}  // namespace

Arguments with_last_run(const Settings& settings, Arguments arguments, RunRecord* repeated) {
  if (!settings.RUN_HISTORY)
    refuse("--again repeats a recorded run, and runs are recorded only with RUN_HISTORY=on");
  const std::string clone_dir = settings.working_copy.string();
  std::optional<RunRecord> last;
  try {
    last = last_run_of(settings.run_record, clone_dir);
  } catch (const Failure& e) {
    // Rethrown with its own text, so that a failure to read the record also carries status 2.
    refuse(e.what());
  }
  if (!last) refuse("--again: no run on " + clone_dir + " is recorded in " + settings.run_record.string());
  // The record is the operator's file, but it is read back under the rules
  // the command line follows.
  GivenChoices& given = arguments.choices;
  if (!given.inventory) {
    if (std::find(std::begin(k_inventories), std::end(k_inventories), last->inventory) == std::end(k_inventories))
      refuse("--again: the recorded inventory '" + last->inventory + "' is not one the launcher offers");
    given.inventory = last->inventory;
  }
  // The skipped roles go with the recorded roles: a new choice of roles starts without them.
  if (!given.roles && arguments.skipped_roles.empty()) {
    // The names are written as options only for parse_arguments() to judge: "cache" becomes
    // "--skip-role=cache". The parsed result is dropped and the recorded list is taken as it
    // stands.
    std::vector<std::string> recorded;
    for (const std::string& name : last->skipped_roles) recorded.push_back("--skip-role=" + name);
    if (const Arguments checked = parse_arguments(recorded); !checked.error.empty())
      refuse("--again: the recorded skipped roles are refused: " + checked.error);
    arguments.skipped_roles = last->skipped_roles;
  }
  // Must follow the skipped roles, whose condition needs to see whether roles were given. Filled
  // in earlier, the recorded roles would look like a new choice and the recorded skipped roles
  // would be left out.
  if (!given.roles) given.roles = last->roles;
  if (arguments.failed) {
    given.limit = std::vector<std::string>{"@" + kept_retry_file(settings, *last)};
  } else if (!given.limit_given()) {
    if (limit_names_no_pattern(last->limit)) refuse("--again: the recorded host limit names no host");
    given.limit = last->limit;
  }
  if (!arguments.extra_given) {
    // The leading "--" makes the parser treat the recorded words as arguments after it, not as the
    // launcher's own options.
    std::vector<std::string> recorded{"--"};
    recorded.insert(recorded.end(), last->extra.begin(), last->extra.end());
    if (const Arguments checked = parse_arguments(recorded); !checked.error.empty())
      refuse("--again: the recorded arguments are refused: " + checked.error);
    arguments.extra = last->extra;
  }
  note("repeating the run of " + last->start + " (" + last->commit.substr(0, 10) + "): inventory " +
       *given.inventory + ", roles " + render_list(*given.roles) +
       (arguments.skipped_roles.empty() ? "" : ", skipped roles " + render_list(arguments.skipped_roles)) +
       ", limit " +
       (given.limit ? render_list(*given.limit) : std::string("as given")) + ", arguments " +
       render_list(arguments.extra));
  // Moved from only now, since the note above still reads the record.
  if (repeated) *repeated = std::move(*last);
  return arguments;
}

std::string moved_commit_warning(const RunRecord& repeated, const Revision& now,
                                 std::optional<std::size_t> commits_later) {
  // "2027-01-03T10:12:00Z" as "2027-01-03 10:12 UTC".
  std::string when = repeated.start.substr(0, 16);
  if (when.size() == 16 && when[10] == 'T') when[10] = ' ';
  // Cuts the recorded commit to the length of the present short id, but not below seven digits: a
  // nine-digit id gives nine digits of both.
  const std::string then = repeated.commit.substr(0, std::max<std::size_t>(now.short_id.size(), 7));
  std::string text = "the recorded run of " + when + " UTC was at " + then + "; this run is at " + now.short_id;
  if (!commits_later) return text + ", which does not descend from it";
  return text + ", " + std::to_string(*commits_later) + (*commits_later == 1 ? " commit" : " commits") + " later";
}
