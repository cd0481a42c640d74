#pragma once
// Who besides its owner can change a file or directory. The launcher runs
// what it finds in the working copy and hands Ansible a password file, so a
// place another local user can write to is never trusted with either.
//
// The rule is the one sshd's StrictModes applies: a file or directory is
// safe when it is not writable by others, and not writable by its group
// unless that group has no member other than the owner (a user-private
// group, as made under umask 002).

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

// True when `owner` is the only member of group `gid`: no other account has
// it as primary group, and its member list is empty or names the owner
// alone. A group without any member is not private (setgid programs use
// such groups). Reads the account databases.
bool group_is_private(gid_t gid, uid_t owner);

// Why someone other than the owner can write to what `st` describes
// ("it is writable by others", "it is writable by its group 'staff', which
// has other members"), or nothing.
std::optional<std::string> writable_by_others(const struct stat& st);

// The reason the directory `st` describes may not hold what the launcher
// trusts, or nothing: it must be owned by the effective user (or by root
// when `root_may_own`), and writable by no one else unless
// `sticky_is_enough` and it has the sticky bit (so nobody can rename or
// remove another user's entries, as in /tmp).
std::optional<std::string> untrusted_directory(const struct stat& st, bool root_may_own, bool sticky_is_enough);
