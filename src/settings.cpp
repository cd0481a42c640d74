#include "settings.hpp"

#include <algorithm>
#include <utility>

#include "durations.hpp"
#include "errors.hpp"
#include "secret.hpp"

namespace {

std::string value_or(const EnvLookup& environment, const char* name, const char* fallback) {
  std::optional<std::string> value = environment(name);
  return value ? std::move(*value) : std::string(fallback);
}

// A timeout's text, or nothing when it is unset or empty (its default holds).
std::optional<std::string> timeout_text(const EnvLookup& environment, const char* name) {
  std::optional<std::string> value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string SettingSources::label(std::string_view name) const {
  std::string out(name);
  if (dotenv_file && std::find(from_dotenv.begin(), from_dotenv.end(), name) != from_dotenv.end())
    out.append(", from ").append(dotenv_file->string());
  return out;
}

std::string SettingSources::with_setting(std::string_view text, std::string_view name) const {
  std::string out(text);
  if (!name.empty()) out.append(" (").append(label(name)).append(")");
  return out;
}

Settings::~Settings() { wipe_secret(VAULT_TOKEN); }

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

std::filesystem::path absolute_clone_dir(const std::filesystem::path& clone_dir) {
  if (clone_dir.is_absolute()) return clone_dir;
  if (clone_dir == ".") return std::filesystem::current_path();
  return std::filesystem::current_path() / clone_dir;
}

Settings settings_from_environment(const EnvLookup& environment) {
  Settings s;
  s.VAULT_ADDR = value_or(environment, "VAULT_ADDR", "https://127.0.0.1:8200");
  std::optional<std::string> token = environment("VAULT_TOKEN");
  if (!token) throw Failure("VAULT_TOKEN is not set (set it in the environment or in .env)");
  s.VAULT_TOKEN = std::move(*token);
  wipe_secret(*token);
  s.GITLAB_URL = value_or(environment, "GITLAB_URL", "https://gitlab.example.com/infrastructure/playbooks.git");
  s.GITLAB_BRANCH = value_or(environment, "GITLAB_BRANCH", "main");
  s.VAULT_GITLAB_SECRET = value_or(environment, "VAULT_GITLAB_SECRET", "secret/data/gitlab");
  s.VAULT_GITLAB_FIELD = value_or(environment, "VAULT_GITLAB_FIELD", "token");
  s.VAULT_ANSIBLE_SECRET = value_or(environment, "VAULT_ANSIBLE_SECRET", "secret/data/ansible/vault");
  s.VAULT_ANSIBLE_FIELD = value_or(environment, "VAULT_ANSIBLE_FIELD", "ansible_vault_password");
  s.CLONE_DIR = normalize_clone_dir(value_or(environment, "CLONE_DIR", "/tmp/ansible-repo"));
  if (const std::optional<std::string> text = timeout_text(environment, "VAULT_CLIENT_TIMEOUT"))
    s.VAULT_CLIENT_TIMEOUT = seconds_or_unit_setting("VAULT_CLIENT_TIMEOUT", *text);
  if (const std::optional<std::string> text = timeout_text(environment, "GIT_TIMEOUT"))
    s.GIT_TIMEOUT = whole_seconds_setting("GIT_TIMEOUT", *text);
  return s;
}

Settings load_settings() {
  // Taken before the merge so that a `.env` file cannot change whom the
  // Vault client trusts.
  std::optional<std::string> ca_file = process_environment("VAULT_CACERT");
  std::optional<std::string> ca_path = process_environment("VAULT_CAPATH");
  DotenvMerge merge = merge_dotenv();
  Settings s = settings_from_environment(process_environment);
  s.VAULT_CACERT = std::move(ca_file);
  s.VAULT_CAPATH = std::move(ca_path);
  s.sources = {std::move(merge.file), std::move(merge.set)};
  return s;
}
