#pragma once
// Ansible's own settings as ansible-playbook finds them: from its
// environment, else from the one ansible.cfg it reads. The launcher leaves
// a setting the site makes alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dotenv.hpp"

// The ansible.cfg ansible-playbook reads when started in `working_dir` with
// `environment`, the first of these that exists and can be read:
// ANSIBLE_CONFIG (a file, or a directory holding ansible.cfg; resolved as
// ansible_path() resolves it), working_dir/ansible.cfg unless others may
// write working_dir, ~/.ansible.cfg, `system_file`. Nothing when none is.
std::optional<std::filesystem::path> ansible_config_file(
    const EnvLookup& environment, const std::filesystem::path& working_dir,
    const std::filesystem::path& system_file = "/etc/ansible/ansible.cfg");

// The value of `key` in the [defaults] section (or [DEFAULT]) of an
// ansible.cfg's text, read as Python's configparser reads it for Ansible:
// keys in any case, `=` or `:`, whole-line comments after # or ;, inline
// ones after a blank and ;, indented continuation lines. Nothing when unset.
std::optional<std::string> ansible_cfg_default(std::string_view text, std::string_view key);

// A path setting as Ansible resolves it: {{CWD}} the working directory,
// $NAME and ${NAME} from `environment` (unknown ones left as they are), a
// leading ~ the home directory, then relative to `base`, lexically normal.
std::filesystem::path ansible_path(std::string_view value, const std::filesystem::path& base,
                                   const std::filesystem::path& working_dir, const EnvLookup& environment);

// Where a setting the site makes comes from.
struct SiteSetting {
  std::string value;
  std::filesystem::path base;  // what a relative path is relative to
  std::optional<std::filesystem::path> file;  // the ansible.cfg; nothing: the environment
};

// The site's own Ansible settings for a run of ansible-playbook in
// `working_dir` with `environment` (the launcher's, after the `.env` merge).
class AnsibleSettings {
 public:
  AnsibleSettings(EnvLookup environment, std::filesystem::path working_dir);

  // The setting from the environment variable `env_name` when it is set,
  // else from `ini_key` of the ansible.cfg read; nothing when neither is.
  std::optional<SiteSetting> get(const char* env_name, std::string_view ini_key) const;
  // The same setting as a resolved path.
  std::optional<std::filesystem::path> path(const char* env_name, std::string_view ini_key) const;

 private:
  EnvLookup m_environment;
  std::filesystem::path m_working_dir;
  std::optional<std::filesystem::path> m_file;
  std::string m_text;
};
