#pragma once
// The launcher's settings: nine environment variables, read once at start-up
// after `.env` has been merged into the environment, then read-only.

#include <filesystem>
#include <optional>
#include <string>

#include "dotenv_file.hpp"

// The upper-case names break the naming rules on purpose: each Settings member
// is named after the environment variable it comes from, so the code, the
// diagnostics and the operator's `.env` use one name. VERSION keeps that form
// beside them; the build reads the number from this line.
inline constexpr const char* VERSION = "0.0.13";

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
  // Vault's CA settings, taken from the environment as it was before the
  // `.env` merge, so a `.env` file cannot change whom the launcher trusts.
  std::optional<std::string> VAULT_CACERT;
  std::optional<std::string> VAULT_CAPATH;
};

// Normal form of CLONE_DIR: repeated slashes collapse (exactly two leading
// slashes stay two), `.` components and a trailing slash go, `..` stays, and
// the empty text becomes ".".
std::filesystem::path normalize_clone_dir(const std::string& text);

// Builds the record from an environment, applying the defaults to absent
// variables (present but empty stays empty). Throws Failure naming
// VAULT_TOKEN when it is absent. The CA fields are left unset.
Settings settings_from_environment(const EnvLookup& environment);

// Start-up: captures VAULT_CACERT/VAULT_CAPATH from the environment as it is
// before the merge, merges `.env` from the working directory, builds the
// record and installs it process-wide. Throws Failure (missing VAULT_TOKEN,
// unreadable or non-UTF-8 `.env`).
void load_settings();

// How a diagnostic names the setting behind a value: "NAME", or
// "NAME, from /srv/ops/.env" when the `.env` merge at start-up set it.
std::string setting_label(const std::string& name);
// What the start-up merge set, as setting_label reports it (tests too).
void record_dotenv_merge(DotenvMerge merge);

// The installed settings; std::logic_error before anything is installed.
// Installing again replaces them (tests only).
const Settings& settings();
void install_settings(Settings s);
