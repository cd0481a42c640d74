#pragma once
// What the unit tests share: a scratch directory, guards that put the
// environment and the working directory back, the settings by name, and a
// stand-in for ansible-playbook. Each guard restores on every path, a failed assertion
// included, so one test cannot change what the next one sees.

#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_record.hpp"
#include "settings.hpp"

namespace test_support {

// A fresh directory under the system's temporary directory, named by its
// real path (so it compares equal to what `pwd -P` or realpath gives), and
// removed with everything in it when it goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "launcher-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary directory: " + std::string(std::strerror(errno)));
    m_path = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;  // the test may have removed it already
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return m_path / relative; }

  // Writes `text` byte for byte to `relative`, making its parents. The mode is
  // set whatever the umask, since several readers judge a file by it.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text,
                              std::filesystem::perms perms = std::filesystem::perms(0644)) const {
    const std::filesystem::path file = m_path / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    std::filesystem::permissions(file, perms);
    return file;
  }

 private:
  std::filesystem::path m_path;
};

// Sets or unsets environment variables until it goes, then gives each back
// the value it had, or unsets it again. Move-only; a moved-from guard
// restores nothing.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name`, or with nullopt unsets it.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  // Unsets every one of `names`.
  static ScopedEnv without(const std::vector<std::string>& names) {
    ScopedEnv env;
    for (const std::string& name : names) env.set(name, std::nullopt);
    return env;
  }
  ScopedEnv(ScopedEnv&& other) noexcept : m_saved(std::exchange(other.m_saved, {})) {}
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  ~ScopedEnv() {
    // Backwards, so a name changed twice ends with its first saved value.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) apply(it->first, it->second);
  }

  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    if (rc != 0) throw std::runtime_error("cannot change " + name + " in the environment");
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Works in `dir` until it goes, then back in the directory it started in.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ignored;  // no throwing from a destructor; the next test's paths would show it
    std::filesystem::current_path(m_old, ignored);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path m_old;
};

// The settings that come from the environment variables of the same names.
inline constexpr const char* k_setting_names[] = {
    "VAULT_ADDR",          "VAULT_TOKEN",          "GITLAB_URL",          "GITLAB_BRANCH", "VAULT_GITLAB_SECRET",
    "VAULT_GITLAB_FIELD",  "VAULT_ANSIBLE_SECRET", "VAULT_ANSIBLE_FIELD", "CLONE_DIR"};

// The setting named after `variable`, CLONE_DIR as text; nullopt for a CA
// setting left unset.
inline std::optional<std::string> setting_of(const Settings& s, std::string_view variable) {
  const std::pair<const char*, std::optional<std::string>> k_fields[] = {
      {"VAULT_ADDR", s.VAULT_ADDR},
      {"VAULT_TOKEN", s.VAULT_TOKEN},
      {"GITLAB_URL", s.GITLAB_URL},
      {"GITLAB_BRANCH", s.GITLAB_BRANCH},
      {"VAULT_GITLAB_SECRET", s.VAULT_GITLAB_SECRET},
      {"VAULT_GITLAB_FIELD", s.VAULT_GITLAB_FIELD},
      {"VAULT_ANSIBLE_SECRET", s.VAULT_ANSIBLE_SECRET},
      {"VAULT_ANSIBLE_FIELD", s.VAULT_ANSIBLE_FIELD},
      {"CLONE_DIR", s.CLONE_DIR.string()},
      {"VAULT_CACERT", s.VAULT_CACERT},
      {"VAULT_CAPATH", s.VAULT_CAPATH},
  };
  for (const auto& [name, value] : k_fields)
    if (variable == name) return value;
  throw std::invalid_argument("no setting " + std::string(variable));
}

// One entry of a POSIX ACL as the kernel keeps it (acl.hpp).
struct AclEntry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};
inline constexpr std::uint32_t k_acl_no_id = 0xffffffff;  // ACL_UNDEFINED_ID

// The bytes the kernel keeps for `entries`, as setfacl leaves them.
inline std::string acl_xattr(const std::vector<AclEntry>& entries, std::uint32_t version = 2) {
  std::string out;
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// What `setfacl -m u:UID:rwx` (`tag` 0x02) or `g:GID:rwx` (0x08) leaves in
// the ACL `name` of `path`: the owner rwx, its group r-x, the named entry,
// a mask of rwx, others r-x. False, with errno set, when the file system
// keeps no ACLs.
inline bool set_acl(const std::filesystem::path& path, const char* name, std::uint16_t tag, std::uint32_t id) {
  std::vector<AclEntry> entries{{0x01, 7, k_acl_no_id}};
  if (tag == 0x02) entries.push_back({tag, 7, id});
  entries.push_back({0x04, 5, k_acl_no_id});
  if (tag == 0x08) entries.push_back({tag, 7, id});
  entries.push_back({0x10, 7, k_acl_no_id});
  entries.push_back({0x20, 5, k_acl_no_id});
  const std::string bytes = acl_xattr(entries);
  return ::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0;
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes an executable `ansible-playbook` into `dir` that records how it was
// started into the directory named by $FAKE_OUT: `args` (one argument a
// line, argv[0] left out), `pwd`, `playbook_exists` ("yes" when its third
// argument is a file), `password` and `mode` (the --vault-password-file's
// bytes and octal mode) and, last, `pid`, which appears whole. $FAKE_MODE
// says how it ends: a number is its exit status, `term` kills itself with
// SIGTERM, `ignore-int` ignores SIGINT and sleeps, `trap-term` exits 7 on
// SIGTERM or SIGHUP and otherwise waits.
inline std::filesystem::path write_fake_ansible_playbook(const std::filesystem::path& dir) {
  constexpr std::string_view k_script = R"(#!/bin/sh
out="$FAKE_OUT"
printf '%s\n' "$@" > "$out/args"
pwd > "$out/pwd"
[ -f "$3" ] && echo yes > "$out/playbook_exists"
while [ $# -gt 0 ]; do
  if [ "$1" = --vault-password-file ]; then cat "$2" > "$out/password"; stat -L -c %a "$2" > "$out/mode"; fi
  shift
done
echo $$ > "$out/pid.part" && mv "$out/pid.part" "$out/pid"  # whole when it appears
case "$FAKE_MODE" in
  term) kill -TERM $$ ;;
  ignore-int) trap '' INT; exec sleep 30 ;;
  trap-term) trap 'exit 7' TERM HUP; while :; do sleep 0.02; done ;;
  *) exit "$FAKE_MODE" ;;
esac
)";
  const std::filesystem::path program = dir / "ansible-playbook";
  std::filesystem::create_directories(dir);
  std::ofstream(program, std::ios::binary) << k_script;
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// A recorded run with the awkward values a record must keep: quotes, a
// Latin-1 byte, a line break, -e values that logs must hide.
inline RunRecord sample_run() {
  RunRecord r;
  r.run = "0123456789abcdef0123456789abcdef";
  r.start = "2027-01-01T22:50:03Z";
  r.user = "ops";
  r.host = "bastion";
  r.clone_dir = "/srv/play\"books";
  r.gitlab_url = "https://git.example/infra/playbooks.git";
  r.branch = "main";
  r.commit = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  r.local_changes = true;
  r.inventory = "hosts_roles.yml";
  r.roles = {"web", "d,b"};
  r.limit = {"web01.infra.lan", "caf\xe9\n"};  // a Latin-1 host name, a line break
  r.extra = {"-e", "db_password=hunter2", "--check", "--extra-vars=token=abc"};
  return r;
}

// The message of the `Error` that `call` throws, or a line saying what it did instead.
template <typename Error, typename Call>
std::string error_of(Call call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

}  // namespace test_support
