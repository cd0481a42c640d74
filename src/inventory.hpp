#pragma once
// Lists the hosts of an Ansible inventory file in the order
// `ansible -i FILE all --list-hosts` prints them: YAML inventories first,
// and, when the YAML reader refuses the file, Ansible's INI format.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct InventoryListing {
  std::vector<std::string> hosts;     // each host once, in Ansible's order
  std::vector<std::string> warnings;  // one line each; hosts read before an error are kept
};

InventoryListing list_inventory_hosts(std::string_view text);
// A missing or unreadable file gives no hosts and a warning.
InventoryListing read_inventory_file(const std::filesystem::path& file);
