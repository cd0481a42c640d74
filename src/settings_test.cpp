/*
 * Tests the settings code on two levels. Most tests pass settings_from_environment a lookup built
 * from a map, so they depend on neither the real environment nor any file. The saved token and
 * load_settings are tested on real files in a temporary directory, with the process environment
 * and working directory changed for the length of the test. Warnings and notes are checked by
 * capturing standard error, and refusals by comparing the whole Failure text, so rewording a
 * message means changing it here too.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// The returned lookup owns its map, so it may outlive the caller's variables. A name not in the
// map gives nullopt, which keeps "absent" apart from "present but empty"; many cases below rest on
// that difference.
EnvLookup environment_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// The settings of `environment` with a token added.
Settings settings_with_token(std::map<std::string, std::string> environment) {
  // emplace leaves an existing entry alone, so a case that brings its own VAULT_TOKEN keeps it.
  // Without any token every case would fail with the missing-token error before reaching the
  // setting it is about.
  environment.emplace("VAULT_TOKEN", "t");
  return settings_from_environment(environment_of(std::move(environment)));
}

TEST(NormalizeCloneDir, NormalForms) {
  struct Case { const char* text; const char* want; const char* why; };
  // Each leading-slash count has its own row because two is special: one and three or more give a
  // single slash, exactly two stay two.
  const Case k_cases[] = {
      {"/tmp/ansible-repo", "/tmp/ansible-repo", "already normal"},
      {"/tmp/x/", "/tmp/x", "a trailing slash goes"},
      {"/tmp/x///", "/tmp/x", "several trailing slashes go"},
      {"/tmp//x", "/tmp/x", "inner slashes collapse"},
      {"//srv//x", "//srv/x", "exactly two leading slashes stay two"},
      {"//srv/x/", "//srv/x", "two leading slashes, trailing one goes"},
      {"///a", "/a", "three leading slashes become one"},
      {"////a//b", "/a/b", "four leading slashes become one"},
      {"a/./b", "a/b", "an inner . goes"},
      {"./a", "a", "a leading . goes"},
      {"a/.", "a", "a trailing . goes"},
      {"/./a/./", "/a", ". components and slashes together"},
      {"a/../b", "a/../b", ".. stays: a link may stand before it"},
      {"../a/", "../a", "a leading .. stays"},
      {"./..", "..", ". before .. goes"},
      {"a", "a", "one relative name"},
      {"a/", "a", "one relative name with a slash"},
      {"", ".", "the empty text is the current directory"},
      {".", ".", "the current directory"},
      {"./", ".", "the current directory with a slash"},
      {"./.", ".", "the current directory twice"},
      {"/", "/", "the root"},
      {"/.", "/", "the root's ."},
      {"///", "/", "the root in three slashes"},
      {"//", "//", "the root in exactly two slashes"},
      {"a b/.c/..d", "a b/.c/..d", "names that only begin with dots stay"},
  };
  for (const Case& c : k_cases) {
    // Names the failing row by its reason and input, since all rows share one EXPECT line.
    SCOPED_TRACE(std::string(c.why) + ": \"" + c.text + "\"");
    EXPECT_EQ(normalize_clone_dir(c.text).string(), c.want);
  }
  // The normal form must also join well: no doubled slash may appear between the directory and the
  // file name.
  EXPECT_EQ((normalize_clone_dir("/srv/x/") / "all.yml").string(), "/srv/x/all.yml");
}

using test_support::k_setting_names;
using test_support::setting_of;

TEST(SettingsFromEnvironment, DefaultsApplyOnlyToAbsentVariables) {
  struct Case {
    std::map<std::string, std::string> environment;  // VAULT_TOKEN=t added unless given
    const char* setting;
    // nullopt means the member must stay unset, which is different from "", a member that is set
    // and empty.
    std::optional<std::string> want;
    const char* why;
  };
  // The two CA rows give the variable a value and still expect nothing: only load_settings fills
  // those members, from before the merge.
  const Case k_cases[] = {
      {{}, "VAULT_ADDR", "https://127.0.0.1:8200", "a Vault on this machine by default"},
      {{}, "GITLAB_URL", "https://gitlab.example.com/infrastructure/playbooks.git", "the default repository"},
      {{}, "GITLAB_BRANCH", "main", "the default branch"},
      {{}, "VAULT_GITLAB_SECRET", "secret/data/gitlab", "the default GitLab token secret"},
      {{}, "VAULT_GITLAB_FIELD", "token", "the default GitLab token field"},
      {{}, "VAULT_ANSIBLE_SECRET", "secret/data/ansible/vault", "the default vault password secret"},
      {{}, "VAULT_ANSIBLE_FIELD", "ansible_vault_password", "the default vault password field"},
      {{}, "CLONE_DIR", "/tmp/ansible-repo", "the default working copy"},
      {{{"VAULT_TOKEN", ""}}, "VAULT_TOKEN", "", "an empty token is accepted here"},
      {{{"CLONE_DIR", ""}}, "CLONE_DIR", ".", "an empty CLONE_DIR means the current directory"},
      {{{"CLONE_DIR", "//srv//repo/"}}, "CLONE_DIR", "//srv/repo", "CLONE_DIR in its normal form"},
      {{{"GITLAB_BRANCH", " release/1.0 "}}, "GITLAB_BRANCH", " release/1.0 ", "values are taken as they are"},
      {{{"VAULT_CACERT", "/ca.pem"}}, "VAULT_CACERT", std::nullopt, "the CA file is not taken from here"},
      {{{"VAULT_CAPATH", "/certs"}}, "VAULT_CAPATH", std::nullopt, "the CA directory is not taken from here"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    std::map<std::string, std::string> environment = c.environment;
    // Adds the token only where the row gives none, so the row with an empty VAULT_TOKEN really
    // tests the empty value.
    environment.try_emplace("VAULT_TOKEN", "t");
    EXPECT_EQ(setting_of(settings_from_environment(environment_of(environment)), c.setting), c.want);
  }

  // Set but empty is never replaced by the default.
  std::map<std::string, std::string> empty;
  // All listed variables are set to empty at once, so a default that replaced an empty value would
  // show up under its name.
  for (const char* name : k_setting_names) empty[name] = "";
  const Settings e = settings_from_environment(environment_of(empty));
  for (const char* name : k_setting_names) {
    if (std::string_view(name) == "CLONE_DIR") continue;  // "." instead: see the table
    EXPECT_EQ(setting_of(e, name), "") << name;
  }

  // Each setting comes from the variable of its own name.
  std::map<std::string, std::string> given;
  // Every variable gets a value that holds its own name, such as "v-GITLAB_URL", so two settings
  // read from each other's variable would be caught. "v-CLONE_DIR" is already in normal form and
  // comes back unchanged.
  for (const char* name : k_setting_names) given[name] = std::string("v-") + name;
  const Settings g = settings_from_environment(environment_of(given));
  for (const char* name : k_setting_names) EXPECT_EQ(setting_of(g, name), std::string("v-") + name) << name;
}

TEST(SettingsFromEnvironment, MissingTokenFailsNamingBothPlaces) {
  // VAULT_ADDR is given to show that other settings do not make up for the missing token.
  EXPECT_EQ(test_support::error_of<Failure>(
                [] { settings_from_environment(environment_of({{"VAULT_ADDR", "https://vault:8200"}})); }),
            "VAULT_TOKEN is not set (set it in the environment or in .env), and ~/.vault-token holds no token "
            "(vault login keeps one there)");
  // With the variable absent, the second argument becomes the token; the next check gives both and
  // expects the variable to win.
  EXPECT_EQ(settings_from_environment(environment_of({}), "hvs.saved").VAULT_TOKEN, "hvs.saved");
  EXPECT_EQ(settings_from_environment(environment_of({{"VAULT_TOKEN", "hvs.env"}}), "hvs.saved").VAULT_TOKEN,
            "hvs.env")
      << "VAULT_TOKEN wins over the saved one";
}

// The settings of real deployments: another mount, a namespace, a deploy
// token's user name; each checked once, at start-up.
TEST(SettingsFromEnvironment, MountNamespaceAndGitlabUser) {
  struct Case {
    std::map<std::string, std::string> environment;
    const char* mount;
    const char* vault_namespace;
    const char* user;
    // When this is set, the three expected values above it are not looked at, so those rows leave
    // them empty.
    const char* error;  // nullptr: accepted
  };
  // Control characters are refused beyond ASCII: C2 85 and C2 9B are the UTF-8 forms of U+0085 and
  // U+009B, and a lone byte 85 is refused as well. C3 A9 is an ordinary accented letter and must
  // pass, so a check that refused every byte above 7F would fail here.
  const Case k_cases[] = {
      {{}, "secret", "", "oauth2", nullptr},
      {{{"VAULT_KV_MOUNT", "teams/ops/kv"}, {"VAULT_NAMESPACE", "admin/ops"}, {"GITLAB_USER", "gitlab+deploy-token-7"}},
       "teams/ops/kv", "admin/ops", "gitlab+deploy-token-7", nullptr},
      {{{"VAULT_KV_MOUNT", ""}}, "", "", "", "VAULT_KV_MOUNT '' names no mount: it is empty"},
      {{{"VAULT_KV_MOUNT", "kv/"}}, "", "", "", "VAULT_KV_MOUNT 'kv/' names no mount: it has an empty segment"},
      {{{"VAULT_KV_MOUNT", "a/../sys"}}, "", "", "", "VAULT_KV_MOUNT 'a/../sys' names no mount: it has a '..' segment"},
      {{{"VAULT_KV_MOUNT", "./kv"}}, "", "", "", "VAULT_KV_MOUNT './kv' names no mount: it has a '.' segment"},
      {{{"VAULT_KV_MOUNT", "kv\tx"}}, "", "", "", "VAULT_KV_MOUNT 'kv\tx' names no mount: it holds a control character"},
      {{{"VAULT_NAMESPACE", "ns\r\nX-Evil: 1"}}, "", "", "", "VAULT_NAMESPACE 'ns\r\nX-Evil: 1' holds a control character"},
      {{{"VAULT_NAMESPACE", "ns\xc2\x85X-Evil: 1"}}, "", "", "", "VAULT_NAMESPACE 'ns\xc2\x85X-Evil: 1' holds a control character"},
      {{{"VAULT_KV_MOUNT", "kv\xc2\x9b"}}, "", "", "", "VAULT_KV_MOUNT 'kv\xc2\x9b' names no mount: it holds a control character"},
      {{{"VAULT_NAMESPACE", "ns\x85"}}, "", "", "", "VAULT_NAMESPACE 'ns\x85' holds a control character"},
      {{{"VAULT_NAMESPACE", "\xc3\xa9quipe"}}, "secret", "\xc3\xa9quipe", "oauth2", nullptr},
      {{{"GITLAB_USER", "oauth2\npassword=x"}}, "", "", "", "GITLAB_USER holds a line break or NUL character"},
  };
  for (const Case& c : k_cases) {
    if (c.error != nullptr) {
      // The whole message is compared, including the refused value as it was given, control
      // characters and all.
      EXPECT_EQ(test_support::error_of<Failure>([&] { settings_with_token(c.environment); }), c.error);
      continue;
    }
    const Settings s = settings_with_token(c.environment);
    EXPECT_EQ(s.VAULT_KV_MOUNT, c.mount);
    EXPECT_EQ(s.VAULT_NAMESPACE, c.vault_namespace);
    EXPECT_EQ(s.GITLAB_USER, c.user);
  }
}

// `vault login` keeps the token in ~/.vault-token, the operator's alone.
TEST(SettingsFromEnvironment, CheckFirstIsOnOnlyWhenSaidSo) {
  // Absent, empty and "off" all leave the check off; only the exact word "on" turns it on.
  EXPECT_FALSE(settings_with_token({}).CHECK_FIRST);
  EXPECT_FALSE(settings_with_token({{"CHECK_FIRST", ""}}).CHECK_FIRST);
  EXPECT_FALSE(settings_with_token({{"CHECK_FIRST", "off"}}).CHECK_FIRST);
  EXPECT_TRUE(settings_with_token({{"CHECK_FIRST", "on"}}).CHECK_FIRST);
  // Another word for yes must stop the start: taken as off, it would let runs go ahead unchecked
  // although the operator asked for the check.
  EXPECT_EQ(test_support::error_of<Failure>([] { settings_with_token({{"CHECK_FIRST", "yes"}}); }),
            "CHECK_FIRST is 'yes': set it to on to check every run before it is applied, or leave it empty (or off)");
}

// The steps share one path and build on each other: each write replaces the token file of the step
// before, so their order matters.
TEST(SavedVaultToken, ReadWhenTheOperatorsAlone) {
  const test_support::TempDir dir;
  const fs::path file = dir / ".vault-token";
  EXPECT_EQ(saved_vault_token(file), std::nullopt) << "no file, no token, no warning";
  // The mode is given each time because it decides the outcome; 0600 leaves group and others no
  // access.
  dir.write(".vault-token", "hvs.saved\n", fs::perms(0600));
  EXPECT_EQ(saved_vault_token(file), "hvs.saved") << "without the line end";
  dir.write(".vault-token", " \n", fs::perms(0600));
  EXPECT_EQ(saved_vault_token(file), std::nullopt) << "empty counts as none";
  // The content is a good token, so the group's read permission in 0640 is the only reason left
  // for refusing it.
  dir.write(".vault-token", "hvs.saved", fs::perms(0640));
  testing::internal::CaptureStderr();
  EXPECT_EQ(saved_vault_token(file), std::nullopt);
  // The exact text shows that there is one warning and that it names the file and its mode but not
  // the token.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "playbook-launcher: warning: ignoring " + file.string() + ": others can read it (mode 0640)\n");
  // create_symlink fails if the name exists, so the file of the last step has to go first.
  fs::remove(file);
  // The link's target is private and holds a valid token, so only the link itself can cause the
  // refusal.
  dir.write("elsewhere", "hvs.saved", fs::perms(0600));
  fs::create_symlink(dir / "elsewhere", file);
  testing::internal::CaptureStderr();
  EXPECT_EQ(saved_vault_token(file), std::nullopt) << "never through a link";
  // Looks only for the start of the warning, because the rest is the system's own error text,
  // which can differ between C libraries.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ignoring " + file.string()), std::string::npos);
}

// The syntax itself is durations_test's; here, each timeout's default, that
// empty counts as unset, and which of them takes a unit.
TEST(SettingsFromEnvironment, Timeouts) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::map<std::string, std::string> environment;
    // Both are held in milliseconds, the finer of the two units, so one table row can carry either
    // timeout.
    milliseconds vault, git;
    const char* error;  // nullptr: accepted
  };
  // "2m" becomes 120 seconds for Vault, while Git's timeout takes a bare whole number and refuses
  // "10s". In the rows with an error the durations are zero and not compared.
  const Case k_cases[] = {
      {{}, seconds(60), seconds(600), nullptr},
      {{{"VAULT_CLIENT_TIMEOUT", ""}, {"GIT_TIMEOUT", ""}}, seconds(60), seconds(600), nullptr},
      {{{"VAULT_CLIENT_TIMEOUT", "2m"}, {"GIT_TIMEOUT", "3"}}, seconds(120), seconds(3), nullptr},
      {{{"VAULT_CLIENT_TIMEOUT", "0"}}, {}, {}, "VAULT_CLIENT_TIMEOUT '0' is not a positive number of seconds"},
      {{{"GIT_TIMEOUT", "10s"}}, {}, {}, "GIT_TIMEOUT '10s' is not a whole number of seconds from 1"},
  };
  for (const Case& c : k_cases) {
    if (c.error != nullptr) {
      EXPECT_EQ(test_support::error_of<Failure>([&] { settings_with_token(c.environment); }), c.error);
      continue;
    }
    const Settings s = settings_with_token(c.environment);
    EXPECT_EQ(s.VAULT_CLIENT_TIMEOUT, c.vault);
    // GIT_TIMEOUT is kept in whole seconds, so the conversion loses nothing: 3 becomes 3000
    // milliseconds.
    EXPECT_EQ(milliseconds(s.GIT_TIMEOUT), c.git);
  }
}

TEST(LoadSettings, MergesDotenvButTakesCaSettingsFromBefore) {
  const test_support::TempDir dir;
  fs::create_directory(dir / "sub");
  // The file stands in the parent of the directory the test runs in, so the merge has to find it
  // from below. VAULT_ADDR and VAULT_CAPATH are also set in the environment further down; the
  // other keys come from the file alone.
  dir.write(".env", "VAULT_TOKEN=from-file\nVAULT_ADDR=https://file:8200\n"
                    "VAULT_CACERT=/file/ca.pem\nVAULT_CAPATH=/file/certs\nCLONE_DIR=./w/\n");
  std::vector<std::string> names(std::begin(k_setting_names), std::end(k_setting_names));
  names.insert(names.end(), {"VAULT_CACERT", "VAULT_CAPATH"});
  // Clears the variables the test is about, so values from the shell that runs it can neither
  // override the file nor add names to the note.
  auto env = test_support::ScopedEnv::without(names);
  // Both keys are in `.env` as well, but only VAULT_ADDR may appear in the note expected below.
  env.set("VAULT_ADDR", "https://env:8200").set("VAULT_CAPATH", "/env/certs");
  const test_support::ScopedCwd cwd(dir / "sub");

  testing::internal::CaptureStderr();
  // The argument is worked out before load_settings begins, so the record's place comes from the
  // environment before the merge, as its contract asks.
  const Settings s = load_settings(run_record_file());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "playbook-launcher: note: the environment's VAULT_ADDR is used, not the value in " + (dir / ".env").string() +
                "\n")
      << "VAULT_CAPATH is never taken from .env: no note";
  // Since the merge supplies VAULT_TOKEN, ~/.vault-token is not opened, and the result does not
  // depend on the home directory of whoever runs the test.
  EXPECT_EQ(s.VAULT_TOKEN, "from-file") << "a token set only in .env is accepted";
  EXPECT_EQ(s.VAULT_ADDR, "https://env:8200") << "the environment wins";
  // "./w/" from the file goes through the same normalizing as a value from the environment.
  EXPECT_EQ(s.CLONE_DIR, "w");
  EXPECT_EQ(s.GITLAB_BRANCH, "main");
  EXPECT_EQ(s.VAULT_CACERT, std::nullopt) << "not taken from .env";
  EXPECT_EQ(s.VAULT_CAPATH, "/env/certs");
  // The merge did put the file's CA path into the process environment; only the launcher's own
  // setting, checked above, ignores it.
  EXPECT_STREQ(std::getenv("VAULT_CACERT"), "/file/ca.pem") << "children still see the file's values";
  EXPECT_EQ(s.sources.label("VAULT_TOKEN"), "VAULT_TOKEN, from " + (dir / ".env").string());
  EXPECT_EQ(s.sources.with_setting("w", "CLONE_DIR"), "w (CLONE_DIR, from " + (dir / ".env").string() + ")");
  // VAULT_ADDR is in the file too, but the merge did not set it, so naming the file would send the
  // operator to the wrong place.
  EXPECT_EQ(s.sources.label("VAULT_ADDR"), "VAULT_ADDR") << "set before the merge: not from the file";
  EXPECT_EQ(s.sources.label("GITLAB_BRANCH"), "GITLAB_BRANCH") << "a default";
}

TEST(LoadSettings, OverriddenNoteNamesKeysInOneLine) {
  // No overridden names means no line at all, not a note with an empty list.
  EXPECT_EQ(overridden_note({}, "/srv/ops/.env"), std::nullopt);
  EXPECT_EQ(overridden_note({"GIT_SSL_CAINFO"}, "/srv/ops/.env"),
            "note: the environment's GIT_SSL_CAINFO is used, not the value in /srv/ops/.env");
  // Two names switch both the verb and the noun to the plural and are joined in the order given.
  EXPECT_EQ(overridden_note({"A", "B"}, "/srv/ops/.env"), "note: the environment's A, B are used, not the values in /srv/ops/.env");
}

}  // namespace
