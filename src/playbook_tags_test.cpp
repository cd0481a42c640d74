/*
 * Gives the plain functions fixed listings, role lists and arguments and compares what they
 * return. No ansible-playbook is started, so the texts here stand for its output and its command
 * line.
 */
#include "playbook_tags.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PlaybookTags, ListedTagsAreTheUnionOfEveryPlaysTaskTags) {
  // The play lines end in "TAGS: [...]" without "TASK " before it, so only the indented lines
  // count. The third play's empty list adds nothing, not even an empty tag.
  const std::string output =
      "\nplaybook: /w/all.yml\n\n"
      "  play #1 (all): Check\tTAGS: []\n      TASK TAGS: [always]\n\n"
      "  play #2 (web): Web servers\tTAGS: [web]\n      TASK TAGS: [nginx, web]\n\n"
      "  play #3 (db): Nothing tagged\tTAGS: []\n      TASK TAGS: []\n";
  EXPECT_EQ(listed_tags(output), (std::set<std::string>{"always", "nginx", "web"}));
  EXPECT_TRUE(listed_tags("  play #1 (all): x\tTAGS: []\n      TASK TAGS: []\n").empty()) << "no task has a tag";
}

TEST(PlaybookTags, CheckWarnsOfEachUntaggedRoleAndStopsWhenNoneIsTagged) {
  const std::set<std::string> tags{"base", "web", "always"};
  struct Case {
    std::vector<std::string> roles;
    std::vector<std::string> warnings;
    std::optional<std::string> stop;
  };
  // The rows run from all tagged, through one and then none tagged, to special tags. In the last
  // row "never" does not count as tagged, so "cache" alone brings the stop.
  const Case cases[] = {
      {{"base", "web"}, {}, std::nullopt},
      {{"web", "cache"}, {"no task of all.yml is tagged cache: ticking it runs nothing of it"}, std::nullopt},
      {{"cache", "queue"},
       {"no task of all.yml is tagged cache: ticking it runs nothing of it",
        "no task of all.yml is tagged queue: ticking it runs nothing of it"},
       "no task of all.yml is tagged with a ticked role (cache, queue): the run would do nothing"},
      // Special tags and names with a comma are left to the earlier warning.
      {{"never", "a,b"}, {}, std::nullopt},
      {{"never", "cache"},
       {"no task of all.yml is tagged cache: ticking it runs nothing of it"},
       "no task of all.yml is tagged with a ticked role (cache): the run would do nothing"},
  };
  for (const Case& c : cases) {
    const TagCheck check = check_role_tags(c.roles, tags);
    EXPECT_EQ(check.warnings, c.warnings);
    EXPECT_EQ(check.stop, c.stop);
  }
}

TEST(PlaybookTags, ListingArgumentsDropWhatFiltersTheListingOrAsks) {
  // "--skip-tags" takes "db" with it and the abbreviated "--skip-t" takes "x", while
  // "--skip-tags=web" goes alone. The "--list-tags" after "--" is a playbook path by then and
  // stays.
  const std::vector<std::string> extra{"-v",          "--skip-tags", "db",     "--skip-tags=web", "--skip-t", "x",
                                       "--list-tasks", "--list-hosts", "-K",   "--ask-pass",      "--check",
                                       "-e",          "a=1",          "--",    "--list-tags"};
  EXPECT_EQ(listing_arguments(extra),
            (std::vector<std::string>{"-v", "--check", "-e", "a=1", "--", "--list-tags"}));
  // Abbreviations as ansible-playbook reads them, however short.
  EXPECT_EQ(listing_arguments({"--sk", "db", "--synta", "--lis", "--diff"}),
            (std::vector<std::string>{"--lis", "--diff"}))
      << "--lis is ambiguous: ansible-playbook refuses it itself";
}

}  // namespace
