/*
 * Gathers the launcher's settings into one Settings value. load_settings drives the work in a
 * fixed order: it copies the CA variables, merges `.env` into the process environment, looks for a
 * saved Vault token if VAULT_TOKEN is still unset, and passes both to settings_from_environment.
 * That function applies defaults and throws Failure on the first value it refuses. The merge
 * changes the environment for whatever reads it later, so anything `.env` must not influence has
 * to be read before it. The names the merge set end up in SettingSources, from which diagnostics
 * tell where a value came from.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "console.hpp"
#include "durations.hpp"
#include "errors.hpp"
#include "fd.hpp"
#include "file_io.hpp"
#include "file_trust.hpp"
#include "secret.hpp"
#include "utf8.hpp"

namespace {

// Only an absent variable gets the fallback; one that is set but empty comes back as the empty
// string.
std::string value_or(const EnvLookup& environment, const char* name, const char* fallback) {
  std::optional<std::string> value = environment(name);
  return value ? std::move(*value) : std::string(fallback);
}

// Why `mount` names no mount of Vault's, or nothing. Nested mounts are fine.
std::optional<std::string> mount_refusal(std::string_view mount) {
  if (mount.empty()) return "it is empty";
  if (has_control_character(mount)) return "it holds a control character";
  // "teams/ops/kv" passes with three plain segments, while "kv/" is refused because the text after
  // its last slash is an empty segment.
  for (const std::string_view segment : split_at(mount, '/'))
    if (segment.empty() || segment == "." || segment == "..")
      return "it has " + (segment.empty() ? std::string("an empty") : "a '" + std::string(segment) + "'") +
             " segment";
  return std::nullopt;
}

// A timeout's text, or nothing when it is unset or empty (its default holds).
std::optional<std::string> timeout_text(const EnvLookup& environment, const char* name) {
  // Unlike value_or, this treats empty as unset, so the caller leaves the default in the Settings
  // member untouched.
  std::optional<std::string> value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> SettingSources::file_of(std::string_view name) const {
  // Without a merged file the answer is nothing, whatever from_dotenv holds.
  if (dotenv_file && std::find(from_dotenv.begin(), from_dotenv.end(), name) != from_dotenv.end()) return dotenv_file;
  return std::nullopt;
}

std::string SettingSources::label(std::string_view name) const {
  std::string out(name);
  if (const std::optional<std::filesystem::path> file = file_of(name)) out.append(", from ").append(file->string());
  return out;
}

std::string SettingSources::with_setting(std::string_view text, std::string_view name) const {
  std::string out(text);
  // A name the merge did not set is still shown, only without the file.
  if (!name.empty()) out.append(" (").append(label(name)).append(")");
  return out;
}

// Each Settings object holds its own copy of the token, so each one wipes its own when it ends.
Settings::~Settings() { wipe_secret(VAULT_TOKEN); }

// Works on the text alone and never asks the file system. "//srv//x" starts as "//", gains "srv",
// skips the empty part between the inner slashes, then gains "/x", giving "//srv/x".
std::filesystem::path normalize_clone_dir(const std::string& text) {
  size_t leading = 0;
  while (leading < text.size() && text[leading] == '/') ++leading;
  // POSIX leaves the meaning of exactly two leading slashes to the system.
  std::string out = leading == 0 ? "" : leading == 2 ? "//" : "/";
  // The length of the root part. While out is no longer than this, no component has been added and
  // no separator is due, which avoids "//" after a single root slash.
  const size_t prefix = out.size();
  for (size_t i = leading; i < text.size();) {
    size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + i, end - i);
    // A ".." is kept as an ordinary component: if the name before it is a link, dropping both
    // would lead to another directory.
    if (!part.empty() && part != ".") {
      if (out.size() > prefix) out += '/';
      out += part;
    }
    // Steps over the slash; after the last component i ends up past the end of the text, which
    // stops the loop.
    i = end + 1;
  }
  // Only a relative text without a remaining component, such as "" or "./.", gets here empty; "/."
  // still holds its root slash.
  if (out.empty()) return ".";
  return out;
}

std::filesystem::path absolute_clone_dir(const std::filesystem::path& clone_dir) {
  if (clone_dir.is_absolute()) return clone_dir;
  // Joining "." would leave a path ending in "/."; the bare working directory names the same
  // place.
  if (clone_dir == ".") return std::filesystem::current_path();
  return std::filesystem::current_path() / clone_dir;
}

Settings settings_from_environment(const EnvLookup& environment, std::optional<std::string> saved_token) {
  Settings s;
  s.VAULT_ADDR = value_or(environment, "VAULT_ADDR", "https://127.0.0.1:8200");
  std::optional<std::string> token = environment("VAULT_TOKEN");
  // The saved token stands in only for an absent variable. A VAULT_TOKEN that is set but empty
  // still wins over it.
  if (!token) token = std::move(saved_token);
  // An optional that was moved from still holds a string, so this runs whether or not the saved
  // token was used.
  if (saved_token) wipe_secret(*saved_token);
  if (!token)
    throw Failure("VAULT_TOKEN is not set (set it in the environment or in .env), and ~/.vault-token holds no "
                  "token (vault login keeps one there)");
  s.VAULT_TOKEN = std::move(*token);
  wipe_secret(*token);
  s.GITLAB_URL = value_or(environment, "GITLAB_URL", "https://gitlab.example.com/infrastructure/playbooks.git");
  s.GITLAB_BRANCH = value_or(environment, "GITLAB_BRANCH", "main");
  s.VAULT_GITLAB_SECRET = value_or(environment, "VAULT_GITLAB_SECRET", "secret/data/gitlab");
  s.VAULT_GITLAB_FIELD = value_or(environment, "VAULT_GITLAB_FIELD", "token");
  s.VAULT_ANSIBLE_SECRET = value_or(environment, "VAULT_ANSIBLE_SECRET", "secret/data/ansible/vault");
  s.VAULT_ANSIBLE_FIELD = value_or(environment, "VAULT_ANSIBLE_FIELD", "ansible_vault_password");
  // CLONE_DIR keeps the short normal form and working_copy the resolved one: "./w/" gives "w" and,
  // from /srv, "/srv/w".
  s.CLONE_DIR = normalize_clone_dir(value_or(environment, "CLONE_DIR", "/tmp/ansible-repo"));
  s.working_copy = absolute_clone_dir(s.CLONE_DIR);
  if (const std::optional<std::string> text = timeout_text(environment, "VAULT_CLIENT_TIMEOUT"))
    s.VAULT_CLIENT_TIMEOUT = seconds_or_unit_setting("VAULT_CLIENT_TIMEOUT", *text);
  if (const std::optional<std::string> text = timeout_text(environment, "GIT_TIMEOUT"))
    s.GIT_TIMEOUT = whole_seconds_setting("GIT_TIMEOUT", *text);
  s.VAULT_KV_MOUNT = value_or(environment, "VAULT_KV_MOUNT", "secret");
  // An empty VAULT_KV_MOUNT does not fall back to "secret"; it arrives here as it is and is
  // refused.
  if (const std::optional<std::string> why = mount_refusal(s.VAULT_KV_MOUNT))
    throw Failure("VAULT_KV_MOUNT '" + s.VAULT_KV_MOUNT + "' names no mount: " + *why);
  // As Vault's own command line reads it, empty counts as unset.
  s.VAULT_NAMESPACE = value_or(environment, "VAULT_NAMESPACE", "");
  if (has_control_character(s.VAULT_NAMESPACE))
    throw Failure("VAULT_NAMESPACE '" + s.VAULT_NAMESPACE + "' holds a control character");
  const std::string history = value_or(environment, "RUN_HISTORY", "");
  // The match is exact, so "ON" or "1" stops the start instead of quietly meaning off.
  if (history != "" && history != "on" && history != "off")
    throw Failure("RUN_HISTORY is '" + history + "': leave it empty (or off) for no record of runs, or set it to on");
  s.RUN_HISTORY = history == "on";
  const std::string check_first = value_or(environment, "CHECK_FIRST", "");
  if (check_first != "" && check_first != "on" && check_first != "off")
    throw Failure("CHECK_FIRST is '" + check_first +
                  "': set it to on to check every run before it is applied, or leave it empty (or off)");
  s.CHECK_FIRST = check_first == "on";
  // A line break would let the name add lines of its own to Git's credential answer.
  s.GITLAB_USER = value_or(environment, "GITLAB_USER", "oauth2");
  // The explicit length of 3 is needed: built from the bare literal, the view would end at the NUL
  // and never search for it.
  if (s.GITLAB_USER.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw Failure("GITLAB_USER holds a line break or NUL character");
  return s;
}

std::optional<std::string> saved_vault_token(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the file itself is a link, O_NONBLOCK keeps a FIFO of that
  // name from hanging the start, and O_CLOEXEC keeps the descriptor out of programs started later.
  const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // A missing file is the usual case for operators who never ran `vault login`, so it alone
    // gives no warning.
    if (errno != ENOENT) warn("ignoring " + file.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> refusal;
  // The checks use the open descriptor, not the path, so they concern the very file that is read
  // below even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) refusal = std::strerror(errno);
  else refusal = not_private(fd.get(), st, {FileOwner::the_operator, OthersMay::nothing});
  if (refusal) {
    warn("ignoring " + file.string() + ": " + *refusal);
    return std::nullopt;
  }
  std::string token;
  const ReadAll read = read_all(fd.get(), token, 65536, Wipe::yes);  // no token is that long
  if (read != ReadAll::done) {
    warn("ignoring " + file.string() + ": " +
         (read == ReadAll::too_large ? "it is larger than any Vault token" : std::strerror(errno)));
    return std::nullopt;
  }
  const auto first = token.find_first_not_of(" \t\r\n");
  const auto last = token.find_last_not_of(" \t\r\n");
  // White space alone counts as no token. Past this point last is a valid position too, since at
  // least one other character exists.
  if (first == std::string::npos) {
    wipe_secret(token);
    return std::nullopt;
  }
  std::string trimmed;
  // For " hvs.x\n", first is 1 and last is 5, so 5 characters are copied. The untrimmed buffer is
  // then wiped on its own.
  append_wiping(trimmed, token.data() + first, last - first + 1);
  wipe_secret(token);
  return trimmed;
}

std::filesystem::path run_record_file() {
  std::filesystem::path state;
  const std::optional<std::string> xdg = process_environment("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored, as a relative HOME is below; otherwise the record's
  // place would depend on the working directory.
  if (xdg && xdg->starts_with('/')) {
    state = *xdg;
  } else {
    const std::optional<std::string> home = process_environment("HOME");
    std::string dir = home && home->starts_with('/') ? *home : "";
    // The account database is asked only when HOME gives no absolute path. If that fails too, the
    // record goes under /.local/state.
    if (dir.empty())
      if (const struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) dir = pw->pw_dir;
    state = std::filesystem::path(dir.empty() ? "/" : dir) / ".local" / "state";
  }
  return state / "playbook-launcher" / "runs.jsonl";
}

std::optional<std::string> overridden_note(const std::vector<std::string>& names, const std::filesystem::path& file) {
  if (names.empty()) return std::nullopt;
  return "note: the environment's " + join(names, ", ") + (names.size() == 1 ? " is used, not the value in " : " are used, not the values in ") +
         file.string();
}

Settings load_settings(std::filesystem::path run_record) {
  // Taken before the merge so that a `.env` file cannot change whom the
  // Vault client trusts.
  std::optional<std::string> ca_file = process_environment("VAULT_CACERT");
  std::optional<std::string> ca_path = process_environment("VAULT_CAPATH");
  // From here on process_environment also sees the values from `.env`, which is why the CA
  // variables were read above.
  DotenvMerge merge = merge_dotenv();
  if (merge.file) {
    // Read before the merge, never from the file: the environment's win is no news.
    std::erase_if(merge.overridden, [](const std::string& name) {
      return name == "VAULT_CACERT" || name == "VAULT_CAPATH";
    });
    if (const std::optional<std::string> line = overridden_note(merge.overridden, *merge.file)) note(*line);
  }
  // After `vault login`, as Vault's own command line finds it.
  std::optional<std::string> saved;
  // Asked after the merge, so a token in `.env` is enough to leave ~/.vault-token unopened, and no
  // warning about that file can appear.
  if (!process_environment("VAULT_TOKEN"))
    if (const std::optional<std::string> home = process_environment("HOME"); home && !home->empty())
      saved = saved_vault_token(std::filesystem::path(*home) / ".vault-token");
  Settings s = settings_from_environment(process_environment, std::move(saved));
  // settings_from_environment leaves these fields unset, so they are filled in here from the
  // values taken before the merge.
  s.VAULT_CACERT = std::move(ca_file);
  s.VAULT_CAPATH = std::move(ca_path);
  s.run_record = std::move(run_record);
  // libcurl opened its key log, if any, before the merge.
  if (std::find(merge.set.begin(), merge.set.end(), "SSLKEYLOGFILE") != merge.set.end())
    warn("SSLKEYLOGFILE from " + merge.file->string() +
         " is not used for the launcher's own connections to Vault; Git and Ansible see it");
  // Moves the merge result away, so it must come after the last use of merge.file and merge.set.
  s.sources = {std::move(merge.file), std::move(merge.set)};
  return s;
}
