#pragma once
// Who besides its owner can change a file or directory. The launcher runs
// what it finds in the working copy and hands Ansible a password file, so a
// place another local user can write to is never trusted with either.
//
// The rule is the one sshd's StrictModes applies: a file or directory is
// safe when it is not writable by others, and not writable by its group
// unless that group has no member other than the owner (a user-private
// group, as made under umask 002). A POSIX ACL counts too: a named user
// other than the owner, or a named group, that may write after the mask
// makes the place writable by others (acl.hpp).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "acl.hpp"

// True when `owner` is the only member of group `gid`: no other account has
// it as primary group, and its member list is empty or names the owner
// alone. A group without any member is not private (setgid programs use
// such groups). Reads the account databases.
bool group_is_private(gid_t gid, uid_t owner);

// What the ACLs of a file grant others: its access ACL, and for a directory
// the launcher makes files in, its default ACL, which what is made there
// inherits.
struct OthersByAcl {
  AclGrants access;
  AclGrants inherited;  // the default ACL's
};

// The ACLs of the open `fd` that `st` describes, read with fgetxattr where
// they can matter: the access ACL when the group bits, which show its mask,
// let the group write (no named entry grants more than the mask); the
// default ACL of a directory when `makes_files`. Nothing, with errno set,
// when one cannot be read or is not understood.
std::optional<OthersByAcl> others_by_acl(int fd, const struct stat& st, bool makes_files);
// As above for the file at `path` itself, not followed if it is a link.
std::optional<OthersByAcl> others_by_acl(const char* path, const struct stat& st, bool makes_files);

// Why someone other than the owner can write to what `st` with the ACLs
// `acl` describes ("it is writable by others", "it is writable by its group
// 'staff', which has other members", "its ACL lets another user or group
// write to it", "its default ACL lets another user or group write what is
// made in it"), or nothing.
std::optional<std::string> writable_by_others(const struct stat& st, const OthersByAcl& acl);

// Who may own a private file.
enum class FileOwner { the_operator, operator_or_root };
// What others may do with a private file: not write it (its group may, when
// it is the owner's private group), or nothing at all (not its group either).
enum class OthersMay { not_write, nothing };

struct PrivateFileRule {
  FileOwner owner;
  OthersMay others;
};

// Why the file `st` describes is not private by `rule`, or nothing; one of
//   "it is not a regular file"
//   "it is owned by uid N, not by uid M running the launcher"
//   "others can write it (mode 0666)"
//   "its ACL lets another user or group write it (mode 0664)"
//   "others can read it (mode 0644)"
//   "others can run it (mode 0710)"
//   "its ACL cannot be read (REASON)"
// Each caller puts its own prefix before it ("ignoring FILE: ...").
// `st` describes the open `fd`, whose ACL is read.
std::optional<std::string> not_private(int fd, const struct stat& st, PrivateFileRule rule);

// By the mode alone, for a file not opened yet: what is then read must be
// judged again on its descriptor.
std::optional<std::string> not_private(const struct stat& st, PrivateFileRule rule);

// As above, with the ACL's grants `acl`, for the operator `me` and with
// `group_private` in place of group_is_private(): the rule alone, without
// the account databases.
std::optional<std::string> not_private(const struct stat& st, PrivateFileRule rule, const AclGrants& acl, uid_t me,
                                       bool (*group_private)(gid_t, uid_t));

// "it is owned by uid N, not by uid M running the launcher" when `owner` may
// not own what the launcher trusts, or nothing.
std::optional<std::string> foreign_owner(uid_t owner, FileOwner may_own, uid_t me);

// The reason the directory `st` describes may not hold what the launcher
// trusts, or nothing: it must be owned by the effective user (or by root
// when `root_may_own`), and writable by no one else unless
// `sticky_is_enough` and it has the sticky bit (so nobody can rename or
// remove another user's entries, as in /tmp). `acl` as writable_by_others()
// reads it; a sticky bit does not excuse a default ACL, which reaches what
// the launcher makes there.
std::optional<std::string> untrusted_directory(const struct stat& st, const OthersByAcl& acl, bool root_may_own,
                                               bool sticky_is_enough);

// A directory that another user could use to put something else at a path.
struct UntrustedDirectory {
  std::filesystem::path path;  // as reached, links resolved
  uid_t owner = 0;
  mode_t mode = 0;
  std::string reason;  // untrusted_directory()'s, or why a link may not be followed
  bool link = false;   // a link on the way, not a directory

  std::string owner_and_mode() const;  // as the free function below
};

// "owner uid N, mode 1777"
std::string owner_and_mode(uid_t owner, mode_t mode);

// untrusted_directory() of the directory (or, for a file, the same rule)
// that `path` leads to, opened to read its ACLs on the descriptor (by its
// path when it cannot be opened); `makes_files` for a directory the launcher
// creates files in. Nothing when it passes or cannot be examined: its user
// reports that in its own words.
std::optional<UntrustedDirectory> untrusted_place(const std::filesystem::path& path, bool root_may_own,
                                                  bool sticky_is_enough, bool makes_files);

// The first directory that the lookup of `path` passes through (from `/`
// down, each link met on the way followed wherever it leads, as the system
// follows it) that another user could change: each must be owned by root or
// the effective user, and writable by nobody else unless it has the sticky
// bit (untrusted_directory(root_may_own, sticky_is_enough)). The last
// component itself is not judged, nor what does not exist yet: the walk
// ends there. A relative `path` is taken from the working directory. More
// than 40 links on the way count as a failure, as they do for the system,
// and so does a link owned by anyone but root or the effective user, who
// could point it elsewhere after the checks ("it is a link owned by uid N,
// not by uid M running the launcher or root: its owner can point it
// elsewhere at any time").
// This is what OpenSSH's StrictModes asks of the directories above a key.
std::optional<UntrustedDirectory> untrusted_ancestor(const std::filesystem::path& path);

// The first entry of the tree at the directory `top` (every directory, file
// and link under it, `top` itself left to its caller; links not followed)
// that someone other than the effective user could change: each must be
// owned by the effective user or root, and, but for links, writable by
// nobody else (writable_by_others(); a directory by its default ACL too, as
// what is made there inherits it). Depth first; nothing when all pass.
// Cannot be read: the reason says so.
std::optional<UntrustedDirectory> untrusted_in_tree(const std::filesystem::path& top);

// Why another user could change what `path` holds, or put something else
// there, or nothing: what it resolves to must be owned by root or the
// effective user and writable by nobody else (a directory too: a sticky bit
// does not keep others from adding entries), and every directory on the way
// must pass untrusted_ancestor(). "PATH: REASON (owner uid N, mode M)",
// naming the file or directory that fails. A path that cannot be examined
// gives nothing: its user reports that in its own words.
std::optional<std::string> untrusted_file(const std::filesystem::path& path);
