#include "playbook_args.hpp"

#include <utility>

namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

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

namespace {

struct Special {
  const char* tag;
  const char* runs;
};
constexpr Special k_special[] = {
    {"all", "every task of the playbook, tagged or not"},
    {"tagged", "every tagged task of the playbook"},
    {"untagged", "every untagged task of the playbook"},
    {"always", "only the tasks tagged always, which run whatever is chosen"},
    {"never", "the tasks tagged never, which otherwise never run"},
};

}  // namespace

bool is_special_tag(std::string_view role) {
  if (role.find(',') != std::string_view::npos) return true;
  for (const Special& special : k_special)
    if (role == special.tag) return true;
  return false;
}

std::vector<std::string> role_tag_warnings(const std::vector<std::string>& roles) {
  std::vector<std::string> warnings;
  for (const std::string& role : roles) {
    if (role.find(',') != std::string::npos) {
      std::string tags;
      for (std::size_t start = 0; start <= role.size();) {
        std::size_t end = role.find(',', start);
        if (end == std::string::npos) end = role.size();
        tags.append(tags.empty() ? "'" : ", '").append(role, start, end - start).append("'");
        start = end + 1;
      }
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
