#include "settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "console.hpp"

namespace fs = std::filesystem;

namespace {

EnvLookup environment_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(NormalizeCloneDir, NormalForms) {
  struct Case { const char* text; const char* want; };
  const Case k_cases[] = {
      {"/tmp/ansible-repo", "/tmp/ansible-repo"},
      {"/tmp/x/", "/tmp/x"},
      {"/tmp/x///", "/tmp/x"},
      {"/tmp//x", "/tmp/x"},
      {"//srv//x", "//srv/x"},  // exactly two leading slashes stay two
      {"//srv/x/", "//srv/x"},
      {"///a", "/a"},
      {"////a//b", "/a/b"},
      {"a/./b", "a/b"},
      {"./a", "a"},
      {"a/.", "a"},
      {"/./a/./", "/a"},
      {"a/../b", "a/../b"},
      {"../a/", "../a"},
      {"./..", ".."},
      {"a", "a"},
      {"a/", "a"},
      {"", "."},
      {".", "."},
      {"./", "."},
      {"./.", "."},
      {"/", "/"},
      {"/.", "/"},
      {"///", "/"},
      {"//", "//"},
      {"a b/.c/..d", "a b/.c/..d"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(normalize_clone_dir(c.text).string(), c.want);
  }
  EXPECT_EQ((normalize_clone_dir("/srv/x/") / "all.yml").string(), "/srv/x/all.yml");
}

TEST(SettingsFromEnvironment, DefaultsApplyOnlyToAbsentVariables) {
  const Settings d = settings_from_environment(environment_of({{"VAULT_TOKEN", "t"}}));
  EXPECT_EQ(d.VAULT_ADDR, "https://127.0.0.1:8200");
  EXPECT_EQ(d.VAULT_TOKEN, "t");
  EXPECT_EQ(d.GITLAB_URL, "https://gitlab.example.com/infrastructure/playbooks.git");
  EXPECT_EQ(d.GITLAB_BRANCH, "main");
  EXPECT_EQ(d.VAULT_GITLAB_SECRET, "secret/data/gitlab");
  EXPECT_EQ(d.VAULT_GITLAB_FIELD, "token");
  EXPECT_EQ(d.VAULT_ANSIBLE_SECRET, "secret/data/ansible/vault");
  EXPECT_EQ(d.VAULT_ANSIBLE_FIELD, "ansible_vault_password");
  EXPECT_EQ(d.CLONE_DIR, "/tmp/ansible-repo");
  EXPECT_EQ(d.VAULT_CACERT, std::nullopt);
  EXPECT_EQ(d.VAULT_CAPATH, std::nullopt);

  const char* const k_names[] = {"VAULT_ADDR", "VAULT_TOKEN", "GITLAB_URL", "GITLAB_BRANCH",
                                 "VAULT_GITLAB_SECRET", "VAULT_GITLAB_FIELD", "VAULT_ANSIBLE_SECRET",
                                 "VAULT_ANSIBLE_FIELD", "CLONE_DIR"};
  std::map<std::string, std::string> empty;
  for (const char* name : k_names) empty[name] = "";
  const Settings e = settings_from_environment(environment_of(empty));
  EXPECT_EQ(e.VAULT_ADDR, "");
  EXPECT_EQ(e.VAULT_TOKEN, "") << "an empty token is accepted here";
  EXPECT_EQ(e.GITLAB_URL, "");
  EXPECT_EQ(e.GITLAB_BRANCH, "");
  EXPECT_EQ(e.VAULT_GITLAB_SECRET, "");
  EXPECT_EQ(e.VAULT_GITLAB_FIELD, "");
  EXPECT_EQ(e.VAULT_ANSIBLE_SECRET, "");
  EXPECT_EQ(e.VAULT_ANSIBLE_FIELD, "");
  EXPECT_EQ(e.CLONE_DIR, ".") << "empty means the current directory";

  std::map<std::string, std::string> given;
  for (const char* name : k_names) given[name] = std::string("v-") + name;
  given["CLONE_DIR"] = "//srv//repo/";
  const Settings g = settings_from_environment(environment_of(given));
  EXPECT_EQ(g.VAULT_ADDR, "v-VAULT_ADDR");
  EXPECT_EQ(g.VAULT_TOKEN, "v-VAULT_TOKEN");
  EXPECT_EQ(g.GITLAB_URL, "v-GITLAB_URL");
  EXPECT_EQ(g.GITLAB_BRANCH, "v-GITLAB_BRANCH");
  EXPECT_EQ(g.VAULT_GITLAB_SECRET, "v-VAULT_GITLAB_SECRET");
  EXPECT_EQ(g.VAULT_GITLAB_FIELD, "v-VAULT_GITLAB_FIELD");
  EXPECT_EQ(g.VAULT_ANSIBLE_SECRET, "v-VAULT_ANSIBLE_SECRET");
  EXPECT_EQ(g.VAULT_ANSIBLE_FIELD, "v-VAULT_ANSIBLE_FIELD");
  EXPECT_EQ(g.CLONE_DIR, "//srv/repo");
}

TEST(SettingsFromEnvironment, MissingTokenFailsNamingIt) {
  try {
    settings_from_environment(environment_of({{"VAULT_ADDR", "https://vault:8200"}}));
    ADD_FAILURE() << "no Failure";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "VAULT_TOKEN is not set (set it in the environment or in .env)");
  }
}

// Puts the working directory and the named variables back when it goes.
class ProcessStateGuard {
 public:
  explicit ProcessStateGuard(std::vector<std::string> names) : m_cwd(fs::current_path()), m_names(std::move(names)) {
    for (const std::string& n : m_names) {
      const char* v = std::getenv(n.c_str());
      m_saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n.c_str());
    }
  }
  ~ProcessStateGuard() {
    record_dotenv_merge({});
    fs::current_path(m_cwd);
    for (size_t i = 0; i < m_names.size(); ++i) {
      if (m_saved[i]) ::setenv(m_names[i].c_str(), m_saved[i]->c_str(), 1);
      else ::unsetenv(m_names[i].c_str());
    }
  }

 private:
  fs::path m_cwd;
  std::vector<std::string> m_names;
  std::vector<std::optional<std::string>> m_saved;
};

TEST(LoadSettings, MergesDotenvButTakesCaSettingsFromBefore) {
  ProcessStateGuard guard({"VAULT_ADDR", "VAULT_TOKEN", "GITLAB_URL", "GITLAB_BRANCH", "VAULT_GITLAB_SECRET",
                           "VAULT_GITLAB_FIELD", "VAULT_ANSIBLE_SECRET", "VAULT_ANSIBLE_FIELD", "CLONE_DIR",
                           "VAULT_CACERT", "VAULT_CAPATH"});
  std::string dir = (fs::temp_directory_path() / "settings-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  fs::create_directory(fs::path(dir) / "sub");
  std::ofstream(fs::path(dir) / ".env") << "VAULT_TOKEN=from-file\nVAULT_ADDR=https://file:8200\n"
                                           "VAULT_CACERT=/file/ca.pem\nVAULT_CAPATH=/file/certs\nCLONE_DIR=./w/\n";
  ::setenv("VAULT_ADDR", "https://env:8200", 1);
  ::setenv("VAULT_CAPATH", "/env/certs", 1);
  fs::current_path(fs::path(dir) / "sub");

  load_settings();
  const Settings& s = settings();
  EXPECT_EQ(s.VAULT_TOKEN, "from-file") << "a token set only in .env is accepted";
  EXPECT_EQ(s.VAULT_ADDR, "https://env:8200") << "the environment wins";
  EXPECT_EQ(s.CLONE_DIR, "w");
  EXPECT_EQ(s.GITLAB_BRANCH, "main");
  EXPECT_EQ(s.VAULT_CACERT, std::nullopt) << "not taken from .env";
  EXPECT_EQ(s.VAULT_CAPATH, "/env/certs");
  EXPECT_STREQ(std::getenv("VAULT_CACERT"), "/file/ca.pem") << "children still see the file's values";
  EXPECT_EQ(setting_label("VAULT_TOKEN"), "VAULT_TOKEN, from " + dir + "/.env");
  EXPECT_EQ(setting_label("CLONE_DIR"), "CLONE_DIR, from " + dir + "/.env");
  EXPECT_EQ(setting_label("VAULT_ADDR"), "VAULT_ADDR") << "set before the merge: not from the file";
  EXPECT_EQ(setting_label("GITLAB_BRANCH"), "GITLAB_BRANCH") << "a default";
  fs::remove_all(dir);
}

}  // namespace
