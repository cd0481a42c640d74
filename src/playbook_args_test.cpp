/*
 * Checks the argument builder, the role warnings and the reading of the operator's extra arguments
 * against literal expected results. The larger tests are tables of cases run through one loop,
 * where SCOPED_TRACE names the failing row, so a new spelling usually needs just a new row. The
 * functions under test are called with literals alone, so the tests share no state and can run in
 * any order.
 */
#include "playbook_args.hpp"

#include <gtest/gtest.h>

namespace {

// Covers the optional middle of the list: when --limit, --tags and --skip-tags appear, in what
// order, and when a value is joined to its option with "=".
TEST(BuildPlaybookArgs, LimitAndTags) {
  using List = std::vector<std::string>;
  // The part that is the same for every case. A row states only what follows it.
  const List head{"ansible-playbook", "-i", "hosts_roles.yml", "/r/all.yml", "--vault-password-file", "/t/pw"};
  struct Case {
    List limit;
    List roles;
    // The arguments expected after `head`, up to the end of the list.
    List tail;
    const char* why;
    // Comes last and has a default, so that rows without skipped roles can leave it out.
    List skipped = {};
  };
  const Case k_cases[] = {
      {{"all"}, {}, {}, "\"all\" alone means no --limit"},
      {{"all", "web01.example.lan"}, {}, {"--limit", "all,web01.example.lan"}, "\"all\" with another item"},
      {{"db01", "web01, web02"}, {}, {"--limit", "db01,web01, web02"}, "a typed line keeps its commas and spaces"},
      {{""}, {}, {"--limit", ""}, "an empty typed line gives an empty argument"},
      {{"ALL"}, {}, {"--limit", "ALL"}, "only the exact item all is dropped"},
      {{"all"}, {"web", "base"}, {"--tags", "web,base"}, "roles in tick order"},
      {{"db01"}, {"db"}, {"--limit", "db01", "--tags", "db"}, "limit before tags"},
      {{"-evil"}, {"-x", "web"}, {"--limit=-evil", "--tags=-x,web"}, "a leading dash is joined to its option"},
      {{"web01", "-x"}, {"web", "-x"}, {"--limit", "web01,-x", "--tags", "web,-x"}, "a dash further in is not"},
      {{"all"}, {}, {"--skip-tags", "cache,db"}, "skipped roles alone", {"cache", "db"}},
      {{"db01"}, {"web"}, {"--limit", "db01", "--tags", "web", "--skip-tags=-x,db"}, "skipped after tags, dash joined",
       {"-x", "db"}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    List want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // Compares whole lists, so a surplus, missing or misplaced argument fails as well as a wrong
    // value.
    EXPECT_EQ(build_playbook_args("hosts_roles.yml", "/r/all.yml", "/t/pw", c.limit, c.roles, c.skipped), want);
  }
}

// Fills every optional part, so that the place of `extra` after --skip-tags is fixed. The quotes
// in "a='b c'" must survive, because the builder handles an argument as plain text and no shell
// takes them off.
TEST(BuildPlaybookArgs, ExtraArgumentsComeLastAndUnchanged) {
  const std::vector<std::string> extra{"--check", "--diff", "-e", "a='b c'", "other.yml"};
  const std::vector<std::string> want{"ansible-playbook", "-i", "hosts_init.yml", "/r/all.yml",
                                      "--vault-password-file", "/t/pw", "--limit", "db01", "--tags", "db",
                                      "--skip-tags", "web", "--check", "--diff", "-e", "a='b c'", "other.yml"};
  EXPECT_EQ(build_playbook_args("hosts_init.yml", "/r/all.yml", "/t/pw", {"db01"}, {"db"}, {"web"}, extra), want);
}

// "all-in-one" begins with a special tag but is an ordinary name, which shows that whole names are
// compared.
TEST(RoleTagWarnings, NamesAnsibleReadsAsSomethingElse) {
  EXPECT_EQ(role_tag_warnings({"web", "db-primary", "all-in-one"}), std::vector<std::string>{}) << "ordinary names";
  EXPECT_EQ(role_tag_warnings({"web,db"}),
            std::vector<std::string>{"role 'web,db' holds a comma: Ansible reads it as the tags 'web', 'db'"});
  const std::vector<std::string> special = role_tag_warnings({"web", "untagged", "never"});
  // "web" gives no warning, so two of the three roles remain, in the order given. ASSERT stops the
  // test here on a wrong count, before the elements are indexed.
  ASSERT_EQ(special.size(), 2u);
  EXPECT_EQ(special[0], "role 'untagged' is one of Ansible's special tags: --tags untagged runs every untagged task "
                        "of the playbook, not the role alone");
  // Searching backwards from position 0 can match only at the start, so this checks how the
  // message begins and leaves the rest of its wording free.
  EXPECT_EQ(special[1].rfind("role 'never' is one of Ansible's special tags: --tags never runs the tasks tagged never",
                             0),
            0u);
  // Together with the two above, this reaches all five special tags; only the number of warnings
  // is checked.
  EXPECT_EQ(role_tag_warnings({"all", "tagged", "always"}).size(), 3u);
}

// Each row is one argument that must be refused, covering full names, abbreviations, values joined
// with or without "=", and letters behind flags. The message must show which option the argument
// was read as.
TEST(PlaybookArguments, OptionsTheLauncherSetsAreRefusedInEverySpelling) {
  struct Case {
    const char* arg;
    // "read as" appears only for an abbreviation; a full name or a short letter stands alone in
    // the brackets.
    const char* read_as;  // as the message names it
    // Ties the refusal to the right reason without fixing the whole sentence.
    const char* subject;  // a word of the reason
  };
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
    const std::string why = refused_playbook_argument(c.arg);
    // The argument is quoted with its value, as typed: for "--lim=x" the message must begin with
    // '--lim=x' (read as --limit), then a colon and a space.
    EXPECT_EQ(why.rfind(std::string("'") + c.arg + "' " + c.read_as + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(c.subject), std::string::npos) << why;
  }
}

// Looks at both sides of masking: values that must be hidden, and an "-e" or "e" that is itself a
// value or a playbook path and must leave its neighbours readable.
TEST(PlaybookArguments, ExtraVarsValuesAreMaskedInEverySpelling) {
  using List = std::vector<std::string>;
  const std::pair<List, List> cases[] = {
      {{"-e", "pw=1", "--check"}, {"-e", "***", "--check"}},
      {{"-epw=1", "-vvve", "x", "-ve@f.yml"}, {"-e***", "-vvve", "***", "-ve***"}},
      {{"--extra-vars", "a", "--extra-vars=b", "--ext", "c", "--e=d"},
       {"--extra-vars", "***", "--extra-vars=***", "--ext", "***", "--e=***"}},
      {{"-u", "-e", "-e", "x"}, {"-u", "-e", "-e", "***"}},  // -u's value is "-e"
      {{"--user", "-e", "-fe"}, {"--user", "-e", "-fe"}},     // --user's value; -f's value "e"
      {{"--", "-e", "x"}, {"--", "-e", "x"}},                 // playbook paths
      {{"--diff", "other.yml"}, {"--diff", "other.yml"}},
  };
  for (const auto& [extra, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(extra));
    EXPECT_EQ(masked_extra_vars(extra), want);
  }
}

// The negative rows matter most: "--check" or "C" may be the value of another option or a playbook
// path, and "--syntax-check" only ends in the same word.
TEST(PlaybookArguments, ACheckRunIsToldAsAnsiblePlaybookReadsIt) {
  using List = std::vector<std::string>;
  // "--ch" fits check alone and counts, whereas "--c" also fits the connection options and does
  // not.
  const std::pair<List, bool> cases[] = {
      {{"--check"}, true},          {{"-C"}, true},
      {{"--che"}, true},            {{"--ch", "--diff"}, true},
      {{"-vC"}, true},              {{"-vvvC", "-e", "x=1"}, true},
      {{}, false},                  {{"--diff"}, false},
      {{"--c"}, false},             // ambiguous: --connection, --check...
      {{"-e", "--check"}, false},   // the value of -e
      {{"--extra-vars", "-C"}, false},
      {{"-eC"}, false},             // -e's value "C"
      {{"--", "--check"}, false},   // a playbook path
      {{"--skip-tags=check"}, false},
      {{"--syntax-check"}, false},
  };
  for (const auto& [extra, check] : cases) {
    SCOPED_TRACE(testing::PrintToString(extra));
    EXPECT_EQ(asks_for_check(extra), check);
  }
}

// Fixes where the options go as well as which are added: at the end, or just before a "--", with
// --check ahead of --diff.
TEST(PlaybookArguments, TheCheckRunAddsCheckAndDiffOnlyWhereMissing) {
  using List = std::vector<std::string>;
  // In {"-e", "--diff"} the second item is data for -e, so --diff is still added and appears
  // twice. "-vD" and "--di" do ask for it, so those rows gain only --check.
  const std::pair<List, List> cases[] = {
      {{}, {"--check", "--diff"}},
      {{"-v"}, {"-v", "--check", "--diff"}},
      {{"--diff"}, {"--diff", "--check"}},
      {{"-vD"}, {"-vD", "--check"}},
      {{"--di"}, {"--di", "--check"}},
      {{"-e", "--diff"}, {"-e", "--diff", "--check", "--diff"}},  // -e's value
      {{"-v", "--", "site.yml"}, {"-v", "--check", "--diff", "--", "site.yml"}},
      {{"--", "--diff"}, {"--check", "--diff", "--", "--diff"}},  // a playbook path
  };
  for (const auto& [extra, check] : cases) {
    SCOPED_TRACE(testing::PrintToString(extra));
    EXPECT_EQ(with_check_options(extra), check);
  }
}

}  // namespace
