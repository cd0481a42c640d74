/*
 * Checks the trust rules at two levels. The first test feeds invented stat fields and ACL grants
 * to the overload of not_private() that takes everything as arguments, so neither the disk nor the
 * account databases matter. The other tests build files, directories, links and ACLs in a TempDir
 * and ask the functions that examine the system. Those depend on the machine: without root or ACL
 * support a test skips or stops early, and a wording that turns on a private group is compared
 * only when group_is_private() agrees. Calls to untrusted_ancestor() also need the directories
 * above the TempDir to pass.
 */
#include "file_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fd.hpp"
#include "test_support.hpp"

namespace {

constexpr uid_t k_me = 1000;
// Passed in place of group_is_private(), these fix the answer whatever the gid, so a case does not
// depend on the accounts of the machine.
bool private_group(gid_t, uid_t) { return true; }
bool shared_group(gid_t, uid_t) { return false; }

TEST(FileTrust, APrivateFileIsOwnedAsTheRuleSaysAndOpenToNobodyElse) {
  // The rules differ in two independent ways: only the first admits root as owner, and only the
  // second refuses reading and any right of the private group.
  constexpr PrivateFileRule not_written{FileOwner::operator_or_root, OthersMay::not_write};
  constexpr PrivateFileRule operator_alone{FileOwner::the_operator, OthersMay::nothing};
  constexpr PrivateFileRule record{FileOwner::the_operator, OthersMay::not_write};
  struct Case {
    mode_t type;
    uid_t owner;
    mode_t mode;
    bool group_private;
    PrivateFileRule rule;
    bool acl_write;  // a named entry may write after the mask
    const char* want;  // "" when it passes
    const char* why;
  };
  // Where several things are wrong, the rows pin which reason comes first: owner before mode, mode
  // before ACL. With 0664 and a named writer, a private group excuses the group bit and the ACL is
  // blamed; a shared group is not excused, so the mode is blamed. Under operator_alone even a
  // private group is not excused, so 0660 gives the mode reason as well.
  const Case k_cases[] = {
      {S_IFREG, k_me, 0600, false, operator_alone, false, "", "the operator's, for the operator alone"},
      {S_IFREG, k_me, 0644, false, not_written, false, "", "readable by others is fine where only writing is refused"},
      {S_IFREG, k_me, 0644, false, operator_alone, false, "others can read it (mode 0644)", "but not for a secret"},
      {S_IFREG, k_me, 0640, true, operator_alone, false, "others can read it (mode 0640)", "not even the private group"},
      {S_IFREG, k_me, 0710, true, operator_alone, false, "others can run it (mode 0710)", "any bit of others counts"},
      {S_IFREG, k_me, 0666, false, not_written, false, "others can write it (mode 0666)", "writable by all"},
      {S_IFREG, k_me, 0602, true, not_written, false, "others can write it (mode 0602)", "others' write bit alone"},
      {S_IFREG, k_me, 0664, true, not_written, false, "", "group-write for the owner's private group"},
      {S_IFREG, k_me, 0664, false, not_written, false, "others can write it (mode 0664)", "group-write for a shared group"},
      {S_IFREG, k_me, 0620, true, operator_alone, false, "others can write it (mode 0620)",
       "the private group does not excuse the lock or the token"},
      {S_IFREG, 0, 0644, false, not_written, false, "", "root may own .env"},
      {S_IFREG, 0, 0600, false, record, false, "it is owned by uid 0, not by uid 1000 running the launcher",
       "root may not own the record"},
      {S_IFREG, 0, 0600, false, operator_alone, false, "it is owned by uid 0, not by uid 1000 running the launcher",
       "nor the token"},
      {S_IFREG, 65534, 0600, true, not_written, false, "it is owned by uid 65534, not by uid 1000 running the launcher",
       "another user's"},
      {S_IFREG, 65534, 0666, false, not_written, false, "it is owned by uid 65534, not by uid 1000 running the launcher",
       "the owner is named before the mode"},
      {S_IFDIR, k_me, 0700, false, not_written, false, "it is not a regular file", "a directory"},
      {S_IFIFO, k_me, 0600, false, operator_alone, false, "it is not a regular file", "a FIFO"},
      {S_IFREG, k_me, 04600, false, operator_alone, false, "", "the set-user-ID bit is nobody else's right"},
      {S_IFREG, k_me, 04666, false, operator_alone, false, "others can write it (mode 4666)", "the mode shown whole"},
      {S_IFREG, k_me, 0664, true, not_written, true, "its ACL lets another user or group write it (mode 0664)",
       "setfacl -m u:other:rw: the mask in the group bits is no private group's"},
      {S_IFREG, k_me, 0664, false, not_written, true, "others can write it (mode 0664)", "the mode named first"},
      {S_IFREG, k_me, 0660, true, operator_alone, true, "others can write it (mode 0660)", "nor for a secret"},
      {S_IFREG, 65534, 0664, true, not_written, true, "it is owned by uid 65534, not by uid 1000 running the launcher",
       "the owner first"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    struct stat st {};
    // The file type and the permission bits share st_mode without overlapping, so S_IFREG | 04666
    // is a regular file whose reason prints "mode 4666".
    st.st_mode = c.type | c.mode;
    st.st_uid = c.owner;
    st.st_gid = 4242;
    const std::optional<std::string> got =
        not_private(st, c.rule, AclGrants{.write = c.acl_write, .access = c.acl_write}, k_me,
                    c.group_private ? private_group : shared_group);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

// An unused uid standing for another local user, as setfacl would name one.
constexpr std::uint32_t k_other_user = 43150;

TEST(FileTrust, AnAclThatLetsAnotherUserWriteIsReadOnTheOpenFile) {
  const test_support::TempDir dir;
  const std::filesystem::path file = dir.write("file", "x", std::filesystem::perms(0644));
  // Not every filesystem takes ACLs, so failing to set one skips the test instead of failing it.
  if (!test_support::set_acl(file, k_acl_access, 0x02, k_other_user))
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // Read after the ACL is set, because that changed the mode: the file was written as 0644 and now
  // shows 0775.
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u) << "the mask shows in the group bits";
  const std::optional<OthersByAcl> acl = others_by_acl(fd.get(), st, /*makes_files=*/false);
  ASSERT_TRUE(acl);
  EXPECT_TRUE(acl->access.write);
  // Whatever the group, the file is refused (by the group's members or by the ACL).
  EXPECT_TRUE(not_private(fd.get(), st, {FileOwner::operator_or_root, OthersMay::not_write}));
  // The wording depends on the file's real group. If it has other members, its write bit is
  // already a reason by mode and comes before the ACL, so the ACL text is expected only for a
  // private group.
  if (group_is_private(st.st_gid, st.st_uid)) {
    EXPECT_EQ(not_private(fd.get(), st, {FileOwner::operator_or_root, OthersMay::not_write}).value_or(""),
              "its ACL lets another user or group write it (mode 0775)");
  }
  // The mask taken away (chmod g-w) takes the named entry's write too.
  ASSERT_EQ(::fchmod(fd.get(), 0755), 0);
  // not_private() judges the stat it is given, so it must be read again: the old one would still
  // show 0775.
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_FALSE(not_private(fd.get(), st, {FileOwner::operator_or_root, OthersMay::not_write}));
}

TEST(FileTrust, ALinkOnTheWayMustBeRootsOrTheOperators) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  const test_support::TempDir dir;
  // Another user's `ops -> .`: it leads somewhere trusted today, and anywhere tomorrow.
  ASSERT_EQ(::symlink(".", (dir / "ops").c_str()), 0);
  // Leads back to the same directory by its full path, so a lookup through "mine" meets "ops" only
  // after following another link.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "mine").c_str()), 0);
  EXPECT_EQ(untrusted_ancestor(dir / "ops" / "clone"), std::nullopt) << "root's own link";
  // lchown() changes the link itself; chown() would follow it and give away the temporary
  // directory.
  ASSERT_EQ(::lchown((dir / "ops").c_str(), k_other_user, k_other_user), 0);
  // The link is met in the middle of a path, as its last component, and behind another link with a
  // tail that does not exist. All three must report the resolved place, so "mine/ops/a/b" names
  // "ops" directly under the directory.
  for (const std::filesystem::path& path : {dir / "ops" / "clone", dir / "ops", dir / "mine" / "ops" / "a" / "b"}) {
    SCOPED_TRACE(path);
    const std::optional<UntrustedDirectory> bad = untrusted_ancestor(path);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->path, dir / "ops");
    EXPECT_TRUE(bad->link);
    EXPECT_EQ(bad->reason, "it is a link owned by uid 43150, not by uid 0 running the launcher or root: its owner "
                           "can point it elsewhere at any time");
  }
  // Only the start is compared: the path plus the 19 characters of ", a link on its way". A pass
  // would give an empty string and so fail here.
  EXPECT_EQ(untrusted_file(dir / "ops").value_or("").substr(0, (dir / "ops").string().size() + 19),
            (dir / "ops").string() + ", a link on its way") << "a CA file named through it";
}

TEST(FileTrust, EveryEntryOfATreeIsJudgedAndLinksAreNotFollowed) {
  const test_support::TempDir dir;
  const std::filesystem::path top = dir / "copy";
  // A clone made under umask 022.
  dir.write("copy/all.yml", "-\n");
  dir.write("copy/.git/hooks/post-merge.sample", "#!/bin/sh\n", std::filesystem::perms(0755));
  dir.write("copy/roles/web/tasks/main.yml", "-\n");
  // Modes are set outright because the umask of whoever runs the test shapes new directories;
  // under 002 they would be group-writable, and refused if the group is shared.
  for (const char* sub : {"copy", "copy/.git", "copy/.git/hooks", "copy/roles", "copy/roles/web", "copy/roles/web/tasks"})
    ASSERT_EQ(::chmod((dir / sub).c_str(), 0755), 0);
  dir.write("open/planted", "#!/bin/sh\n", std::filesystem::perms(0777));
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  // Both the target directory and the file in it are open to all, so a walk that followed this
  // link would report one of them. The link's own mode must not count either, since Linux shows
  // links as 0777.
  std::filesystem::create_symlink(dir / "open", top / "roles" / "elsewhere");
  EXPECT_EQ(untrusted_in_tree(top), std::nullopt) << "a link is not followed";

  struct Case {
    const char* path;
    mode_t mode;
    const char* want;
  };
  // A directory, a script and a plain file at different depths. 0757 leaves the group without
  // write, so others' bit alone must be enough; with 0777 and 0666 others are named rather than
  // the group.
  const Case k_cases[] = {
      {"copy/.git/hooks", 0777, "it is writable by others"},
      {"copy/.git/hooks/post-merge.sample", 0757, "it is writable by others"},
      {"copy/roles/web/tasks/main.yml", 0666, "it is writable by others"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.path);
    struct stat before {};
    ASSERT_EQ(::stat((dir / c.path).c_str(), &before), 0);
    ASSERT_EQ(::chmod((dir / c.path).c_str(), c.mode), 0);
    const std::optional<UntrustedDirectory> bad = untrusted_in_tree(top);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->path, dir / c.path);
    EXPECT_EQ(bad->reason, c.want);
    // Put back so that each case has one bad entry: with hooks still 0777, the next case would
    // report that directory before the script inside it. The mask drops the file type from
    // st_mode.
    ASSERT_EQ(::chmod((dir / c.path).c_str(), before.st_mode & 07777), 0);
  }
  // Giving a file away needs root. Returning rather than skipping keeps the checks above counted
  // as passed.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown((top / "all.yml").c_str(), k_other_user, k_other_user), 0);
  const std::optional<UntrustedDirectory> bad = untrusted_in_tree(top);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->path, top / "all.yml");
  EXPECT_EQ(bad->reason, "it is owned by uid 43150, not by uid 0 running the launcher");
  ASSERT_EQ(::chown((top / "all.yml").c_str(), 0, 0), 0);
  // A default ACL in .git reaches every object Git writes there.
  if (!test_support::set_acl(top / ".git", k_acl_default, 0x02, k_other_user)) return;
  // If the tree passed, value_or() gives an empty path, which fails the comparison without reading
  // an empty optional.
  EXPECT_EQ(untrusted_in_tree(top).value_or(UntrustedDirectory{}).path, top / ".git");
}

TEST(FileTrust, DirectoriesWithAnAclForAnotherUser) {
  const test_support::TempDir dir;
  const std::filesystem::path plain = dir / "plain", sticky = dir / "sticky", named = dir / "named";
  for (const auto& [path, mode] : {std::pair{plain, 0755}, {sticky, 01777}, {named, 0755}}) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // mkdir() is subject to the umask and chmod() is not, so 01777 arrives whole.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  if (!test_support::set_acl(plain, k_acl_default, 0x02, k_other_user))
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  // The ACL just set proves support, so from here a failure is an error and not a reason to skip.
  ASSERT_TRUE(test_support::set_acl(sticky, k_acl_default, 0x08, k_other_user));
  ASSERT_TRUE(test_support::set_acl(named, k_acl_access, 0x08, k_other_user));
  const std::string inherited = "its default ACL lets another user or group write what is made in it";
  auto reason = [](const std::filesystem::path& path, bool sticky_is_enough, bool makes_files) {
    const std::optional<UntrustedDirectory> bad = untrusted_place(path, true, sticky_is_enough, makes_files);
    return bad ? bad->reason : "";
  };
  EXPECT_EQ(reason(plain, false, true), inherited) << "what the launcher makes there inherits it";
  EXPECT_EQ(reason(plain, false, false), "") << "only the default ACL: the directory itself is the owner's";
  EXPECT_EQ(reason(sticky, true, true), inherited) << "a sticky bit does not excuse it";
  EXPECT_EQ(reason(sticky, true, false), "");
  // Which reason comes depends on the group, shared or private, so only a refusal is required here
  // and the exact text is left to the branch below.
  EXPECT_NE(reason(named, false, false), "") << "group-write through the mask";
  if (group_is_private(::getegid(), ::geteuid())) {
    EXPECT_EQ(reason(named, false, false), "its ACL lets another user or group write to it");
  }
  // On the way to a path, too.
  const std::optional<UntrustedDirectory> above = untrusted_ancestor(named / "clone");
  ASSERT_TRUE(above);
  EXPECT_EQ(above->path, named);
  // Passing through a directory creates nothing in it, so a default ACL alone does not spoil an
  // ancestor, though the same directory is refused above when makes_files is set.
  EXPECT_EQ(untrusted_ancestor(plain / "clone"), std::nullopt);
}

}  // namespace
