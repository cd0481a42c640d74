/*
 * Follows a setting from the choice of the file through parsing to the resolved path, with
 * invented environments instead of the process's own. lookup() turns a map into the EnvLookup that
 * the code under test takes. The order test lays out real files and changes the mode of a
 * directory, the parsing and path tests work on text alone, and the last test puts the steps
 * together through AnsibleSettings.
 */
#include "ansible_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// The map moves into the returned function, so the lookup stays usable after the argument is gone;
// AnsibleSettings keeps such a function as a member.
EnvLookup lookup(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AnsibleConfig, TheFileIsTheFirstOfAnsiblesOrderThatExists) {
  const test_support::TempDir dir;
  const fs::path home = dir.path() / "home", work = dir.path() / "work", named = dir.path() / "named";
  // Passed in place of the default, so an /etc/ansible/ansible.cfg on the machine running the test
  // has no effect.
  const fs::path system = dir.path() / "etc.cfg";
  for (const fs::path& d : {home, work, named}) fs::create_directories(d);
  struct Case {
    const char* why;
    std::map<std::string, std::string> environment;
    std::vector<fs::path> files;  // present
    mode_t work_mode;
    std::optional<fs::path> found;
  };
  // HOME is set in each row, which keeps the home directory of the user running the test out of
  // the search.
  const Case k_cases[] = {
      {"none at all", {{"HOME", home.string()}}, {}, 0755, std::nullopt},
      {"the system's", {{"HOME", home.string()}}, {system}, 0755, system},
      {"the operator's over the system's", {{"HOME", home.string()}}, {system, home / ".ansible.cfg"}, 0755,
       home / ".ansible.cfg"},
      {"the working directory's first", {{"HOME", home.string()}}, {home / ".ansible.cfg", work / "ansible.cfg"}, 0755,
       work / "ansible.cfg"},
      {"not from a working directory others may write", {{"HOME", home.string()}},
       {home / ".ansible.cfg", work / "ansible.cfg"}, 0777, home / ".ansible.cfg"},
      {"ANSIBLE_CONFIG naming a file", {{"HOME", home.string()}, {"ANSIBLE_CONFIG", (named / "site.cfg").string()}},
       {named / "site.cfg", work / "ansible.cfg"}, 0755, named / "site.cfg"},
      {"ANSIBLE_CONFIG naming a directory", {{"HOME", home.string()}, {"ANSIBLE_CONFIG", named.string()}},
       {named / "ansible.cfg", work / "ansible.cfg"}, 0755, named / "ansible.cfg"},
      {"ANSIBLE_CONFIG relative to the working directory, with a variable",
       {{"HOME", home.string()}, {"ANSIBLE_CONFIG", "sub/$NAME.cfg"}, {"NAME", "x"}}, {work / "sub" / "x.cfg"}, 0755,
       work / "sub" / "x.cfg"},
      {"ANSIBLE_CONFIG missing: the next in order", {{"HOME", home.string()}, {"ANSIBLE_CONFIG", "/nowhere.cfg"}},
       {home / ".ansible.cfg"}, 0755, home / ".ansible.cfg"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    // Clears the files that the rows can create, so one left by an earlier row cannot come first
    // in a later one. A missing file is no error here.
    for (const fs::path& f : {system, home / ".ansible.cfg", work / "ansible.cfg", named / "site.cfg",
                              named / "ansible.cfg", work / "sub" / "x.cfg"})
      fs::remove(f);
    for (const fs::path& f : c.files) {
      // The content plays no part in the choice; the file has only to exist and be readable.
      dir.write(f.lexically_relative(dir.path()), "[defaults]\n");
    }
    ::chmod(work.c_str(), c.work_mode);
    // The mode is set anew for each row, so 0777 from one row does not carry over to the next.
    EXPECT_EQ(ansible_config_file(lookup(c.environment), work, system), c.found);
  }
  ::chmod(work.c_str(), 0755);
}

TEST(AnsibleConfig, SettingsReadAsConfigparserReadsThem) {
  struct Case {
    const char* text;
    std::optional<std::string> value;  // of log_path
  };
  // A continued value ends at the next line that is not indented, here "forks". In the last row
  // "log_path_x" shares only its beginning with the key, and the bare "log_path" gives empty text,
  // not nothing.
  const Case k_cases[] = {
      {"[defaults]\nlog_path = /var/log/ansible.log\n", "/var/log/ansible.log"},
      {"[defaults]\nLOG_PATH: out.log ; the site's log\n", "out.log"},
      {"[defaults]\nlog_path=a;b\n", "a;b"},  // only a blank before ';' starts a comment
      {"[defaults]\n# log_path = x\n; log_path = y\n", std::nullopt},
      {"[ssh_connection]\nlog_path = x\n", std::nullopt},
      {"[DEFAULT]\nlog_path = x\n", "x"},
      {"[defaults]\nlog_path = /a\n  b\nforks = 5\n", "/a\nb"},
      {"log_path = outside a section\n", std::nullopt},
      {"[defaults]\nlog_path_x = x\nlog_path\n", ""},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ansible_cfg_default(c.text, "log_path"), c.value);
  }
}

TEST(AnsibleConfig, PathsResolveAsAnsibleResolvesThem) {
  const EnvLookup env = lookup({{"HOME", "/home/ops"}, {"SITE", "/srv/site"}});
  // Base and working directory differ, so the result shows that a plain relative path hangs on the
  // base.
  EXPECT_EQ(ansible_path("out.log", "/etc/ansible", "/work", env), fs::path("/etc/ansible/out.log"));
  // The ".." is folded in the text alone: /home/ops/logs/../a.log becomes /home/ops/a.log, and no
  // such folder has to exist.
  EXPECT_EQ(ansible_path("~/logs/../a.log", "/etc", "/work", env), fs::path("/home/ops/a.log"));
  EXPECT_EQ(ansible_path("${SITE}/x/$UNKNOWN", "/etc", "/work", env), fs::path("/srv/site/x/$UNKNOWN"));
  EXPECT_EQ(ansible_path("{{CWD}}/a.log", "/etc", "/work", env), fs::path("/work/a.log"));
}

TEST(AnsibleConfig, TheEnvironmentWinsOverTheFile) {
  const test_support::TempDir dir;
  dir.write("ansible.cfg", "[defaults]\nlog_path = logs/run.log\nforks = 3\n");
  // HOME names a folder that the test does not make, so no .ansible.cfg is found there.
  const AnsibleSettings from_file(lookup({{"HOME", (dir.path() / "none").string()}}), dir.path());
  EXPECT_EQ(from_file.path("ANSIBLE_LOG_PATH", "log_path"), dir.path() / "logs/run.log");
  // Neither the map nor the file has this key, so there is no setting at all, as opposed to an
  // empty one.
  EXPECT_FALSE(from_file.get("ANSIBLE_RETRY_FILES_ENABLED", "retry_files_enabled"));
  // The same folder and file as before, with log_path still in it, so "x.log" can only have won by
  // coming from the environment.
  const AnsibleSettings from_environment(lookup({{"HOME", "/none"}, {"ANSIBLE_LOG_PATH", "x.log"}}), dir.path());
  const std::optional<SiteSetting> log = from_environment.get("ANSIBLE_LOG_PATH", "log_path");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->value, "x.log");
  // An unset file is what marks the environment as the source.
  EXPECT_FALSE(log->file);
  EXPECT_EQ(from_environment.path("ANSIBLE_LOG_PATH", "log_path"), dir.path() / "x.log");
}

}  // namespace
