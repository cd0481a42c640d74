#include "file_trust.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

bool group_is_private(gid_t gid, uid_t owner) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* group = nullptr;
  while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &group) == ERANGE && buffer.size() < (1u << 22))
    buffer.resize(buffer.size() * 2);
  if (group == nullptr) return false;

  bool owner_is_member = false;
  // Accounts whose primary group it is.
  ::setpwent();
  bool other_primary = false;
  while (const struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid != gid) continue;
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
  for (char** member = group->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (owner_pw == nullptr || std::strcmp(*member, owner_pw->pw_name) != 0) return false;
    owner_is_member = true;
  }
  return owner_is_member;
}

namespace {

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* group = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &group) == 0 && group != nullptr)
    return std::string("'") + group->gr_name + "'";
  return "gid " + std::to_string(gid);
}

}  // namespace

std::optional<std::string> writable_by_others(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return "it is writable by others";
  if ((st.st_mode & S_IWGRP) && !group_is_private(st.st_gid, st.st_uid))
    return "it is writable by its group " + group_name(st.st_gid) + ", which has other members";
  return std::nullopt;
}

std::optional<std::string> untrusted_directory(const struct stat& st, bool root_may_own, bool sticky_is_enough) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && !(root_may_own && st.st_uid == 0))
    return "it is owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(me) + " running the launcher";
  if (sticky_is_enough && (st.st_mode & S_ISVTX)) return std::nullopt;
  std::optional<std::string> reason = writable_by_others(st);
  if (reason && sticky_is_enough) *reason += " and has no sticky bit";
  return reason;
}
