/*
 * Checks the command line from the caller's side: argument lists go into parse_arguments() and the
 * resulting action, choices, extra arguments or exact error text are compared. Most tests are
 * tables run through one loop, so a new case is usually one more row. The others call
 * unanswered_choices(), check_first_refusal() and checks_first() on results built or altered by
 * hand, and hold the help text against the defaults that the settings code really uses.
 */
#include "arguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings.hpp"
#include "test_support.hpp"

namespace {

using Action = Arguments::Action;
using Args = std::vector<std::string>;

// Covers the actions that need no value and the arguments refused as unknown. The "--version
// extra" row shows that an unknown argument is reported ahead of the rule that --version stands
// alone.
TEST(Arguments, ActionsAndUnknownArguments) {
  struct Case {
    Args args;
    Action action;
    const char* error;
  };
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
    // All rows share the same assertions, so the trace is what tells which argument list failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Arguments got = parse_arguments(c.args);
    EXPECT_EQ(got.error, c.error);
    // After a refusal the action has no meaning, so it is compared for accepted rows alone.
    if (*c.error == '\0') {
      EXPECT_EQ(got.action, c.action);
    }
    // Holds for "--help -- -l x" as well: help is decided before anything after the separator is
    // copied.
    EXPECT_TRUE(got.extra.empty());
  }
}

// Each row is what follows the separator and must come back unchanged. Several rows look like
// refused options but are not: in "-el" the "l" is the value of -e, and "limit=web tags=db" is
// plain text without a dash.
TEST(Arguments, EverythingAfterTheSeparatorPassesInOrder) {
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
    // The empty row becomes a lone "--", which is accepted and gives an empty extra.
    Args args{"--"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Arguments got = parse_arguments(args);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.action, Action::run);
    // A second "--" within a row is expected back too, since the parser removes the first one
    // alone.
    EXPECT_EQ(got.extra, extra);
  }
}

TEST(Arguments, AnOptionTheLauncherSetsIsRefusedAfterTheSeparator) {
  // "--check" is accepted and copied before "-vl" is refused, so the empty extra below proves that
  // the partial list was cleared. The bundle hides -l behind the flag -v, and the message names
  // both.
  const Arguments got = parse_arguments({"--", "--check", "-vl", "web"});
  EXPECT_TRUE(got.extra.empty());
  EXPECT_EQ(got.error,
            "argument '-vl' (-l): the host limit is chosen in the launcher's host-limit dialog; it cannot be given "
            "after '--' (see --help)");
  EXPECT_TRUE(parse_arguments({"--", "--", "-l"}).error.empty());  // a playbook path after a second "--"
}

TEST(Arguments, UnansweredChoicesNameTheirOptions) {
  GivenChoices given;
  EXPECT_EQ(unanswered_choices(given), "the inventory (--inventory), the roles (--role or --no-roles), the host limit "
                                       "(--limit or --limit-custom)");
  // An empty list, not an unset one: this is how --no-roles looks, and it must count as answered.
  // One of the ways to give the limit, here the custom line, is enough as well.
  given.roles = std::vector<std::string>{};
  given.limit_custom = "web*";
  EXPECT_EQ(unanswered_choices(given), "the inventory (--inventory)");
  given.inventory = "hosts_init.yml";
  EXPECT_EQ(unanswered_choices(given), "");
}

TEST(Arguments, UsageNamesEverySettingWithItsDefault) {
  const std::string usage = usage_text();
  // The lookup answers for the required token and nothing else, so each other setting falls back
  // to its default.
  const Settings defaults = settings_from_environment([](const std::string& name) -> std::optional<std::string> {
    if (name == "VAULT_TOKEN") return "t";
    return std::nullopt;
  });
  for (const char* name : test_support::k_setting_names) {
    if (std::string_view(name) == "VAULT_TOKEN") continue;  // it has no default
    SCOPED_TRACE(name);
    const std::string value = *test_support::setting_of(defaults, name);
    // The spaces around the name tie the match to the start of an entry and keep a longer name
    // that begins the same way from matching.
    const auto line_start = usage.find(std::string("  ") + name + " ");
    // Stops the test here when the name is absent, because substr() below would throw for a start
    // of npos.
    ASSERT_NE(line_start, std::string::npos);
    // The default is on the setting's line or, when long, the next one.
    const auto second_end = usage.find('\n', usage.find('\n', line_start) + 1);
    // The window runs to the end of the second line. GITLAB_URL needs it, as its default stands on
    // a line of its own.
    const std::string line = usage.substr(line_start, second_end - line_start);
    EXPECT_NE(line.find("[" + value + "]"), std::string::npos) << line;
  }
  // Here the whole line is compared, spacing and description included, so rewording either of
  // these two entries in the help means changing it here as well.
  EXPECT_NE(usage.find("  VAULT_KV_MOUNT        mount of the key/value engine [" + defaults.VAULT_KV_MOUNT + "]"),
            std::string::npos);
  EXPECT_NE(usage.find("  GITLAB_USER           user name offered with the token [" + defaults.GITLAB_USER + "]"),
            std::string::npos);
  for (const char* words : {"man playbook-launcher", ".env", "Exit status", "-- --check --diff", "-- -vvv", "-e",
                            "VAULT_NAMESPACE"})
    EXPECT_NE(usage.find(words), std::string::npos) << words;
  // Walks the text line by line. It counts on the text ending with a line end: the last step then
  // lands on usage.size() and the loop stops.
  for (std::size_t start = 0; start < usage.size();) {
    const std::size_t end = usage.find('\n', start);
    EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace

namespace {

TEST(Arguments, ChoicesAnswerTheDialogs) {
  // Mixes the "--name value" and "--name=value" forms on purpose, with a value that starts with a
  // dash ("-odd"), one with a space and a comma that must not split a role.
  const Arguments got = parse_arguments({"--inventory", "hosts_roles.yml", "--role", "web,db", "--role=common",
                                         "--limit", "Ubuntu 22.04", "--limit=web01.infra.lan",
                                         "--limit-custom", "db*,!db02", "--skip-role", "-odd", "--skip-role=db",
                                         "--", "--check"});
  // The checks below mean little after a refusal, so the test ends here if there was one.
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.action, Action::run);
  EXPECT_EQ(got.choices.inventory, "hosts_roles.yml");
  EXPECT_EQ(got.choices.roles, (Args{"web,db", "common"}));
  EXPECT_EQ(got.choices.limit_rows, (Args{"Ubuntu 22.04", "web01.infra.lan"}));
  EXPECT_EQ(got.choices.limit_custom, "db*,!db02");
  EXPECT_TRUE(got.choices.all_given());
  EXPECT_TRUE(got.extra_given);
  EXPECT_EQ(got.extra, Args{"--check"});
  EXPECT_EQ(got.skipped_roles, (Args{"-odd", "db"}));

  const Arguments none = parse_arguments({"--no-roles", "--again"});
  ASSERT_EQ(none.error, "");
  // Compares the optional with an empty list, which fails if roles is unset: --no-roles has to
  // leave an answer behind.
  EXPECT_EQ(none.choices.roles, Args{});
  EXPECT_TRUE(none.again);
  EXPECT_FALSE(none.choices.inventory || none.choices.limit_given() || none.extra_given);
  EXPECT_FALSE(none.failed);
  // --failed may come before the --again it depends on, because the pair is judged after all
  // options are read.
  EXPECT_TRUE(parse_arguments({"--failed", "--again", "--", "-v"}).failed);

  const Arguments history = parse_arguments({"--history", "5", "--json"});
  EXPECT_EQ(history.action, Action::history);
  EXPECT_EQ(history.history_runs, 5u);
  EXPECT_TRUE(history.history_json);
  // With no number behind it, --history keeps the value that Arguments starts with.
  EXPECT_EQ(parse_arguments({"--history"}).history_runs, 20u);
  EXPECT_EQ(parse_arguments({"--history=3"}).history_runs, 3u);
  // "x" is no inventory on offer, yet --help was read before it and wins over the refusal.
  EXPECT_EQ(parse_arguments({"--help", "--inventory", "x"}).action, Action::help);

  // --log takes a run's id when one follows, in either form.
  for (const auto& [args, run] : std::vector<std::pair<Args, std::optional<std::string>>>{
           {{"--log"}, std::nullopt}, {{"--log", "1a2b"}, "1a2b"}, {{"--log=1a2b"}, "1a2b"}}) {
    const Arguments log = parse_arguments(args);
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(log.action, Action::log);
    EXPECT_EQ(log.log_run, run);
  }
}

TEST(Arguments, ChoicesThatCanBeJudgedAtOnceAreRefused) {
  // Where a row breaks two rules, the expected text fixes which is tested first: "--history
  // --failed" is answered for the missing --again, "--log --json" for the missing --history. In
  // "--history 0" the 0 is digits and so is taken as the count before it is refused, whereas in
  // "--history --role x" the count is left out and --role is read as an option.
  const std::pair<Args, const char*> cases[] = {
      {{"--inventory", "other.yml"},
       "--inventory 'other.yml' is not an inventory the launcher offers: hosts_init.yml or hosts_roles.yml"},
      {{"--inventory=hosts_init.yml", "--inventory", "hosts_init.yml"}, "--inventory is given twice"},
      {{"--inventory"}, "--inventory needs a value"},
      {{"--role", "web", "--role", "web"}, "--role 'web' is given twice"},
      {{"--role="}, "--role needs a role name"},
      {{"--role", "web", "--no-roles"}, "--role and --no-roles exclude each other"},
      {{"--skip-role", "web", "--skip-role=web"}, "--skip-role 'web' is given twice"},
      {{"--skip-role", ""}, "--skip-role needs a role name"},
      {{"--skip-role"}, "--skip-role needs a value"},
      {{"--history", "--skip-role", "x"},
       "--history shows the record of runs: it takes no option of a run (see --help)"},
      {{"--limit", "a", "--limit", "a"}, "--limit 'a' is given twice"},
      {{"--limit", "custom"}, "--limit custom: give the custom line as --limit-custom TEXT"},
      {{"--limit-custom", "a", "--limit-custom", "b"}, "--limit-custom is given twice"},
      {{"--limit-custom", " , "}, "--limit-custom ' , ' names no host: Ansible would run on every host"},
      {{"--history", "0"}, "--history 0: the number of runs must be a whole number above 0"},
      {{"--history", "--role", "x"}, "--history shows the record of runs: it takes no option of a run (see --help)"},
      {{"--history", "--", "-v"}, "--history shows the record of runs: it takes no option of a run (see --help)"},
      {{"--json"}, "--json goes with --history (see --help)"},
      {{"--version", "--again"}, "--version takes no other argument (see --help)"},
      {{"--roles", "x"}, "unknown argument '--roles' (see --help)"},
      {{"--failed"}, "--failed goes with --again (see --help)"},
      {{"--again", "--failed", "--limit", "web"},
       "--again --failed runs on the failed hosts of the last run: it takes no --limit or --limit-custom"},
      {{"--history", "--failed"}, "--failed goes with --again (see --help)"},
      {{"--log", "--again"}, "--log shows the output of a recorded run: it takes no option of a run (see --help)"},
      {{"--log", "1a2b", "--", "-v"},
       "--log shows the output of a recorded run: it takes no option of a run (see --help)"},
      {{"--log", "--history"}, "--log and --history exclude each other (see --help)"},
      {{"--log", "--json"}, "--json goes with --history (see --help)"},
      {{"--log="}, "--log=: give the id of a run as --history shows it"},
      {{"--history", "--check-first"}, "--history shows the record of runs: it takes no option of a run (see --help)"},
      {{"--check-first", "--no-check-first"}, "--check-first and --no-check-first exclude each other"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // The full text is compared, so rewording a message in the parser means changing its row here.
    EXPECT_EQ(parse_arguments(args).error, error);
  }
}

// A check option after "--" is refused with --check-first in every form
// ansible-playbook reads it; the setting leaves a run that is a check already as it is.
TEST(Arguments, CheckFirstAndTheRunsOwnCheck) {
  // Declared ahead of the table because the rows keep pointers into it through c_str(); it must
  // outlive them and stay unchanged.
  const std::string refusal =
      "--check-first runs the check itself, with --check --diff, before the apply: the arguments after '--' "
      "already ask for a check run";
  struct Case {
    Args args;
    const char* error;
    bool with_setting, without_setting;  // checks_first() with CHECK_FIRST=on, off
  };
  // The rows pair what counts as a check request with what merely looks like one: "-vC" and the
  // shortened "--che" do, but "--check" as the value of -e or after a second "--" does not.
  const Case k_cases[] = {
      {{}, "", true, false},
      {{"--check-first"}, "", true, true},
      {{"--no-check-first"}, "", false, false},
      {{"--check-first", "--", "--diff", "-v"}, "", true, true},
      {{"--check-first", "--", "-e", "--check"}, "", true, true},  // -e's value
      {{"--check-first", "--", "--", "--check"}, "", true, true},  // a playbook path
      {{"--check-first", "--", "--check"}, refusal.c_str(), false, false},
      {{"--check-first", "--", "-vC"}, refusal.c_str(), false, false},
      {{"--check-first", "--", "--che"}, refusal.c_str(), false, false},
      {{"--", "--check", "--diff"}, "", false, false},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Arguments got = parse_arguments(c.args);
    EXPECT_EQ(got.error, c.error);
    // A refused run never gets as far as checks_first(), so the two flags in those rows are
    // placeholders.
    if (!got.error.empty()) continue;
    // Each row is asked with the setting on and off. "--check-first" gives true both times and
    // "--no-check-first" false both times; the bare run follows the setting.
    EXPECT_EQ(checks_first(got, true), c.with_setting);
    EXPECT_EQ(checks_first(got, false), c.without_setting);
  }
  // What --again brings back is judged the same way.
  Arguments again = parse_arguments({"--again", "--check-first"});
  // Stands in for recorded arguments that arrive after parsing. parse_arguments() saw an empty
  // extra and had nothing to refuse, so the clash shows when the function is called again.
  again.extra = {"-C"};
  EXPECT_EQ(check_first_refusal(again), refusal);
}

}  // namespace
