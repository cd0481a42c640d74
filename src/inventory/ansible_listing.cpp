/*
 * Builds a listing from the JSON that ansible-inventory prints, by loading its groups into an
 * Inventory and asking that for the host order. Hosts are added in a first pass and child groups
 * linked in a second. Unusable JSON or a ReadError gives one warning and no hosts.
 */
#include <nlohmann/json.hpp>

#include "inventory.hpp"
#include "model.hpp"
#include "read_error.hpp"

InventoryListing no_hosts(std::string warning) {
  InventoryListing listing;
  listing.warnings.push_back(std::move(warning));
  return listing;
}

InventoryListing hosts_from_ansible_listing(std::string_view json, std::string_view source) {
  const std::string where(source);
  // Without exceptions, malformed text gives a discarded value, which is no object either, so one
  // check covers both.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return no_hosts("ansible-inventory gave no readable listing of " + where + "; no hosts listed");
  Inventory inventory;
  try {
    for (const auto& [name, group] : doc.items()) {
      if (name == "_meta" || !group.is_object()) continue;
      const Inventory::Id id = inventory.add_group(name);
      if (const auto hosts = group.find("hosts"); hosts != group.end() && hosts->is_array())
        for (const auto& host : *hosts)
          if (host.is_string()) inventory.add_host(host.get<std::string>(), id);
    }
    // Calling add_group again for a known name serves to look up its id; a child without an entry
    // of its own is added here.
    for (const auto& [name, group] : doc.items()) {
      if (name == "_meta" || !group.is_object()) continue;
      const Inventory::Id id = inventory.add_group(name);
      if (const auto children = group.find("children"); children != group.end() && children->is_array())
        for (const auto& child : *children)
          if (child.is_string()) inventory.add_child_group(id, inventory.add_group(child.get<std::string>()));
    }
  } catch (const ReadError& e) {
    return no_hosts("ansible-inventory's listing of " + where + " is inconsistent (" + e.what() + "); no hosts listed");
  }
  InventoryListing listing;
  // Must come before the move below, which hands the model to the listing.
  listing.hosts = inventory.hosts_of_all();
  listing.inventory = std::make_shared<const Inventory>(std::move(inventory));
  return listing;
}
