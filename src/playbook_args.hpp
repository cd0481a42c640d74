#pragma once
// The command line that runs the playbook, built from the operator's
// choices. Pure: no I/O.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The argument list, argv[0] "ansible-playbook" first:
//   ansible-playbook -i INVENTORY PLAYBOOK --vault-password-file FILE
//   [--limit ITEMS joined by ","]  unless the limit is the single item "all"
//   [--tags ROLES joined by ","]   when there are roles, in their order
// A joined value that begins with "-" is passed as "--limit=VALUE" or
// "--tags=VALUE", so it is never taken for an option.
//   EXTRA...                       the operator's own arguments, unchanged
// Warnings for ticked roles that Ansible reads as something else than the
// role's own tag: a name with a comma is several tags, and all, tagged,
// untagged, always and never are Ansible's special tags.
std::vector<std::string> role_tag_warnings(const std::vector<std::string>& roles);
// Whether role_tag_warnings() speaks of `role`: Ansible does not read it as its tag.
bool is_special_tag(std::string_view role);

std::vector<std::string> build_playbook_args(const std::string& inventory,
                                             const std::filesystem::path& playbook,
                                             const std::filesystem::path& password_file,
                                             const std::vector<std::string>& limit,
                                             const std::vector<std::string>& roles,
                                             const std::vector<std::string>& extra = {});
