#pragma once
// The launcher's settings: the environment variables it reads itself, taken
// once at start-up after `.env` has been merged into the environment, checked
// there, and from then on one read-only value that main passes down to the
// stages (or the part a stage needs).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dotenv_file.hpp"

// The upper-case names break the naming rules on purpose: each Settings member
// is named after the environment variable it comes from, so the code, the
// diagnostics and the operator's `.env` use one name. VERSION keeps that form
// beside them; the build reads the number from this line.
inline constexpr const char* VERSION = "0.0.13";

// Which settings the `.env` merge at start-up set, so that a diagnostic can
// send the operator to the file a wrong value came from.
struct SettingSources {
  std::optional<std::filesystem::path> dotenv_file;  // the file merged, if any
  std::vector<std::string> from_dotenv;              // the variables it set

  // The file the merge took `name` from; nothing when it did not set it.
  std::optional<std::filesystem::path> file_of(std::string_view name) const;
  // "NAME", or "NAME, from /srv/ops/.env" when the merge set it.
  std::string label(std::string_view name) const;
  // "<text> (NAME...)": a value shown with the setting behind it; `text`
  // alone when `name` is empty (the caller named no setting).
  std::string with_setting(std::string_view text, std::string_view name) const;
};

struct Settings {
  std::string VAULT_ADDR;
  std::string VAULT_TOKEN;
  std::string GITLAB_URL;
  std::string GITLAB_BRANCH;
  std::string VAULT_GITLAB_SECRET;
  std::string VAULT_GITLAB_FIELD;
  std::string VAULT_ANSIBLE_SECRET;
  std::string VAULT_ANSIBLE_FIELD;
  std::filesystem::path CLONE_DIR;
  // CLONE_DIR resolved once, at start-up, against the launcher's working
  // directory (absolute_clone_dir()): where Git, the listings and the
  // playbook run work, and what the record of runs names.
  std::filesystem::path working_copy;
  // Where the key/value version 2 engine is mounted; may be nested
  // ("teams/ops/kv"). Checked at start-up: no empty, "." or ".." segment,
  // no control character.
  std::string VAULT_KV_MOUNT = "secret";
  // The Vault Enterprise / HCP namespace of every request; empty: none.
  // No control character (checked at start-up).
  std::string VAULT_NAMESPACE;
  // The user name offered to GitLab with the token ("gitlab+deploy-token-N"
  // for a deploy token); no line break or NUL (checked at start-up).
  std::string GITLAB_USER = "oauth2";
  // Each Vault request's total time, redirects included; unset or empty: 60 s.
  std::chrono::milliseconds VAULT_CLIENT_TIMEOUT{std::chrono::seconds(60)};
  // Vault's CA settings, taken from the environment as it was before the
  // `.env` merge, so a `.env` file cannot change whom the launcher trusts.
  std::optional<std::string> VAULT_CACERT;
  std::optional<std::string> VAULT_CAPATH;
  // Each Git command's time to finish; unset or empty: 600 s.
  std::chrono::seconds GIT_TIMEOUT{600};
  // "on": each run is recorded (run_history.hpp); empty or "off": none.
  bool RUN_HISTORY = false;
  // "on": every run is checked first and applied once the operator agrees
  // (check_first.hpp); empty or "off": runs as given.
  bool CHECK_FIRST = false;
  // Where: run_record_file() as the environment gave it before the `.env`
  // merge, as `--history` finds it (main works it out once, for both).
  std::filesystem::path run_record;

  SettingSources sources;

  Settings() = default;
  Settings(const Settings&) = default;
  Settings(Settings&&) = default;
  Settings& operator=(const Settings&) = default;
  Settings& operator=(Settings&&) = default;
  ~Settings();  // wipes the token
};

// Normal form of CLONE_DIR: repeated slashes collapse (exactly two leading
// slashes stay two), `.` components and a trailing slash go, `..` stays, and
// the empty text becomes ".".
std::filesystem::path normalize_clone_dir(const std::string& text);

// CLONE_DIR resolved against the launcher's working directory, its
// components kept as they are: a `..` after a link leads where the system
// takes it, as for Git and ansible-playbook running there.
std::filesystem::path absolute_clone_dir(const std::filesystem::path& clone_dir);

// Builds the record from an environment, applying the defaults to absent
// variables (present but empty stays empty, the timeouts and VAULT_NAMESPACE
// excepted). Without VAULT_TOKEN, `saved_token` is the token (the one
// `vault login` keeps, read by load_settings); without either, throws
// Failure naming both places. Throws Failure naming a timeout whose value is
// not one (durations.hpp), and VAULT_KV_MOUNT, VAULT_NAMESPACE or
// GITLAB_USER when they break their rules. The CA fields, the record's
// place and the sources are left unset.
Settings settings_from_environment(const EnvLookup& environment,
                                   std::optional<std::string> saved_token = std::nullopt);

// The token `vault login` keeps in `file` (~/.vault-token), without the
// white space around it: nullopt when the file is missing or empty, and, with
// one warning, when it is not a regular file of the effective user's that
// nobody else may read or write.
std::optional<std::string> saved_vault_token(const std::filesystem::path& file);

// Where the record of runs is: $XDG_STATE_HOME when it is set to an
// absolute path, else ~/.local/state (HOME, else the account's home
// directory), then playbook-launcher/runs.jsonl. Read from the environment.
std::filesystem::path run_record_file();

// Start-up: captures VAULT_CACERT/VAULT_CAPATH from the environment as it
// is before the merge, merges `.env` from the working directory and builds
// the record, noting what the merge set; `run_record` is the record of
// runs' place, taken before the merge. Throws Failure (missing VAULT_TOKEN,
// a bad timeout, unreadable or non-UTF-8 `.env`).
Settings load_settings(std::filesystem::path run_record);

// "note: the environment's A, B are used, not the values in FILE": the line on the
// `.env` values the environment overrode, naming keys, never values; nothing
// for none.
std::optional<std::string> overridden_note(const std::vector<std::string>& names, const std::filesystem::path& file);
