#include "choices.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>

#include "console.hpp"
#include "dialog_screen.hpp"
#include "inventory/inventory.hpp"
#include "settings.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* k_custom = "custom";

// The site's limit table: all hosts, five hosts by their fully qualified
// names, five host groups named after distribution releases, custom hosts.
const std::vector<DialogEntry>& limit_table() {
  static const std::vector<DialogEntry> k_table = {
      {"all", "All hosts"},
      {"web01.infra.lan", "web01"},
      {"web02.infra.lan", "web02"},
      {"db01.infra.lan", "db01"},
      {"backup01.infra.lan", "backup01"},
      {"monitor01.infra.lan", "monitor01"},
      {"ubuntu2204", "Ubuntu 22.04"},
      {"ubuntu2404", "Ubuntu 24.04"},
      {"debian11", "Debian 11"},
      {"debian12", "Debian 12"},
      {"rocky9", "Rocky 9"},
      {k_custom, "Custom hosts (comma-separated)"},
  };
  return k_table;
}

std::string reason(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::vector<std::string> list_role_names(const fs::path& roles_dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(roles_dir, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) throw Failure("cannot read the roles directory " + roles_dir.string() + ": " + reason(ec));
  if (st.type() != fs::file_type::directory)
    throw Failure("the roles directory " + roles_dir.string() + " is not a directory");

  std::vector<std::string> names;
  fs::directory_iterator it(roles_dir, ec);
  if (ec) throw Failure("cannot list the roles directory " + roles_dir.string() + ": " + reason(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // is_directory follows symlinks; a dangling one is not a role.
    if (it->is_directory(entry_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) throw Failure("cannot list the roles directory " + roles_dir.string() + ": " + reason(ec));
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  return names;
}

std::string read_custom_hosts(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) throw Failure("end of input at the custom hosts prompt");
  return line;
}

std::vector<std::string> limit_with_custom_hosts(const std::vector<std::string>& ticked,
                                                 const std::string& typed) {
  std::vector<std::string> limit;
  for (const std::string& value : ticked)
    if (value != k_custom) limit.push_back(value);
  limit.push_back(typed);
  return limit;
}

std::string select_inventory() {
  DialogContent content;
  content.mode = DialogMode::Single;
  content.title = std::string("Inventory Selection - Version ") + VERSION;
  content.text = "Select inventory file:";
  content.entries = {{"hosts_init.yml", "hosts_init.yml"}, {"hosts_roles.yml", "hosts_roles.yml"}};
  const std::optional<std::vector<std::string>> chosen = run_dialog(content);
  if (!chosen || chosen->empty()) throw QuietExit(0);
  return chosen->front();
}

std::vector<std::string> select_roles() {
  const std::vector<std::string> names = list_role_names(settings().CLONE_DIR / "roles");
  if (names.empty()) return {};
  DialogContent content;
  content.mode = DialogMode::Multi;
  content.title = "Role Selection";
  content.text = "Select roles to execute (for info/log only):";
  content.entries.reserve(names.size());
  for (const std::string& name : names) content.entries.push_back({name, name});
  std::optional<std::vector<std::string>> chosen = run_dialog(content);
  if (!chosen) return {};
  return std::move(*chosen);
}

std::vector<std::string> select_limit() {
  const InventoryListing listing = read_inventory_file(settings().CLONE_DIR / "hosts_roles.yml");
  std::cout.flush();
  for (const std::string& warning : listing.warnings) std::cerr << "playbook-launcher: " << warning << '\n';
  if (!listing.hosts.empty()) {
    // One write for the whole listing: inventories can hold many thousand hosts.
    std::string block;
    for (std::size_t i = 0; i < listing.hosts.size(); ++i) {
      if (i > 0) block += '\n';
      block += listing.hosts[i];
    }
    print_line(block);
  }

  DialogContent content;
  content.mode = DialogMode::Multi;
  content.title = "Inventory Limit";
  content.text = "Select host limit:";
  content.entries = limit_table();
  const std::optional<std::vector<std::string>> chosen = run_dialog(content);
  if (!chosen || chosen->empty()) throw QuietExit(0);
  if (std::find(chosen->begin(), chosen->end(), k_custom) == chosen->end()) return *chosen;

  // On the terminal, like the dialogs: standard output may be a log file.
  show_on_terminal("Enter custom hosts (comma-separated): ");
  return limit_with_custom_hosts(*chosen, read_custom_hosts(std::cin));
}
