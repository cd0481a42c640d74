/*
 * Works out which ansible.cfg a run of ansible-playbook would read and what single settings come
 * to, without running Ansible. AnsibleSettings picks the file and reads its text once, in the
 * constructor; get() then asks the environment first and scans the kept text on each call, and
 * path() resolves what get() returns. A value travels with its base directory, because a relative
 * path from the environment starts at the working directory and one from the file at the file's
 * own directory. Variables are read through the EnvLookup handed in, not from the process.
 */
#include "ansible_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "fd.hpp"
#include "file_io.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_config_limit = 4 << 20;  // an ansible.cfg is a few kilobytes

// Any kind of entry passes, not just regular files: it has to exist and be readable. access()
// judges by the real user id.
bool readable_file_or_entry(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && ::access(path.c_str(), R_OK) == 0;
}

// Works on single lines, so a newline is not in the set; the '\r' is, which drops the end of a
// CRLF line. The result is a view into the argument's text.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\f\v") - first + 1);
}

// The text before an inline comment: a ';' at the start or after a blank.
std::string_view without_inline_comment(std::string_view text) {
  // "out.log ; note" gives "out.log " with its blank, so callers trim afterwards; "a;b" stays
  // whole.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == ';' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) return text.substr(0, i);
  return text;
}

// HOME counts as soon as it is set, then the password entry of the real user. With neither, "~"
// comes back and ansible_path() goes on to treat it as a relative name.
std::string home_directory(const EnvLookup& environment) {
  if (const std::optional<std::string> home = environment("HOME")) return *home;
  if (const struct passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "~";
}

// Python's os.path.expandvars: $NAME and ${NAME}, a name of letters,
// digits and underscores; unknown names stay as they are.
std::string expanded_variables(std::string_view text, const EnvLookup& environment) {
  std::string out;
  const auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    // For "${SITE}/x" at i = 0, start ends up at 2, end at 6 and after at 7, so the name is "SITE"
    // and copying goes on at "/x".
    std::size_t start = i + 1, end = start;
    bool braced = start < text.size() && text[start] == '{';
    if (braced) {
      end = text.find('}', start + 1);
      // Without a closing brace the rest is copied unchanged and the scan ends.
      if (end == std::string_view::npos) {
        out += text.substr(i);
        break;
      }
      ++start;
    } else {
      while (end < text.size() && name_char(text[end])) ++end;
    }
    const std::string name(text.substr(start, end - start));
    const std::size_t after = braced ? end + 1 : end;
    // "$" before a character no name can hold, or "${}", gives an empty name, which is copied and
    // not looked up.
    const std::optional<std::string> value = name.empty() ? std::nullopt : environment(name);
    if (value) out += *value;
    else out += text.substr(i, after - i);
    // Steps over the source text only, so a "$" inside an inserted value is not expanded again.
    i = after;
  }
  return out;
}

}  // namespace

fs::path ansible_path(std::string_view value, const fs::path& base, const fs::path& working_dir,
                      const EnvLookup& environment) {
  std::string text(value);
  for (std::size_t at; (at = text.find("{{CWD}}")) != std::string::npos;)
    text.replace(at, 7, working_dir.string());
  text = expanded_variables(text, environment);
  // Comes after the variables, so a value that expands to "~/logs" gets its home directory too.
  // Only the "~" is cut off, the slash stays; "~name" is left alone.
  if (text == "~" || text.starts_with("~/")) text = home_directory(environment) + text.substr(1);
  fs::path path(text);
  if (path.is_relative()) path = base / path;
  return path.lexically_normal();
}

std::optional<fs::path> ansible_config_file(const EnvLookup& environment, const fs::path& working_dir,
                                            const fs::path& system_file) {
  std::vector<fs::path> candidates;
  if (const std::optional<std::string> named = environment("ANSIBLE_CONFIG")) {
    fs::path path = ansible_path(*named, working_dir, working_dir, environment);
    std::error_code ec;
    if (fs::is_directory(path, ec)) path /= "ansible.cfg";
    // Only a candidate: where it cannot be read, the search goes on with the files below.
    candidates.push_back(path);
  }
  // Ansible passes over the working directory's file where others could have put it.
  if (struct stat st {}; ::stat(working_dir.c_str(), &st) == 0 && !(st.st_mode & S_IWOTH))
    candidates.push_back(working_dir / "ansible.cfg");
  candidates.push_back(ansible_path("~/.ansible.cfg", working_dir, working_dir, environment));
  candidates.push_back(system_file);
  for (const fs::path& candidate : candidates)
    if (readable_file_or_entry(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> ansible_cfg_default(std::string_view text, std::string_view key) {
  const std::string wanted = ascii_lower(key);
  std::optional<std::string> found;
  std::string section;
  bool in_value = false;  // the last option line was the wanted key's
  std::size_t at = 0;
  // A last line without a newline ends at size(), which sets at to size() + 1 and stops the loop.
  // After a final newline one empty line is still seen and skipped.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::string_view content = trimmed(line);
    // Skipped before in_value is touched, so a blank or comment line does not end a value that
    // continues below it.
    if (content.empty() || content.front() == '#' || content.front() == ';') continue;
    const bool indented = line.front() == ' ' || line.front() == '\t';
    // in_value is set only together with found, so the dereference holds. "/a" followed by an
    // indented "b" becomes "/a\nb".
    if (indented && in_value) {
      *found += "\n" + std::string(trimmed(without_inline_comment(content)));
      continue;
    }
    in_value = false;
    if (content.front() == '[') {
      const std::size_t close = content.find(']');
      // A header without its "]" leaves the section name empty, and the options under it are
      // passed over.
      section = close == std::string_view::npos ? std::string() : std::string(content.substr(1, close - 1));
      continue;
    }
    if (section != "defaults" && section != "DEFAULT") continue;
    const std::size_t separator = content.find_first_of("=:");
    const std::string name = ascii_lower(trimmed(content.substr(0, separator)));
    if (name != wanted) continue;
    // A key without a separator is set to empty text, which differs from unset. A later line for
    // the same key replaces the earlier value.
    found = separator == std::string_view::npos
                ? std::string()
                : std::string(trimmed(without_inline_comment(content.substr(separator + 1))));
    in_value = true;
  }
  return found;
}

AnsibleSettings::AnsibleSettings(EnvLookup environment, fs::path working_dir)
    : m_environment(std::move(environment)), m_working_dir(std::move(working_dir)) {
  // Reads the members, since the parameters have been moved from by now.
  m_file = ansible_config_file(m_environment, m_working_dir);
  if (!m_file) return;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the search for the file lets through.
  // An incomplete read clears the text, so a partial file is not parsed; m_file stays set and no
  // other candidate is tried.
  const Fd fd(::open(m_file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd || read_all(fd.get(), m_text, k_config_limit) != ReadAll::done) m_text.clear();  // read as empty
}

std::optional<SiteSetting> AnsibleSettings::get(const char* env_name, std::string_view ini_key) const {
  // A variable that is set but empty still wins over the file.
  if (std::optional<std::string> value = m_environment(env_name))
    return SiteSetting{std::move(*value), m_working_dir, std::nullopt};
  if (!m_file) return std::nullopt;
  if (std::optional<std::string> value = ansible_cfg_default(m_text, ini_key))
    return SiteSetting{std::move(*value), m_file->parent_path(), m_file};
  return std::nullopt;
}

std::optional<fs::path> AnsibleSettings::path(const char* env_name, std::string_view ini_key) const {
  const std::optional<SiteSetting> setting = get(env_name, ini_key);
  if (!setting) return std::nullopt;
  return ansible_path(setting->value, setting->base, m_working_dir, m_environment);
}
