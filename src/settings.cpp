#include "settings.hpp"

#include <stdexcept>
#include <utility>

#include "errors.hpp"
#include "secret.hpp"

namespace {

std::optional<Settings>& installed() {
  static std::optional<Settings> s_settings;
  return s_settings;
}

DotenvMerge& dotenv_merge() {
  static DotenvMerge s_merge;
  return s_merge;
}

std::string value_or(const EnvLookup& environment, const char* name, const char* fallback) {
  std::optional<std::string> value = environment(name);
  return value ? std::move(*value) : std::string(fallback);
}

}  // namespace

std::filesystem::path normalize_clone_dir(const std::string& text) {
  size_t leading = 0;
  while (leading < text.size() && text[leading] == '/') ++leading;
  // POSIX leaves the meaning of exactly two leading slashes to the system.
  std::string out = leading == 0 ? "" : leading == 2 ? "//" : "/";
  const size_t prefix = out.size();
  for (size_t i = leading; i < text.size();) {
    size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + i, end - i);
    if (!part.empty() && part != ".") {
      if (out.size() > prefix) out += '/';
      out += part;
    }
    i = end + 1;
  }
  if (out.empty()) return ".";
  return out;
}

Settings settings_from_environment(const EnvLookup& environment) {
  Settings s;
  s.VAULT_ADDR = value_or(environment, "VAULT_ADDR", "https://127.0.0.1:8200");
  std::optional<std::string> token = environment("VAULT_TOKEN");
  if (!token) throw Failure("VAULT_TOKEN is not set (set it in the environment or in .env)");
  s.VAULT_TOKEN = std::move(*token);
  s.GITLAB_URL = value_or(environment, "GITLAB_URL", "https://gitlab.example.com/infrastructure/playbooks.git");
  s.GITLAB_BRANCH = value_or(environment, "GITLAB_BRANCH", "main");
  s.VAULT_GITLAB_SECRET = value_or(environment, "VAULT_GITLAB_SECRET", "secret/data/gitlab");
  s.VAULT_GITLAB_FIELD = value_or(environment, "VAULT_GITLAB_FIELD", "token");
  s.VAULT_ANSIBLE_SECRET = value_or(environment, "VAULT_ANSIBLE_SECRET", "secret/data/ansible/vault");
  s.VAULT_ANSIBLE_FIELD = value_or(environment, "VAULT_ANSIBLE_FIELD", "ansible_vault_password");
  s.CLONE_DIR = normalize_clone_dir(value_or(environment, "CLONE_DIR", "/tmp/ansible-repo"));
  return s;
}

void load_settings() {
  // Taken before the merge so that a `.env` file cannot change whom the
  // Vault client trusts.
  std::optional<std::string> ca_file = process_environment("VAULT_CACERT");
  std::optional<std::string> ca_path = process_environment("VAULT_CAPATH");
  record_dotenv_merge(merge_dotenv());
  Settings s = settings_from_environment(process_environment);
  s.VAULT_CACERT = std::move(ca_file);
  s.VAULT_CAPATH = std::move(ca_path);
  install_settings(std::move(s));
}

void record_dotenv_merge(DotenvMerge merge) { dotenv_merge() = std::move(merge); }

std::string setting_label(const std::string& name) {
  const DotenvMerge& merge = dotenv_merge();
  for (const std::string& set : merge.set)
    if (set == name && merge.file) return name + ", from " + merge.file->string();
  return name;
}

const Settings& settings() {
  const std::optional<Settings>& s = installed();
  if (!s) throw std::logic_error("settings() used before load_settings()");
  return *s;
}

void install_settings(Settings s) {
  std::optional<Settings>& slot = installed();
  if (slot) wipe_secret(slot->VAULT_TOKEN);
  slot = std::move(s);
}
