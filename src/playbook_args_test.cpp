/*
 * Checks the argument list and the role warnings as plain values; the paths need not exist, since
 * nothing opens them. The limit and tag cases share one fixed head and differ in what follows it,
 * and the warning tests compare texts or their beginnings.
 */
#include "playbook_args.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BuildPlaybookArgs, LimitAndTags) {
  using List = std::vector<std::string>;
  // The six arguments that come first in every case; a case's tail holds only what its limit and
  // roles add.
  const List head{"ansible-playbook", "-i", "hosts_roles.yml", "/r/all.yml", "--vault-password-file", "/t/pw"};
  struct Case {
    List limit;
    List roles;
    List tail;
    const char* why;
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
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    List want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(build_playbook_args("hosts_roles.yml", "/r/all.yml", "/t/pw", c.limit, c.roles), want);
  }
}

TEST(BuildPlaybookArgs, ExtraArgumentsComeLastAndUnchanged) {
  // The quotes and the space in a='b c' must survive, since no shell splits the list, and
  // other.yml shows that an argument without a dash is not moved forward.
  const std::vector<std::string> extra{"--check", "--diff", "-e", "a='b c'", "other.yml"};
  const std::vector<std::string> want{"ansible-playbook", "-i", "hosts_init.yml", "/r/all.yml",
                                      "--vault-password-file", "/t/pw", "--limit", "db01", "--tags", "db",
                                      "--check", "--diff", "-e", "a='b c'", "other.yml"};
  EXPECT_EQ(build_playbook_args("hosts_init.yml", "/r/all.yml", "/t/pw", {"db01"}, {"db"}, extra), want);
}

TEST(RoleTagWarnings, NamesAnsibleReadsAsSomethingElse) {
  // "all-in-one" begins with a special tag, so a prefix match would wrongly warn about it.
  EXPECT_EQ(role_tag_warnings({"web", "db-primary", "all-in-one"}), std::vector<std::string>{}) << "ordinary names";
  EXPECT_EQ(role_tag_warnings({"web,db"}),
            std::vector<std::string>{"role 'web,db' holds a comma: Ansible reads it as the tags 'web', 'db'"});
  const std::vector<std::string> special = role_tag_warnings({"web", "untagged", "never"});
  // Fatal on a mismatch, because the next checks index the vector.
  ASSERT_EQ(special.size(), 2u);
  EXPECT_EQ(special[0], "role 'untagged' is one of Ansible's special tags: --tags untagged runs every untagged task "
                        "of the playbook, not the role alone");
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(special[1].rfind("role 'never' is one of Ansible's special tags: --tags never runs the tasks tagged never",
                             0),
            0u);
  // With the two above, all five special tags are covered.
  EXPECT_EQ(role_tag_warnings({"all", "tagged", "always"}).size(), 3u);
}

}  // namespace
