#pragma once
// Keeps CLONE_DIR a current working copy of the playbook repository.

#include <chrono>
#include <optional>
#include <string>

#include "working_copy_lock.hpp"

// Clones `url` on `branch` into CLONE_DIR, or, when anything exists there,
// checks out `branch` and pulls from origin. The token is offered only to an
// https origin, through Git's credential interface. Throws Failure carrying
// Git's own reason (the token and any address's password masked as ***).
// A `url` holding a password is refused before Git runs; an existing copy
// whose origin holds one is pulled as it is, with a warning on stderr.
// - The returned lock on CLONE_DIR is taken before any Git command runs (on
//   a first clone right after CLONE_DIR is made, mode 0700); the caller holds
//   it until the playbook run has ended. Another run holding it: Failure.
// - Each Git command has GIT_TIMEOUT seconds (default 600) to finish, after
//   which it and its helpers are ended and Failure says so; transfers
//   slower than 1000 bytes/s for 60 s fail unless Git's own
//   GIT_HTTP_LOW_SPEED_LIMIT/TIME say otherwise. Only the last 64 KiB of
//   Git's output are kept for the diagnostic.
// - After an update, local changes that will run with the playbook (tracked
//   files changed, untracked entries under roles/ or at the top) are warned
//   of on standard error.
[[nodiscard]] WorkingCopyLock clone_or_update_repo(const std::string& url, const std::string& branch,
                                                   const std::string& token);

// The per-command Git deadline from GIT_TIMEOUT's text: unset or empty gives
// 600 s; anything but a whole number of seconds from 1 throws Failure.
std::chrono::seconds git_timeout_from(const char* value);

// The warning for a working copy whose origin is not `url` (credentials in
// either address ignored): the pull keeps using origin, and the token goes to
// origin's host, which the warning names when it is not `url`'s. Nothing
// when the two are the same.
std::optional<std::string> origin_warning(const std::string& origin_url, const std::string& url,
                                          const std::string& clone_dir);
