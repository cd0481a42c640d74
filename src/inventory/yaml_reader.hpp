#pragma once
// Ansible's YAML inventory reader, adding what it reads to an Inventory:
// - the top level is a mapping of groups; a group is a mapping (or empty)
//   with `vars`, `children` and `hosts`; a section may be a single string;
//   host values are mappings or empty;
// - anchors, aliases and merge keys (`<<`) resolve as PyYAML resolves them
//   (yaml_tree.hpp);
// - a group read again through an alias of the same mapping is not walked
//   again (it would add nothing new);
// - keys Ansible skips add a warning "SOURCE: ..."; what it refuses (text
//   PyYAML does not load; a plugin configuration: PluginConfiguration) throws
//   ReadError,
//   keeping what was added before; host patterns past `budget` throw TooLarge.
// The caller tells a vault-encrypted file apart first.

#include <string>
#include <string_view>
#include <vector>

class Inventory;        // model.hpp
class ExpansionBudget;  // host_pattern.hpp
struct YamlInput;       // yaml_tree.hpp

void read_yaml(const YamlInput& input, Inventory& inventory, std::vector<std::string>& warnings,
               std::string_view source, ExpansionBudget& budget);
