#pragma once
// The host listing before the host-limit dialog: the working copy's roles
// inventory read by the launcher's own reader, or by Ansible where only
// Ansible can read it.

#include <filesystem>
#include <string>
#include <string_view>

#include "inventory/inventory.hpp"

// How an inventory file must be listed.
enum class ListingSource {
  reader,   // this program's YAML/INI reader
  ansible,  // `ansible-inventory --list`: a directory or an executable script
};

// Decides by what is at `file` (links followed). A plugin configuration is
// a file for the reader, which tells it apart as it reads it.
ListingSource listing_source_of(const std::filesystem::path& file);

// The hosts of `file`, a path inside the working copy `clone_dir`:
// - a file that leads outside the real path of `clone_dir` (or, for a
//   directory inventory, holds an entry that does) is not read: no hosts and
//   one warning;
// - ListingSource::ansible, or a file the reader finds to be a plugin
//   configuration: runs `ansible_inventory` (the program found at start-up)
//   in `clone_dir` (standard
//   error not shown, no Vault token in its environment); a failure, or no
//   host at all, gives one warning;
// - otherwise read_inventory_file().
InventoryListing list_inventory_of_working_copy(const std::filesystem::path& clone_dir,
                                                const std::filesystem::path& file,
                                                const std::string& ansible_inventory);
