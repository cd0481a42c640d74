#include "playbook_args.hpp"

#include <utility>

#include "utf8.hpp"

namespace fs = std::filesystem;

std::vector<std::string> build_playbook_args(const std::string& inventory, const fs::path& playbook,
                                             const fs::path& password_file, const std::vector<std::string>& limit,
                                             const std::vector<std::string>& roles,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> args{"ansible-playbook", "-i", inventory, playbook.string(), "--vault-password-file",
                                password_file.string()};
  // A value that begins with "-" would be read as an option of its own: it
  // goes joined to its option instead.
  auto add_option = [&args](const char* option, std::string value) {
    if (value.starts_with('-')) {
      args.push_back(std::string(option) + "=" + value);
    } else {
      args.push_back(option);
      args.push_back(std::move(value));
    }
  };
  if (!(limit.size() == 1 && limit.front() == "all")) add_option("--limit", join(limit));
  if (!roles.empty()) add_option("--tags", join(roles));
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> role_tag_warnings(const std::vector<std::string>& roles) {
  struct Special {
    const char* tag;
    const char* runs;
  };
  static constexpr Special k_special[] = {
      {"all", "every task of the playbook, tagged or not"},
      {"tagged", "every tagged task of the playbook"},
      {"untagged", "every untagged task of the playbook"},
      {"always", "only the tasks tagged always, which run whatever is chosen"},
      {"never", "the tasks tagged never, which otherwise never run"},
  };
  std::vector<std::string> warnings;
  for (const std::string& role : roles) {
    if (role.find(',') != std::string::npos) {
      std::string tags;
      for (const std::string_view tag : split_at(role, ','))
        tags.append(tags.empty() ? "'" : ", '").append(tag).append("'");
      warnings.push_back("role '" + role + "' holds a comma: Ansible reads it as the tags " + tags);
      continue;
    }
    for (const Special& special : k_special)
      if (role == special.tag)
        warnings.push_back("role '" + role + "' is one of Ansible's special tags: --tags " + role + " runs " +
                           special.runs + ", not the role alone");
  }
  return warnings;
}
