#include "acl.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using Entry = test_support::AclEntry;
using test_support::acl_xattr;

constexpr std::uint32_t k_none = 0xffffffff;  // ACL_UNDEFINED_ID
constexpr uid_t k_owner = 1000;
const Entry k_user_obj{0x01, 7, k_none}, k_group_obj{0x04, 5, k_none}, k_other{0x20, 5, k_none};

TEST(Acl, NamedEntriesGrantOthersWhatTheMaskLets) {
  struct Case {
    std::vector<Entry> named;  // between the owner's group and others, as stored
    bool write, access;
    const char* why;
  };
  const Case k_cases[] = {
      {{}, false, false, "a minimal ACL: the mode says it all"},
      {{{0x02, 7, 1001}, {0x10, 7, k_none}}, true, true, "setfacl -m u:other:rwx"},
      {{{0x02, 7, 1001}, {0x10, 5, k_none}}, false, true, "the mask takes the write away"},
      {{{0x02, 7, 1001}, {0x10, 0, k_none}}, false, false, "a mask of nothing"},
      {{{0x02, 7, k_owner}, {0x10, 7, k_none}}, false, false, "a named entry for the owner is the owner's"},
      {{{0x08, 6, 4242}, {0x10, 7, k_none}}, true, true, "a named group"},
      {{{0x08, 4, 4242}, {0x10, 7, k_none}}, false, true, "a named group that reads"},
      {{{0x02, 2, 1001}}, true, true, "no mask entry: nothing masks"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    std::vector<Entry> entries{k_user_obj};
    for (const Entry& e : c.named)
      if (e.tag == 0x02) entries.push_back(e);
    entries.push_back(k_group_obj);
    for (const Entry& e : c.named)
      if (e.tag != 0x02) entries.push_back(e);
    entries.push_back(k_other);
    const std::optional<AclGrants> got = acl_grants(acl_xattr(entries), k_owner);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->write, c.write);
    EXPECT_EQ(got->access, c.access);
  }
}

TEST(Acl, WhatIsNoAclOfThisFormatIsNotUnderstood) {
  EXPECT_FALSE(acl_grants("", k_owner));
  EXPECT_FALSE(acl_grants(acl_xattr({k_user_obj}, 1), k_owner));  // another version
  EXPECT_FALSE(acl_grants(acl_xattr({k_user_obj}).substr(0, 7), k_owner));  // a cut entry
}

}  // namespace
