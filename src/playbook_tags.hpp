#pragma once
// Which of the ticked roles the playbook applies: the tags its tasks carry,
// as `ansible-playbook --list-tags` reports them, read while the operator is
// in the later dialogs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "playbook.hpp"
#include "signals.hpp"

// The union of every "TASK TAGS: [a, b]" line of --list-tags' output.
std::set<std::string> listed_tags(const std::string& output);

// What the check says of `roles` against `tags`: a warning for each ticked
// role no task is tagged with, and, when none of them is (special tags
// aside), the stop. Role names that are Ansible's special tags are left out.
struct TagCheck {
  std::vector<std::string> warnings;
  std::optional<std::string> stop;
};
TagCheck check_role_tags(const std::vector<std::string>& roles, const std::set<std::string>& tags);

// The operator's extra arguments as --list-tags gets them: without the
// options that filter or replace the listing (--skip-tags, --list-*,
// --syntax-check) and those that would ask on the terminal (-k, -K).
std::vector<std::string> listing_arguments(const std::vector<std::string>& extra);

// `ansible-playbook --list-tags` on the run's playbook and inventory, with
// its own copy of the password hand-over (put `where`, so that it warns of
// nothing), contained and silent. Ended and reaped when dropped, and on a
// terminating signal before the launcher ends by it (signals.hpp): nothing
// of it outlives the launcher. One at a time.
class TagListing {
 public:
  // In `working_copy`, CLONE_DIR as the sync resolved it.
  TagListing(const std::filesystem::path& working_copy, const Programs& programs, const std::string& inventory,
             const std::string& password, const std::vector<std::string>& extra,
             PasswordHandover::Where where = PasswordHandover::Where::in_memory);
  TagListing(const TagListing&) = delete;
  TagListing& operator=(const TagListing&) = delete;
  ~TagListing();
  // The tags, waiting at most `limit`; nullopt after the warning
  // "the tags were not checked: REASON".
  std::optional<std::set<std::string>> take(std::chrono::milliseconds limit);

 private:
  // The scope before the hand-over: a named password file is never without
  // the cleanup that removes it.
  TerminationScope m_terminating;
  PasswordHandover m_password;
  std::optional<Child> m_child;
  void forget_child();
};
