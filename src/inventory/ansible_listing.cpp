#include <yaml.h>

#include <nlohmann/json.hpp>

#include "inventory.hpp"
#include "model.hpp"
#include "read_error.hpp"

namespace {

InventoryListing no_hosts(std::string warning) {
  InventoryListing listing;
  listing.warnings.push_back(std::move(warning));
  return listing;
}

}  // namespace

bool is_plugin_configuration(std::string_view text) {
  // The key must be spelled out, or escaped in a quoted key: an ordinary
  // inventory is not parsed a second time for it.
  if (text.find("plugin") == std::string_view::npos && text.find('\\') == std::string_view::npos) return false;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  struct ParserGuard {
    yaml_parser_t& p;
    ~ParserGuard() { yaml_parser_delete(&p); }
  } parser_guard{parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Only the first document's top-level mapping matters: depth 1 is its
  // level, and its entries alternate between key and value.
  int depth = 0;
  bool at_key = true;
  while (true) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) return false;
    struct EventGuard {
      yaml_event_t& e;
      ~EventGuard() { yaml_event_delete(&e); }
    } event_guard{event};
    switch (event.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        break;
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT:
        if (depth == 0 && event.type != YAML_MAPPING_START_EVENT) return false;
        if (depth == 1) at_key = !at_key;  // a collection as a key or value
        ++depth;
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        if (--depth == 0) return false;
        break;
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
        if (depth == 0) return false;
        if (depth == 1) {
          if (at_key && event.type == YAML_SCALAR_EVENT &&
              std::string_view(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length) ==
                  "plugin")
            return true;
          at_key = !at_key;
        }
        break;
      default:
        return false;
    }
  }
}

InventoryListing hosts_from_ansible_listing(std::string_view json, std::string_view source) {
  const std::string where(source);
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
  listing.hosts = inventory.hosts_of_all();
  return listing;
}
