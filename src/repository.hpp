#pragma once
// Keeps CLONE_DIR a current working copy of the playbook repository.

#include <optional>
#include <string>

// Clones `url` on `branch` into CLONE_DIR, or, when anything exists there,
// checks out `branch` and pulls from origin. The token is offered only to an
// https origin, through Git's credential interface. Throws Failure carrying
// Git's own reason (the token and any address's password masked as ***).
// A `url` holding a password is refused before Git runs; an existing copy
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
// Each Git command leads a process group of its own; a terminating signal
// (signals.hpp) ends the group and reaps Git before the launcher ends by it.
void clone_or_update_repo(const std::string& url, const std::string& branch, const std::string& token);

// The warning for a working copy whose origin is not `url` (credentials in
// either address ignored): the pull keeps using origin, and the token goes to
// origin's host, which the warning names when it is not `url`'s. Nothing
// when the two are the same.
std::optional<std::string> origin_warning(const std::string& origin_url, const std::string& url,
                                          const std::string& clone_dir);
