#pragma once
// Keeps CLONE_DIR a current working copy of the playbook repository.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program_lookup.hpp"
#include "settings.hpp"
#include "working_copy_lock.hpp"

// The commit a run starts from.
struct Revision {
  std::string branch;    // GITLAB_BRANCH, checked out
  std::string commit;    // the full object name
  std::string short_id;  // as Git abbreviates it
  std::string date;      // the commit date, "YYYY-MM-DD HH:MM" in UTC
  std::string author;
  std::string subject;
};

// The working copy after the sync: its lock, held until the playbook run
// has ended, and what will run.
struct SyncedCopy {
  WorkingCopyLock lock;
  // CLONE_DIR as the sync judged it, every link on the way resolved once
  // (Settings::working_copy when none is): where Git ran, and where the
  // listings and the playbook run work, so that no link is followed again.
  std::filesystem::path working_copy;
  Revision revision;
  bool local_changes = false;
};

// "BRANCH at SHORT-ID (DATE, AUTHOR): SUBJECT", printed after the sync as
// note() prints a line (which escapes what came from the repository).
std::string revision_line(const Revision& revision);

// Seconds since the epoch as "YYYY-MM-DD HH:MM" in UTC; "?" for a text that
// is not such a number.
std::string utc_minute(const std::string& seconds);

// The local changes that will run with the playbook, as the sync finds them.
struct LocalChanges {
  std::vector<std::string> paths;
  bool cut = false;  // Git named more than the launcher read
};

// The changes of `git status --porcelain=v1 -z --untracked-files=normal`
// output, as the sync reads them: what will run with the playbook.
LocalChanges local_changes_in(std::string_view status_output);

// The first five paths as render_list() prints them, then "and N more".
std::string changed_paths_text(const LocalChanges& changes);

// Clones GITLAB_URL on GITLAB_BRANCH into CLONE_DIR, or, when anything
// exists there, checks out the branch and pulls from origin (a branch the
// copy does not know is fetched first, and then needs no pull), running the
// git of `programs` (git_command.hpp). A pull that fails on a branch origin
// rewrote moves the branch to origin's with a warning when it has no commits
// or local changes of its own (its fork point is HEAD); a divergence with
// commits of its own stops, naming them. The token is offered only to an https
// origin, through Git's credential interface. Throws Failure carrying Git's
// own reason (the token and any address's password masked as ***). A
// GITLAB_URL holding a password is refused before Git runs; an existing copy
// whose origin holds one is pulled as it is, with a warning on stderr.
//
// Nobody but the operator may be able to change the working copy: for a
// clone the launcher makes CLONE_DIR itself (mode 0700, missing parents as
// mkdir -p would) and stops when it appears meanwhile; before Git runs in
// an existing one, and after a clone, CLONE_DIR must be the effective user's
// and writable by nobody else (file_trust.hpp), and the directory holding it
// must be the user's or root's and writable by nobody else unless it has the
// sticky bit. Otherwise Failure names the path and what is wrong.
//
// - The returned lock on CLONE_DIR is taken before any Git command runs (on
//   a first clone right after CLONE_DIR is made, mode 0700); the caller holds
//   it until the playbook run has ended. Another run holding it: Failure.
// - Each Git command has GIT_TIMEOUT to finish, after which it and its
//   helpers are ended and Failure says so.
// - Then revision_line() of the checked-out commit goes to standard error,
//   and after an update the local changes that will run with the playbook
//   (tracked files changed, untracked entries under roles/ or at the top)
//   are warned of, naming up to five of them.
[[nodiscard]] SyncedCopy clone_or_update_repo(const Settings& settings, const Programs& programs,
                                                   const std::string& token);

// How many commits `commit` is after `ancestor` in the working copy in
// `working_copy` (as the sync resolved it), asked of Git's own object store
// (no network); nothing when it does not descend from it, `ancestor` is not
// a full object name, or Git no longer has it.
std::optional<std::size_t> commits_after(const Settings& settings, const Programs& programs,
                                         const std::filesystem::path& working_copy, const std::string& ancestor,
                                         const std::string& commit);

// The warning for a working copy whose origin is not `url` (credentials in
// either address ignored): the pull keeps using origin, and the token goes to
// origin's host, which the warning names when it is not `url`'s. Nothing
// when Git takes the two for the same remote (address_for_comparing()).
std::optional<std::string> origin_warning(const std::string& origin_url, const std::string& url,
                                          const std::string& clone_dir, const SettingSources& sources);
