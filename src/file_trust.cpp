/*
 * Judges whether someone other than the accepted owners could change a file, a directory on the
 * way to it or anything in a tree. The verdict functions combine a stat result with the write
 * grants of its ACLs and return the first reason found as text; no value means no objection was
 * raised. The path walk and the tree walk apply these verdicts step by step and add the place, its
 * owner and its mode to the reason. A failed ACL read travels as an empty optional with its cause
 * in errno, so errno must survive until the text is made.
 */
#include "file_trust.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include <dirent.h>

#include "fd.hpp"

// True only when the owner belongs to the group, by primary gid or by name in the member list, and
// the databases show nobody else in it. An unknown gid, or a group the owner is not in, gives
// false, so callers count its write bit as a grant to others.
bool group_is_private(gid_t gid, uid_t owner) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* group = nullptr;
  // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 4 MiB; if that is
  // still too small, `group` stays null and the group counts as not private.
  while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &group) == ERANGE && buffer.size() < (1u << 22))
    buffer.resize(buffer.size() * 2);
  if (group == nullptr) return false;

  bool owner_is_member = false;
  // Accounts whose primary group it is.
  ::setpwent();
  bool other_primary = false;
  // The position of getpwent() is shared by the whole process, so no other code may walk the
  // accounts while this loop runs.
  while (const struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid != gid) continue;
    // Compared by uid, so two account names that share the owner's uid count as the same user.
    if (pw->pw_uid == owner) owner_is_member = true;
    else other_primary = true;
  }
  ::endpwent();
  if (other_primary) return false;

  // The supplementary members, by name.
  std::vector<char> pw_buffer(16384);
  struct passwd pw_entry {};
  struct passwd* owner_pw = nullptr;
  while (::getpwuid_r(owner, &pw_entry, pw_buffer.data(), pw_buffer.size(), &owner_pw) == ERANGE &&
         pw_buffer.size() < (1u << 22))
    pw_buffer.resize(pw_buffer.size() * 2);
  // The first name other than the owner's settles it. If the owner has no account entry, no name
  // can be matched to it and any listed member makes the group not private.
  for (char** member = group->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (owner_pw == nullptr || std::strcmp(*member, owner_pw->pw_name) != 0) return false;
    owner_is_member = true;
  }
  return owner_is_member;
}

namespace {

// Serves messages only. When the lookup fails, also because the entry outgrows the buffer, the
// number is shown instead of the name.
std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* group = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &group) == 0 && group != nullptr)
    return std::string("'") + group->gr_name + "'";
  return "gid " + std::to_string(gid);
}

// `read` hides whether a descriptor or a path is asked. The access ACL is read only when the group
// write bit is set: on an object with an ACL that bit belongs to the mask, and a mask without
// write leaves no named user or group able to write. The default ACL matters only for a directory
// in which files will be made. No value means that a read failed.
template <typename Read>
std::optional<OthersByAcl> others_read_by(Read read, const struct stat& st, bool makes_files) {
  OthersByAcl acl;
  if (st.st_mode & S_IWGRP) {
    const std::optional<AclGrants> access = read(k_acl_access);
    if (!access) return std::nullopt;
    acl.access = *access;
  }
  if (makes_files && S_ISDIR(st.st_mode)) {
    const std::optional<AclGrants> inherited = read(k_acl_default);
    if (!inherited) return std::nullopt;
    acl.inherited = *inherited;
  }
  return acl;
}

constexpr const char* k_inherited_write = "its default ACL lets another user or group write what is made in it";

// Describes the current errno, so call it before anything else can change that after the failed
// read.
std::string acl_unreadable() { return std::string("its ACL cannot be read (") + std::strerror(errno) + ")"; }

}  // namespace

// `st` must describe what `fd` refers to: its mode decides which ACLs are read, and its uid is
// passed on as the owner.
std::optional<OthersByAcl> others_by_acl(int fd, const struct stat& st, bool makes_files) {
  return others_read_by([&](const char* name) { return acl_grants_of(fd, name, st.st_uid); }, st, makes_files);
}

std::optional<OthersByAcl> others_by_acl(const char* path, const struct stat& st, bool makes_files) {
  return others_read_by([&](const char* name) { return acl_grants_at(path, name, st.st_uid); }, st, makes_files);
}

// The order decides which reason is given when several hold. With mode 0777 the text speaks of
// others, and the account databases are not consulted.
std::optional<std::string> writable_by_others(const struct stat& st, const OthersByAcl& acl) {
  if (st.st_mode & S_IWOTH) return "it is writable by others";
  if ((st.st_mode & S_IWGRP) && !group_is_private(st.st_gid, st.st_uid))
    return "it is writable by its group " + group_name(st.st_gid) + ", which has other members";
  if (acl.access.write) return "its ACL lets another user or group write to it";
  if (acl.inherited.write) return k_inherited_write;
  return std::nullopt;
}

// Under FileOwner::operator_or_root uid 0 passes besides `me`; under the other rule a file of
// root's is refused unless `me` is root.
std::optional<std::string> foreign_owner(uid_t owner, FileOwner may_own, uid_t me) {
  if (owner == me || (may_own == FileOwner::operator_or_root && owner == 0)) return std::nullopt;
  return "it is owned by uid " + std::to_string(owner) + ", not by uid " + std::to_string(me) + " running the launcher";
}

// Tests the type, then the owner, then mode and ACL, and returns the first objection. The uid and
// the group test are arguments, so the verdict can be had without asking the process or the
// account databases.
std::optional<std::string> not_private(const struct stat& st, PrivateFileRule rule, const AclGrants& acl, uid_t me,
                                       bool (*group_private)(gid_t, uid_t)) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (std::optional<std::string> reason = foreign_owner(st.st_uid, rule.owner, me)) return reason;
  char mode_text[8];
  std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // Under OthersMay::not_write, 0644 leaves nothing and passes, while 0664 leaves 020 unless the
  // group is private. Under OthersMay::nothing, 0640 leaves 040 and is refused as readable,
  // private group or not.
  const mode_t others = rule.others == OthersMay::nothing ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
  mode_t granted = st.st_mode & others;
  if (rule.others == OthersMay::not_write && (granted & S_IWGRP) && group_private(st.st_gid, st.st_uid))
    granted &= ~S_IWGRP;
  // A private group's write bit has been dropped by now, yet it may also be the mask of an ACL
  // that lets someone else write, so the grants are asked separately. Under OthersMay::nothing
  // this is not needed: a mask that grants anything shows in the group bits.
  if (granted == 0 && acl.write && rule.others == OthersMay::not_write)
    return std::string("its ACL lets another user or group write it (mode ") + mode_text + ")";
  if (granted == 0) return std::nullopt;
  // Names the strongest right granted: under OthersMay::nothing 0666 gives "write", 0604 "read"
  // and 0601 "run".
  const char* what = granted & (S_IWGRP | S_IWOTH) ? "write" : granted & (S_IRGRP | S_IROTH) ? "read" : "run";
  return std::string("others can ") + what + " it (mode " + mode_text + ")";
}

std::optional<std::string> not_private(const struct stat& st, PrivateFileRule rule) {
  return not_private(st, rule, AclGrants{}, ::geteuid(), group_is_private);
}

std::optional<std::string> not_private(int fd, const struct stat& st, PrivateFileRule rule) {
  const std::optional<OthersByAcl> acl = others_by_acl(fd, st, /*makes_files=*/false);
  // The ACL is read before the type is judged. If that read fails on something other than a
  // regular file, the type is still the reason given.
  if (!acl) return S_ISREG(st.st_mode) ? acl_unreadable() : "it is not a regular file";
  return not_private(st, rule, acl->access, ::geteuid(), group_is_private);
}

// The owner is judged first because the sticky bit does not bind a directory's owner, who can
// still rename or remove any entry. With sticky_is_enough a mode of 1777 passes, since others
// cannot replace entries they do not own.
std::optional<std::string> untrusted_directory(const struct stat& st, const OthersByAcl& acl, bool root_may_own,
                                               bool sticky_is_enough) {
  if (std::optional<std::string> reason =
          foreign_owner(st.st_uid, root_may_own ? FileOwner::operator_or_root : FileOwner::the_operator, ::geteuid()))
    return reason;
  // What is made there inherits the default ACL, sticky bit or not.
  if (sticky_is_enough && (st.st_mode & S_ISVTX))
    return acl.inherited.write ? std::optional<std::string>(k_inherited_write) : std::nullopt;
  std::optional<std::string> reason = writable_by_others(st, acl);
  if (reason && sticky_is_enough) *reason += " and has no sticky bit";
  return reason;
}

std::string owner_and_mode(uid_t owner, mode_t mode) {
  char mode_text[8];
  std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(mode & 07777));
  return "owner uid " + std::to_string(owner) + ", mode " + mode_text;
}

// The leading `::` picks the free function; without it the name would find this member, which
// takes no arguments.
std::string UntrustedDirectory::owner_and_mode() const { return ::owner_and_mode(owner, mode); }

// Follows the path as a lookup would, from the root down, judging each directory before going on
// in it and putting a link's target in its place. The last component is left to the caller, unless
// it is a link, which is followed in turn. The result is the first bad place met.
std::optional<UntrustedDirectory> untrusted_ancestor(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  constexpr int k_max_links = 40;  // Linux's own bound (MAXSYMLINKS)
  const fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  // Parts still to be looked up. For /a/l/x with `l` pointing to b/c, the queue holds b, c, x once
  // `l` has been read, and the lookup goes on from /a.
  std::deque<std::string> todo;
  for (const fs::path& part : absolute.relative_path()) todo.push_back(part.string());

  // Judged by the path, as lstat() found it: nothing on the way is opened.
  auto judged = [](const fs::path& dir, const struct stat& st) -> std::optional<UntrustedDirectory> {
    const std::optional<OthersByAcl> acl = others_by_acl(dir.c_str(), st, /*makes_files=*/false);
    std::optional<std::string> reason =
        acl ? untrusted_directory(st, *acl, /*root_may_own=*/true, /*sticky_is_enough=*/true) : acl_unreadable();
    if (!reason) return std::nullopt;
    return UntrustedDirectory{dir, st.st_uid, st.st_mode, std::move(*reason)};
  };
  fs::path current = "/";  // where the lookup stands, links resolved
  struct stat st {};
  if (::stat("/", &st) != 0) return std::nullopt;
  if (auto bad = judged(current, st)) return bad;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // `current` has no links left in it, so dropping its last part gives the real parent; at `/`
      // parent_path() stays `/`.
      current = current.parent_path();  // judged on the way down already
      continue;
    }
    const fs::path next = current / name;
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;  // not there (yet): nothing above it is left
    if (S_ISLNK(st.st_mode)) {
      // Without a bound, links that point at each other would refill the queue without end.
      if (++links > k_max_links)
        return UntrustedDirectory{next, st.st_uid, st.st_mode, "the path passes more than 40 links", true};
      // Judging where it leads says nothing of where it will lead.
      if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return UntrustedDirectory{next, st.st_uid, st.st_mode,
                                  "it is a link owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                                      std::to_string(::geteuid()) +
                                      " running the launcher or root: its owner can point it elsewhere at any time",
                                  true};
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      std::vector<std::string> parts;
      for (const fs::path& part : target.relative_path()) parts.push_back(part.string());
      todo.insert(todo.begin(), parts.begin(), parts.end());
      // A relative target continues from the directory that holds the link. An absolute one starts
      // over at `/`, which was judged before the loop.
      if (target.is_absolute()) current = "/";
      continue;
    }
    if (todo.empty() || !S_ISDIR(st.st_mode)) return std::nullopt;  // the caller's own, or no directory to go on in
    if (auto bad = judged(next, st)) return bad;
    current = next;
  }
  return std::nullopt;
}

// Opens the place first, so that mode and ACL come from the same object even if the name is given
// to another one meanwhile. With makes_files the default ACL of a directory counts too.
std::optional<UntrustedDirectory> untrusted_place(const std::filesystem::path& path, bool root_may_own,
                                                  bool sticky_is_enough, bool makes_files) {
  struct stat st {};
  std::optional<OthersByAcl> acl;
  // O_NONBLOCK: a FIFO put there must not hang the launcher.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    const bool examined = ::fstat(fd, &st) == 0;
    if (examined) acl = others_by_acl(fd, st, makes_files);
    // close() may change errno, which acl_unreadable() needs below to say why the ACL could not be
    // read.
    const int error = errno;
    ::close(fd);
    errno = error;
    if (!examined) return std::nullopt;
  } else {
    // A directory its owner may search but not list.
    std::error_code ec;
    // lstat() does not follow a final link, so the path is resolved first; otherwise the link
    // would be judged instead of the directory.
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec || ::lstat(real.c_str(), &st) != 0) return std::nullopt;
    acl = others_by_acl(real.c_str(), st, makes_files);
  }
  std::optional<std::string> reason =
      acl ? untrusted_directory(st, *acl, root_may_own, sticky_is_enough) : acl_unreadable();
  if (!reason) return std::nullopt;
  return UntrustedDirectory{path, st.st_uid, st.st_mode, std::move(*reason)};
}

std::optional<std::string> untrusted_file(const std::filesystem::path& path) {
  if (const std::optional<UntrustedDirectory> bad = untrusted_ancestor(path))
    return bad->path.string() + (bad->link ? ", a link on its way: " : ", a directory on its way: ") + bad->reason +
           " (" + bad->owner_and_mode() + ")";
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  // The sticky bit guards the entries of a directory, not the content of a file, so it does not
  // excuse write by others here.
  const std::optional<UntrustedDirectory> bad =
      untrusted_place(real, /*root_may_own=*/true, /*sticky_is_enough=*/false, /*makes_files=*/false);
  if (!bad) return std::nullopt;
  return real.string() + ": " + bad->reason + " (" + bad->owner_and_mode() + ")";
}

namespace {

// The walk of untrusted_in_tree(), one open directory at a time.
class TreeWalk {
 public:
  // Takes over `fd`: closedir() closes it, or the explicit close() when fdopendir() fails. It
  // judges the entries and not `path` itself, goes into each subdirectory through judged(), and
  // stops at the first objection. One descriptor stays open for each level of depth.
  std::optional<UntrustedDirectory> directory(int fd, const std::filesystem::path& path) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return unreadable(path);
    }
    struct Close {
      DIR* dir;
      ~Close() { ::closedir(dir); }
    } closing{dir};
    errno = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::filesystem::path at = path / name;
      struct stat st {};
      // Looked up relative to the open directory, so renaming a parent during the walk cannot lead
      // it elsewhere. A link is examined itself, not its target.
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile (Git packing its objects): nothing left to judge
        return unreadable(at);
      }
      if (auto bad = judged(::dirfd(dir), entry->d_name, at, st)) return bad;
      errno = 0;
    }
    if (errno != 0) return unreadable(path);
    return std::nullopt;
  }

 private:
  std::optional<UntrustedDirectory> judged(int parent, const char* name, const std::filesystem::path& at,
                                           const struct stat& st) {
    auto bad = [&](std::string reason) { return UntrustedDirectory{at, st.st_uid, st.st_mode, std::move(reason)}; };
    if (st.st_uid != m_me && st.st_uid != 0) return bad(*foreign_owner(st.st_uid, FileOwner::operator_or_root, m_me));
    if (S_ISLNK(st.st_mode)) return std::nullopt;  // its own mode means nothing, and it is not followed
    // A tree made under umask 022 has no group write: no ACL or account database to read.
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !group_private(st.st_gid, st.st_uid)))
      return bad(*writable_by_others(st, {}));
    const bool is_dir = S_ISDIR(st.st_mode);
    // Without group write a file needs no ACL read, as its mask grants no write either. A
    // directory is opened in any case, for its default ACL and to go on in.
    if (!is_dir && !(st.st_mode & S_IWGRP)) return std::nullopt;
    // Opened for its ACLs: the directory to go on in, or a file whose group bits may be an ACL's mask.
    Fd fd(::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0)));
    if (!fd) return errno == ENOENT ? std::nullopt : std::optional(unreadable(at));
    struct stat opened {};
    // The name may have been given to another file between fstatat() and openat(). Device and
    // inode must match, or `st` would describe something other than what is open.
    if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
      return unreadable(at);
    const std::optional<OthersByAcl> acl = others_by_acl(fd.get(), st, /*makes_files=*/true);
    if (!acl) return bad(acl_unreadable());
    if (acl->access.write || acl->inherited.write) return bad(*writable_by_others(st, *acl));
    // Hands on the very descriptor that was checked, so the directory read is the one judged.
    // After release() closing it is up to directory().
    if (is_dir) return directory(fd.release(), at);
    return std::nullopt;
  }

  // The account databases are read once for each group and owner.
  bool group_private(gid_t gid, uid_t owner) {
    const auto key = std::make_pair(gid, owner);
    auto it = m_private.find(key);
    if (it == m_private.end()) it = m_private.emplace(key, group_is_private(gid, owner)).first;
    return it->second;
  }

  // Call it right after the failed call, while errno still holds the cause. The zeros for owner
  // and mode were not read from the place, so they say nothing about it.
  static UntrustedDirectory unreadable(const std::filesystem::path& at) {
    return UntrustedDirectory{at, 0, 0, std::string("it cannot be examined: ") + std::strerror(errno)};
  }

  const uid_t m_me = ::geteuid();
  std::map<std::pair<gid_t, uid_t>, bool> m_private;
};

}  // namespace

// `top` itself is not judged, only what lies below it, so a caller that cares about it must check
// it separately. It may be a link to a directory, as it is opened without O_NOFOLLOW.
std::optional<UntrustedDirectory> untrusted_in_tree(const std::filesystem::path& top) {
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return UntrustedDirectory{top, 0, 0, std::string("it cannot be examined: ") + std::strerror(errno)};
  return TreeWalk().directory(fd, top);
}
