#include "file_trust.hpp"

#include <gtest/gtest.h>

namespace {

constexpr uid_t k_me = 1000;
bool private_group(gid_t, uid_t) { return true; }
bool shared_group(gid_t, uid_t) { return false; }

TEST(FileTrust, APrivateFileIsOwnedAsTheRuleSaysAndOpenToNobodyElse) {
  constexpr PrivateFileRule not_written{FileOwner::operator_or_root, OthersMay::not_write};
  constexpr PrivateFileRule operator_alone{FileOwner::the_operator, OthersMay::nothing};
  constexpr PrivateFileRule record{FileOwner::the_operator, OthersMay::not_write};
  struct Case {
    mode_t type;
    uid_t owner;
    mode_t mode;
    bool group_private;
    PrivateFileRule rule;
    const char* want;  // "" when it passes
    const char* why;
  };
  const Case k_cases[] = {
      {S_IFREG, k_me, 0600, false, operator_alone, "", "the operator's, for the operator alone"},
      {S_IFREG, k_me, 0644, false, not_written, "", "readable by others is fine where only writing is refused"},
      {S_IFREG, k_me, 0644, false, operator_alone, "others can read it (mode 0644)", "but not for a secret"},
      {S_IFREG, k_me, 0640, true, operator_alone, "others can read it (mode 0640)", "not even the private group"},
      {S_IFREG, k_me, 0710, true, operator_alone, "others can run it (mode 0710)", "any bit of others counts"},
      {S_IFREG, k_me, 0666, false, not_written, "others can write it (mode 0666)", "writable by all"},
      {S_IFREG, k_me, 0602, true, not_written, "others can write it (mode 0602)", "others' write bit alone"},
      {S_IFREG, k_me, 0664, true, not_written, "", "group-write for the owner's private group"},
      {S_IFREG, k_me, 0664, false, not_written, "others can write it (mode 0664)", "group-write for a shared group"},
      {S_IFREG, k_me, 0620, true, operator_alone, "others can write it (mode 0620)",
       "the private group does not excuse the lock or the token"},
      {S_IFREG, 0, 0644, false, not_written, "", "root may own .env"},
      {S_IFREG, 0, 0600, false, record, "it is owned by uid 0, not by uid 1000 running the launcher",
       "root may not own the record"},
      {S_IFREG, 0, 0600, false, operator_alone, "it is owned by uid 0, not by uid 1000 running the launcher",
       "nor the token"},
      {S_IFREG, 65534, 0600, true, not_written, "it is owned by uid 65534, not by uid 1000 running the launcher",
       "another user's"},
      {S_IFREG, 65534, 0666, false, not_written, "it is owned by uid 65534, not by uid 1000 running the launcher",
       "the owner is named before the mode"},
      {S_IFDIR, k_me, 0700, false, not_written, "it is not a regular file", "a directory"},
      {S_IFIFO, k_me, 0600, false, operator_alone, "it is not a regular file", "a FIFO"},
      {S_IFREG, k_me, 04600, false, operator_alone, "", "the set-user-ID bit is nobody else's right"},
      {S_IFREG, k_me, 04666, false, operator_alone, "others can write it (mode 4666)", "the mode shown whole"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    struct stat st {};
    st.st_mode = c.type | c.mode;
    st.st_uid = c.owner;
    st.st_gid = 4242;
    const std::optional<std::string> got =
        not_private(st, c.rule, k_me, c.group_private ? private_group : shared_group);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

}  // namespace
