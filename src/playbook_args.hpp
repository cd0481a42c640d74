#pragma once
// The command line that runs the playbook, built from the operator's
// choices, and the judging of the operator's own arguments for it against
// one table of ansible-playbook's options. Pure: no I/O.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <string_view>
#include <vector>

// The argument list, argv[0] "ansible-playbook" first:
//   ansible-playbook -i INVENTORY PLAYBOOK --vault-password-file FILE
//   [--limit ITEMS joined by ","]  unless the limit is the single item "all"
//   [--tags ROLES joined by ","]   when there are roles, in their order
//   [--skip-tags SKIPPED joined by ","]   when roles are skipped, in their order
// A joined value that begins with "-" is passed as "--limit=VALUE",
// "--tags=VALUE" or "--skip-tags=VALUE", so it is never taken for an option.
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
                                             const std::vector<std::string>& skipped_roles = {},
                                             const std::vector<std::string>& extra = {});

// The reason an argument meant for ansible-playbook is refused, or "" when it
// passes: the options whose values the launcher decides (the inventory, the
// host limit, the tags, the vault password), as long names or unambiguous
// abbreviations, `--name=value`, short options alone, joined to their value
// (`-lweb`) or bundled behind flags (`-vl`). `arg` is one argument as given.
std::string refused_playbook_argument(const std::string& arg);

// `extra` with the values of -e/--extra-vars (in every spelling
// ansible-playbook reads) written as "***", for a log others read.
std::vector<std::string> masked_extra_vars(const std::vector<std::string>& extra);

// The long option ansible-playbook reads `arg` ("--name" or "--name=value")
// as, by its name or an unambiguous abbreviation, and whether it takes a
// value; nothing for an unknown or ambiguous one, or what is no long option.
struct LongOptionRead {
  std::string_view name;  // without "--"
  bool takes_value;
};
std::optional<LongOptionRead> read_long_option(std::string_view arg);

// Whether `extra` asks ansible-playbook for a check run: -C/--check as it
// reads them, an unambiguous abbreviation (--che) or in a bundle of short
// options (-vC) included, and not as the value of another option.
bool asks_for_check(const std::vector<std::string>& extra);
// The same for -D/--diff.
bool asks_for_diff(const std::vector<std::string>& extra);

// `extra` with what makes the run a check that shows its changes: --check,
// and --diff unless `extra` asks for it; put before a second "--", after
// which ansible-playbook reads playbooks.
std::vector<std::string> with_check_options(const std::vector<std::string>& extra);
