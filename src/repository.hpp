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
void clone_or_update_repo(const std::string& url, const std::string& branch, const std::string& token);

// The warning for a working copy whose origin is not `url` (credentials in
// either address ignored): the pull keeps using origin, and the token goes to
// origin's host, which the warning names when it is not `url`'s. Nothing
// when the two are the same.
std::optional<std::string> origin_warning(const std::string& origin_url, const std::string& url,
                                          const std::string& clone_dir);
