#include "acl.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

constexpr std::uint32_t k_version = 2;
constexpr std::size_t k_header_bytes = 4, k_entry_bytes = 8;
constexpr std::uint16_t k_user = 0x02, k_group = 0x08, k_mask = 0x10;
constexpr std::uint16_t k_write = 0x02, k_all = 0x07;

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<AclGrants> acl_grants(std::string_view xattr, uid_t owner) {
  if (xattr.size() < k_header_bytes || (xattr.size() - k_header_bytes) % k_entry_bytes != 0 ||
      little_endian(xattr, 0, 4) != k_version)
    return std::nullopt;
  std::uint16_t mask = k_all, named = 0;  // the union of what the named entries grant others
  for (std::size_t at = k_header_bytes; at < xattr.size(); at += k_entry_bytes) {
    const auto tag = static_cast<std::uint16_t>(little_endian(xattr, at, 2));
    const auto perm = static_cast<std::uint16_t>(little_endian(xattr, at + 2, 2) & k_all);
    const std::uint32_t id = little_endian(xattr, at + 4, 4);
    if (tag == k_mask) mask = perm;
    else if ((tag == k_user && id != owner) || tag == k_group) named |= perm;
  }
  named &= mask;
  return AclGrants{.write = (named & k_write) != 0, .access = named != 0};
}

namespace {

// The grants of the ACL that `read(buffer, size)` returns as getxattr does.
template <typename Read>
std::optional<AclGrants> grants_read_by(Read read, uid_t owner) {
  std::vector<char> buffer(k_header_bytes + 32 * k_entry_bytes);
  for (;;) {
    const ssize_t got = read(buffer.data(), buffer.size());
    if (got >= 0) {
      std::optional<AclGrants> grants = acl_grants(std::string_view(buffer.data(), static_cast<std::size_t>(got)), owner);
      if (!grants) errno = EINVAL;
      return grants;
    }
    if (errno == ENODATA || errno == EOPNOTSUPP) return AclGrants{};
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 4);
  }
}

}  // namespace

std::optional<AclGrants> acl_grants_of(int fd, const char* name, uid_t owner) {
  return grants_read_by([&](char* data, std::size_t size) { return ::fgetxattr(fd, name, data, size); }, owner);
}

std::optional<AclGrants> acl_grants_at(const char* path, const char* name, uid_t owner) {
  return grants_read_by([&](char* data, std::size_t size) { return ::lgetxattr(path, name, data, size); }, owner);
}
