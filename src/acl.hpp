#pragma once
// POSIX ACLs as the kernel stores them in the extended attributes
// system.posix_acl_access and system.posix_acl_default (<linux/posix_acl_xattr.h>):
// a little-endian version word (2), then entries of tag (16 bits),
// permissions (16 bits) and id (32 bits). Read without libacl: the format is
// the kernel's interface, and the launcher needs only the named entries.

#include <sys/types.h>

#include <optional>
#include <string_view>

// What the named entries of an ACL grant to someone other than the file's
// owner, after the mask: a named user other than `owner`, or any named group.
struct AclGrants {
  bool write = false;   // someone else may write (or add entries)
  bool access = false;  // someone else has any permission at all
};

// The grants of the ACL in `xattr`; nothing when it is not an ACL of this
// format (a wrong version, a size that is not whole entries).
std::optional<AclGrants> acl_grants(std::string_view xattr, uid_t owner);

// The ACL named `name` of the open `fd`, read with fgetxattr: no grants
// when there is none (ENODATA) or the file system has no ACLs (EOPNOTSUPP);
// nothing, with errno set, when it cannot be read or is not understood.
std::optional<AclGrants> acl_grants_of(int fd, const char* name, uid_t owner);

// As above for the file at `path` itself (lgetxattr), for a directory that
// is judged by its path rather than opened.
std::optional<AclGrants> acl_grants_at(const char* path, const char* name, uid_t owner);

inline constexpr const char* k_acl_access = "system.posix_acl_access";
inline constexpr const char* k_acl_default = "system.posix_acl_default";
