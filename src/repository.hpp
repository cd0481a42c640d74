#pragma once
// Keeps CLONE_DIR a current working copy of the playbook repository.

#include <string>

// Clones `url` on `branch` into CLONE_DIR, or, when anything exists there,
// checks out `branch` and pulls from origin. The token is offered only to an
// https origin, through Git's credential interface. Throws Failure carrying
// Git's own reason (the token masked as ***).
void clone_or_update_repo(const std::string& url, const std::string& branch, const std::string& token);
