#include "inventory.hpp"

#include "host_pattern.hpp"
#include "inventory_json.hpp"
#include "ini_reader.hpp"
#include "model.hpp"
#include "read_error.hpp"
#include "yaml_reader.hpp"
#include "yaml_tree.hpp"

#include "file_io.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

constexpr std::string_view k_vault_header = "$ANSIBLE_VAULT";

// A file up to this size is read whole, once, for both readers. A larger one
// is streamed into the YAML parser, so it is never held whole beside its tree
// (100,000 hosts: 24 MB instead of 35), and read again only if YAML refuses it.
constexpr std::size_t k_read_whole_bytes = std::size_t{4} << 20;

std::string describe_failure(const std::string& yaml_error, const std::string& ini_error, bool tried_yaml) {
  std::string why = "could not be read as an inventory: ";
  if (tried_yaml) why += "as YAML, " + yaml_error + "; ";
  why += "as INI, " + ini_error;
  return why;
}

std::string vault_error() { return "the file is vault-encrypted"; }

class Reading {
 public:
  // `plugin_names`: a name Ansible's auto plugin would read as a plugin configuration.
  Reading(std::string_view source, bool try_yaml, bool plugin_names = false)
      : m_source(source), m_try_yaml(try_yaml), m_plugin_names(plugin_names) {}
  bool tries_yaml() const { return m_try_yaml; }

  // `yaml` feeds the YAML reader, `ini_text` gives the INI reader its text
  // (nothing when the file cannot be read again).
  template <class IniText>
  InventoryListing read(const YamlInput& yaml, bool encrypted, IniText ini_text) {
    InventoryListing listing;
    Inventory inventory;
    ExpansionBudget budget;
    bool parsed = false;
    std::string yaml_error;
    std::string ini_error;
    try {
      if (m_try_yaml) {
        try {
          if (encrypted) throw ReadError(vault_error());
          read_yaml(yaml, inventory, listing.warnings, m_source, budget);
          parsed = true;
        } catch (const PluginConfiguration& e) {
          if (m_plugin_names) {
            InventoryListing plugin;
            plugin.plugin_configuration = true;
            return plugin;
          }
          yaml_error = e.what();
        } catch (const ReadError& e) {
          yaml_error = e.what();
        }
      }
      if (!parsed) {
        try {
          if (encrypted) throw ReadError(vault_error());
          std::string why;
          const std::optional<std::string_view> text = ini_text(why);
          if (!text) return cannot_read(why);
          read_ini(*text, inventory, budget);
          parsed = true;
        } catch (const ReadError& e) {
          ini_error = e.what();
        }
      }
    } catch (const TooLarge& e) {
      return cannot_read(e.what());
    }
    if (parsed) {
      try {
        inventory.reconcile(listing.warnings, m_source);
      } catch (const InventoryFatal& e) {
        listing.warnings.push_back(std::string(m_source) + ": " + e.what() + "; no hosts listed");
        return listing;
      }
    }
    listing.hosts = inventory.hosts_of_all();
    if (parsed) listing.inventory = std::make_shared<const Inventory>(std::move(inventory));
    if (!parsed) {
      listing.refused = true;
      std::string line = std::string(m_source) + " " + describe_failure(yaml_error, ini_error, m_try_yaml);
      if (!listing.hosts.empty())
        line += " (listing the " + std::to_string(listing.hosts.size()) +
                (listing.hosts.size() == 1 ? " host" : " hosts") + " read before the error)";
      listing.warnings.push_back(line);
    }
    return listing;
  }

  InventoryListing cannot_read(const std::string& why) const {
    InventoryListing listing;
    listing.warnings.push_back("cannot read inventory " + std::string(m_source) + ": " + why);
    return listing;
  }

 private:
  std::string_view m_source;
  bool m_try_yaml;
  bool m_plugin_names;
};

InventoryListing read_text(Reading& reading, std::string_view text) {
  YamlInput input;
  input.text = text;
  const std::optional<std::string> from_json =
      reading.tries_yaml() ? json_as_yaml(text, input.escaped_bytes) : std::nullopt;
  if (from_json) input.text = *from_json;
  return reading.read(input, text.substr(0, k_vault_header.size()) == k_vault_header,
                      [text](std::string&) -> std::optional<std::string_view> { return text; });
}

constexpr const char* k_too_large = "the file is larger than the reader takes";

// The whole file from its start into `text`: nullopt, or errno's reason. A
// file grown past the bound since it was examined throws TooLarge, as one
// that large from the start is refused.
std::optional<std::string> read_whole(int fd, std::string& text) {
  const ReadAll read = read_all(fd, text, k_max_inventory_file_bytes);
  if (read == ReadAll::failed) return std::strerror(errno);
  if (read == ReadAll::too_large) throw TooLarge(k_too_large);
  return std::nullopt;
}

// The file descriptor of the file being read, closed on every way out.
struct OpenFile {
  const int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

InventoryListing list_inventory_hosts(std::string_view text) {
  Reading reading("inventory", true);
  if (text.size() > k_max_inventory_file_bytes) return reading.cannot_read(k_too_large);
  return read_text(reading, text);
}

InventoryListing read_inventory_file(const std::filesystem::path& file) {
  const std::string source = file.string();
  const std::string ext = file.extension().string();
  const bool plugin_names = ext == ".yml" || ext == ".yaml";
  const bool try_yaml = plugin_names || ext.empty() || ext == ".json";
  Reading reading(source, try_yaml, plugin_names);
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const OpenFile file_fd{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  const int fd = file_fd.fd;
  if (fd < 0) return reading.cannot_read(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return reading.cannot_read(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return reading.cannot_read("it is a directory");
  if (!S_ISREG(st.st_mode)) return reading.cannot_read("it is not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > k_max_inventory_file_bytes)
    return reading.cannot_read(k_too_large);
  // A regular file never blocks; reads need no O_NONBLOCK from here on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string text;
  // JSON, which Ansible's loader tries first, needs the whole text: a large
  // file that may be JSON is read whole too.
  if (static_cast<unsigned long long>(st.st_size) <= k_read_whole_bytes || (try_yaml && may_be_json(fd))) {
    try {
      if (const std::optional<std::string> why = read_whole(fd, text)) return reading.cannot_read(*why);
    } catch (const TooLarge& e) {
      return reading.cannot_read(e.what());
    }
    return read_text(reading, text);
  }
  char head[k_vault_header.size()];
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 0) return reading.cannot_read(std::strerror(errno));
  const bool encrypted = std::string_view(head, static_cast<std::size_t>(got)) == k_vault_header;

  YamlInput input;
  input.fd = fd;
  input.limit = k_max_inventory_file_bytes;
  return reading.read(input, encrypted, [&](std::string& why) -> std::optional<std::string_view> {
    if (std::optional<std::string> failed = read_whole(fd, text)) {
      why = std::move(*failed);
      return std::nullopt;
    }
    return std::string_view(text);
  });
}
