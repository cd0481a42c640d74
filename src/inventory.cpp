/*
 * Turns inventory text into a list of hosts and warnings, trying YAML first and INI second. Both
 * entry points end in read_inventory, which passes one Inventory through the readers, reconciles
 * it and asks it for its hosts. ReadError and InventoryFatal become warnings here, so the caller
 * gets a listing either way.
 */
#include "inventory.hpp"

#include "inventory_error.hpp"
#include "inventory_ini.hpp"
#include "inventory_model.hpp"
#include "inventory_yaml.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

std::string describe_failure(const std::string& yaml_error, const std::string& ini_error, bool tried_yaml) {
  std::string why = "could not be read as an inventory: ";
  if (tried_yaml) why += "as YAML, " + yaml_error + "; ";
  why += "as INI, " + ini_error;
  return why;
}

InventoryListing read_inventory(std::string_view text, std::string_view source, bool try_yaml) {
  InventoryListing listing;
  Inventory inventory;
  bool parsed = false;
  std::string yaml_error;
  std::string ini_error;
  if (try_yaml) {
    try {
      read_yaml(text, inventory, listing.warnings, source);
      parsed = true;
    } catch (const ReadError& e) {
      yaml_error = e.what();
    }
  }
  // INI runs when YAML was refused or not tried. The Inventory is not reset in between, so it goes
  // on with whatever read_yaml left there.
  if (!parsed) {
    try {
      read_ini(text, inventory);
      parsed = true;
    } catch (const ReadError& e) {
      ini_error = e.what();
    }
  }
  // Only a completed read is reconciled. A fatal result returns before hosts are collected,
  // leaving just warnings.
  if (parsed) {
    try {
      inventory.reconcile(listing.warnings, source);
    } catch (const InventoryFatal& e) {
      listing.warnings.push_back(std::string(source) + ": " + e.what() + "; no hosts listed");
      return listing;
    }
  }
  // Also reached when both readers failed: hosts gathered up to the error are still listed, and
  // the warning counts them.
  listing.hosts = inventory.hosts_of_all();
  if (!parsed) {
    std::string line = std::string(source) + " " + describe_failure(yaml_error, ini_error, try_yaml);
    if (!listing.hosts.empty())
      line += " (listing the " + std::to_string(listing.hosts.size()) +
              (listing.hosts.size() == 1 ? " host" : " hosts") + " read before the error)";
    listing.warnings.push_back(line);
  }
  return listing;
}

}  // namespace

InventoryListing list_inventory_hosts(std::string_view text) { return read_inventory(text, "inventory", true); }

InventoryListing read_inventory_file(const std::filesystem::path& file) {
  std::error_code ec;
  const std::string source = file.string();
  auto cannot_read = [&source](const std::string& why) {
    InventoryListing listing;
    listing.warnings.push_back("cannot read inventory " + source + ": " + why);
    return listing;
  };
  // With `ec` a missing file yields false instead of throwing, and the open below reports it.
  if (std::filesystem::is_directory(file, ec)) return cannot_read("it is a directory");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Saved at once, since building strings could change errno.
    const int error = errno;
    return cannot_read(std::strerror(error));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return cannot_read("read error");
  const std::string ext = file.extension().string();
  // `hosts` and `hosts.yml` try YAML first; `hosts.ini` goes straight to INI. The match is
  // case-sensitive, so `.YML` does too.
  const bool try_yaml = ext.empty() || ext == ".yml" || ext == ".yaml" || ext == ".json";
  return read_inventory(text, source, try_yaml);
}
