/*
 * Feeds argument vectors to the command line parser and compares the action, error and
 * pass-through list it returns, then checks the help text against the settings' actual defaults.
 * The parser tests are tables with one row per spelling, and each row is traced so that a failure
 * names its input. Two of them put "--" in front, which moves what follows from the launcher's own
 * arguments to those meant for ansible-playbook. The last test links two sources that could drift
 * apart: the wording of the usage text and the values settings_from_environment falls back to.
 */
#include "arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"
#include "test_support.hpp"

namespace {

using Action = Arguments::Action;
using Args = std::vector<std::string>;

// Covers what stands before any "--". Only the help and version options are known there, so a
// valid ansible-playbook option such as --check is an error until it is moved behind the
// separator.
TEST(Arguments, ActionsAndUnknownArguments) {
  struct Case {
    Args args;
    Action action;
    const char* error;
  };
  // The row with "-l" after "--" shows that help also wins over an option that would be refused in
  // a run: no error is reported and nothing is passed on.
  const Case k_cases[] = {
      {{}, Action::run, ""},
      {{"--help"}, Action::help, ""},
      {{"-h"}, Action::help, ""},
      {{"--version"}, Action::version, ""},
      {{"-V"}, Action::version, ""},
      {{"-V", "-h"}, Action::help, ""},  // help wins, whatever the order
      {{"--help", "--", "-l", "x"}, Action::help, ""},
      {{"--check"}, Action::run, "unknown argument '--check' (see --help)"},
      {{"-v"}, Action::run, "unknown argument '-v' (see --help)"},
      {{"--help=x"}, Action::run, "unknown argument '--help=x' (see --help)"},
      {{"hosts_roles.yml"}, Action::run, "unknown argument 'hosts_roles.yml' (see --help)"},
      {{"--version", "extra"}, Action::run, "unknown argument 'extra' (see --help)"},
      {{"-"}, Action::run, "unknown argument '-' (see --help)"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Arguments got = parse_arguments(c.args);
    EXPECT_EQ(got.error, c.error);
    // The action counts only when there is no error. The run in the error rows is a filler that is
    // not compared, so {"--version", "extra"} doesn't settle which action is left behind.
    if (*c.error == '\0') {
      EXPECT_EQ(got.action, c.action);
    }
    EXPECT_TRUE(got.extra.empty());
  }
}

TEST(Arguments, EverythingAfterTheSeparatorPassesInOrder) {
  // Many rows are near misses of a refused option: --skip-tags contains the word tags, and
  // "limit=web" is a variable given to -e. In "-el" the scan has to stop at e, since the rest of
  // that argument is its value; reading on would wrongly find -l.
  const Args k_passed[] = {
      {},
      {"--check", "--diff"},
      {"-vvv"},
      {"-C", "-D", "-b", "-K", "-k"},
      {"--list-tags", "--list-tasks", "--list-hosts", "--skip-tags", "db", "--start-at-task", "Say hello"},
      {"--skip-tags=web", "--step", "--forks", "2", "-f2", "-u", "deploy", "-T", "5"},
      {"-e", "limit=web tags=db", "-e@vars.yml", "--extra-vars={\"x\": 1}"},
      {"-el"},       // -e's value is "l"
      {"-vbe", "x"}, // flags, then -e taking the next argument
      {"--ask-become-pass", "--become-password-file", "pw", "--connection-password-file=f"},
      {"other.yml"},                // a playbook path is the operator's business
      {"--", "-l", "--limit=x"},    // after a second "--" ansible-playbook reads only playbooks
      {"--li"},                     // ambiguous (--limit, --list-*): ansible-playbook rejects it itself
      {"--verbose", "--check", "--", "-i"},
  };
  for (const Args& extra : k_passed) {
    SCOPED_TRACE(testing::PrintToString(extra));
    // This "--" is the launcher's own separator and must not come back in extra. A "--" inside a
    // row is the second one and must come back, while the empty row leaves nothing to pass on.
    Args args{"--"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Arguments got = parse_arguments(args);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.action, Action::run);
    // Comparing whole vectors checks the order and the boundaries too: "Say hello" has to stay one
    // argument.
    EXPECT_EQ(got.extra, extra);
  }
}

TEST(Arguments, OptionsTheLauncherSetsAreRefusedInEverySpelling) {
  struct Case {
    const char* arg;
    const char* read_as;  // as the message names it
    const char* subject;  // a word of the reason
  };
  // Where an abbreviation fits two names of the same subject, the message settles on one:
  // --vault-pass begins both --vault-password-file and --vault-pass-file and is reported as the
  // former. In "-CDbl" the letters C, D and b take no value, so the l behind them is still an
  // option.
  const Case k_cases[] = {
      {"-i", "(-i)", "inventory"},
      {"-ihosts.yml", "(-i)", "inventory"},
      {"--inventory", "(--inventory)", "inventory"},
      {"--inventory=hosts.yml", "(--inventory)", "inventory"},
      {"--inventory-file", "(--inventory-file)", "inventory"},
      {"--inven", "(read as --inventory)", "inventory"},  // both candidates are the inventory
      {"-l", "(-l)", "host limit"},
      {"-lweb", "(-l)", "host limit"},
      {"-l=web", "(-l)", "host limit"},
      {"--limit", "(--limit)", "host limit"},
      {"--limit=x", "(--limit)", "host limit"},
      {"--lim=x", "(read as --limit)", "host limit"},
      {"-vl", "(-l)", "host limit"},  // bundled behind flags
      {"-CDbl", "(-l)", "host limit"},
      {"-t", "(-t)", "tags"},
      {"-tdb", "(-t)", "tags"},
      {"--tags", "(--tags)", "tags"},
      {"--tags=db,web", "(--tags)", "tags"},
      {"--vault-password-file", "(--vault-password-file)", "vault password"},
      {"--vault-password-file=/tmp/pw", "(--vault-password-file)", "vault password"},
      {"--vault-pass-file", "(--vault-pass-file)", "vault password"},
      {"--vault-pass", "(read as --vault-password-file)", "vault password"},
      {"--vault-id", "(--vault-id)", "vault password"},
      {"--vault-id=prod@prompt", "(--vault-id)", "vault password"},
      {"-J", "(-J)", "vault password"},
      {"-vJ", "(-J)", "vault password"},
      {"--ask-vault-pass", "(--ask-vault-pass)", "vault password"},
      {"--ask-vault-password", "(--ask-vault-password)", "vault password"},
      {"--ask-v", "(read as --ask-vault-password)", "vault password"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.arg);
    // The refused argument sits between two harmless ones. An empty extra therefore shows that the
    // --check accepted before it is dropped as well, so an error never comes with half a list.
    const Arguments got = parse_arguments({"--", "--check", c.arg, "web"});
    EXPECT_TRUE(got.extra.empty());
    // Searching backwards from position 0 makes this a test of how the message begins. For "-lweb"
    // it must start with "argument '-lweb' (-l): ", quoting the argument as given and then the
    // option it was read as.
    EXPECT_EQ(got.error.rfind(std::string("argument '") + c.arg + "' " + c.read_as + ": ", 0), 0u) << got.error;
    EXPECT_NE(got.error.find(c.subject), std::string::npos) << got.error;
    EXPECT_NE(got.error.find("cannot be given after '--' (see --help)"), std::string::npos) << got.error;
  }
}

TEST(Arguments, UsageNamesEverySettingWithItsDefault) {
  const std::string usage = usage_text();
  // The lookup answers for VAULT_TOKEN alone, so the other settings take their defaults whatever
  // the environment of the test run holds.
  const Settings defaults = settings_from_environment([](const std::string& name) -> std::optional<std::string> {
    if (name == "VAULT_TOKEN") return "t";
    return std::nullopt;
  });
  for (const char* name : test_support::k_setting_names) {
    if (std::string_view(name) == "VAULT_TOKEN") continue;  // it has no default
    SCOPED_TRACE(name);
    const std::string value = *test_support::setting_of(defaults, name);
    // The spaces on both sides make the whole name match, so a setting whose name merely begins
    // with this one isn't taken for it.
    const auto line_start = usage.find(std::string("  ") + name + " ");
    // Has to end the test on failure, because substr below throws when its start is npos.
    ASSERT_NE(line_start, std::string::npos);
    // The default is on the setting's line or, when long, the next one.
    const auto second_end = usage.find('\n', usage.find('\n', line_start) + 1);
    const std::string line = usage.substr(line_start, second_end - line_start);
    // The brackets are part of the search, so an empty default must be shown as "[]".
    EXPECT_NE(line.find("[" + value + "]"), std::string::npos) << line;
  }
  // These two fix the exact column layout, which the loop above leaves open.
  EXPECT_NE(usage.find("  VAULT_KV_MOUNT        mount of the key/value engine [" + defaults.VAULT_KV_MOUNT + "]"),
            std::string::npos);
  EXPECT_NE(usage.find("  GITLAB_USER           user name offered with the token [" + defaults.GITLAB_USER + "]"),
            std::string::npos);
  for (const char* words : {"man playbook-launcher", ".env", "Exit status", "-- --check --diff", "-- -vvv", "-e",
                            "VAULT_NAMESPACE"})
    EXPECT_NE(usage.find(words), std::string::npos) << words;
  // Holds each line to 80 bytes, not counting its line end. The loop needs the text to end with a
  // line end: start then lands exactly on size() and stops it.
  for (std::size_t start = 0; start < usage.size();) {
    const std::size_t end = usage.find('\n', start);
    EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
