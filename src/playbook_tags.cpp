/*
 * Finds out which ticked roles the playbook's tasks carry as tags. TagListing's constructor starts
 * `ansible-playbook --list-tags` as a child and does not wait for it; take() waits, has
 * listed_tags() read the output and returns the set that check_role_tags() can judge. The child's
 * pid and control descriptor also stand in two file-level variables for the signal handler, so
 * they change only while the terminating signals are blocked.
 */
#include "playbook_tags.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "console.hpp"
#include "errors.hpp"
#include "playbook_args.hpp"
#include "utf8.hpp"

// In "      TASK TAGS: [nginx, web]" the label is found at 6 and is 12 long, so the list starts at
// 18 and ends before the ']' at 28.
std::set<std::string> listed_tags(const std::string& output) {
  static constexpr std::string_view k_label = "TASK TAGS: [";
  std::set<std::string> tags;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(k_label);
    const std::size_t end = line.rfind(']');
    // `end` may equal the list's start: that is "[]", an empty list that skips the inner loop.
    // Only a last ']' before the list rules the line out.
    if (at == std::string::npos || end == std::string::npos || end < at + k_label.size()) continue;
    std::string_view list = std::string_view(line).substr(at + k_label.size(), end - at - k_label.size());
    while (!list.empty()) {
      const std::size_t comma = list.find(", ");
      const std::string_view tag = list.substr(0, comma);
      if (!tag.empty()) tags.emplace(tag);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 2);
    }
  }
  return tags;
}

TagCheck check_role_tags(const std::vector<std::string>& roles, const std::set<std::string>& tags) {
  TagCheck out;
  std::vector<std::string> untagged;
  bool any_tagged = false;
  for (const std::string& role : roles) {
    // A special tag counts neither as tagged nor as untagged, so ticking nothing but special tags
    // gives no warning and no stop.
    if (is_special_tag(role)) continue;  // today's warning covers it
    if (tags.count(role) > 0) {
      any_tagged = true;
      continue;
    }
    untagged.push_back(role);
    out.warnings.push_back("no task of all.yml is tagged " + role + ": ticking it runs nothing of it");
  }
  // With no role ticked `untagged` is empty too, and the run is not stopped.
  if (!any_tagged && !untagged.empty()) {
    out.stop = "no task of all.yml is tagged with a ticked role (" + join(untagged, ", ") + "): the run would do nothing";
  }
  return out;
}

std::vector<std::string> listing_arguments(const std::vector<std::string>& extra) {
  // Long options as ansible-playbook reads them, abbreviations included.
  static constexpr std::string_view k_dropped_flags[] = {"list-tags", "list-tasks", "list-hosts",
                                                         "syntax-check", "ask-pass", "ask-become-pass"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string& arg = extra[i];
    if (arg == "--") {  // playbook paths from here on
      out.insert(out.end(), extra.begin() + static_cast<long>(i), extra.end());
      break;
    }
    if (const std::optional<LongOptionRead> option = read_long_option(arg)) {
      if (option->name == "skip-tags") {
        // "--skip-tags db" spans two arguments, so the value is stepped over as well; left behind,
        // "db" would read as a playbook path. "--skip-tags=web" is one argument.
        if (arg.find('=') == std::string::npos) ++i;  // and its value
        continue;
      }
      if (std::find(std::begin(k_dropped_flags), std::end(k_dropped_flags), option->name) != std::end(k_dropped_flags))
        continue;
    }
    if (arg == "-k" || arg == "-K") continue;
    out.push_back(arg);
  }
  return out;
}

namespace {

// The listing's keeper and the launcher's end of its socket, for the signal path.
volatile sig_atomic_t g_listing_keeper = 0;
// 0 and -1 stand for no listing. A signal handler is given no object, hence file-level variables,
// which hold one listing at a time.
volatile sig_atomic_t g_listing_control = -1;

// A terminating signal: the listing goes at once, and its password file with it.
void end_listing(int) {
  end_contained_child(g_listing_keeper, g_listing_control, SIGKILL, 0);
  remove_password_file_on_signal();
}

}  // namespace

TagListing::TagListing(const std::filesystem::path& working_copy, const Programs& programs,
                       const std::string& inventory, const std::string& password,
                       const std::vector<std::string>& extra, PasswordHandover::Where where)
    : m_terminating(end_listing), m_password(password, where) {
  const std::string playbook = (working_copy / "all.yml").string();
  ChildSpec spec;
  // Limit "all" and no roles: the listing must show the tags of every task, not those the ticked
  // roles would select.
  spec.argv = build_playbook_args(inventory, playbook, m_password.path(), {"all"}, {}, {}, listing_arguments(extra));
  spec.argv.push_back("--list-tags");
  spec.program = programs.ansible_playbook;
  spec.working_dir = working_copy.string();
  spec.extra_env = playbook_environment();
  spec.output_limit = 1 << 20;
  spec.contained = true;
  // The descriptor is -1 when the password lies in a named file, which the child opens by its
  // path.
  if (m_password.descriptor() >= 0) spec.inherited_fds.push_back(m_password.descriptor());
  // No signal may find the listing started but not yet known to its handler.
  const SignalMaskScope hold(terminating_signal_set());
  m_child.emplace(spec);
  g_listing_control = m_child->control_fd();
  g_listing_keeper = m_child->pid();
}

TagListing::~TagListing() {
  forget_child();
  m_password.remove();
}

// The child goes first and the variables after it; both happen under one mask, so the handler sees
// either a live child or none.
void TagListing::forget_child() {
  // Held back until it is reaped, so the handler never signals a pid that is no longer ours.
  const SignalMaskScope hold(terminating_signal_set());
  m_child.reset();
  g_listing_keeper = 0;
  g_listing_control = -1;
}

// Call it once: forget_child() empties m_child, which the first line dereferences.
std::optional<std::set<std::string>> TagListing::take(std::chrono::milliseconds limit) {
  std::optional<ChildResult> result = m_child->wait_for(limit);
  m_password.remove();
  forget_child();  // ended and reaped, if the time ran out
  std::string reason;
  if (!result) {
    // Whole seconds, rounded down: a limit of 1500 ms reads "1 s".
    reason = "ansible-playbook --list-tags took longer than " + std::to_string(limit.count() / 1000) + " s";
  } else if (!result->started) {
    reason = result->start_error;
  } else if (result->shell_status() != 0) {
    // Ansible's first line that says what went wrong.
    std::istringstream lines(result->output);
    // The first line that is not empty is kept as a fallback, and the first one with "ERROR"
    // replaces it and ends the search. After "[WARNING]: x" and "ERROR! y" the reason is "ERROR!
    // y".
    for (std::string line; std::getline(lines, line);)
      if (line.find("ERROR") != std::string::npos || (reason.empty() && !line.empty())) {
        reason = line;
        if (line.find("ERROR") != std::string::npos) break;
      }
    if (reason.empty()) reason = "ansible-playbook --list-tags ended with status " +
                                 std::to_string(result->shell_status());
  } else {
    return listed_tags(result->output);
  }
  // Each failure ends here as a warning, so a listing that fails does not by itself stop the run.
  warn("the tags were not checked: " + reason);
  return std::nullopt;
}
