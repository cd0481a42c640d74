#pragma once
// Ansible's YAML inventory reader, adding what it reads to an Inventory:
// - the top level is a mapping of groups; a group is a mapping (or empty)
//   with `vars`, `children` and `hosts`; a section may be a single string;
//   host values are mappings or empty;
// - anchors, aliases and merge keys (`<<`) resolve as in YAML 1.1; a key
//   given twice keeps its first place and its last value;
// - keys Ansible skips add a warning "SOURCE: ..."; what it refuses (a
//   vault-encrypted file, a plugin configuration, text PyYAML does not load)
//   throws ReadError, keeping what was added before.

#include <string>
#include <string_view>
#include <vector>

class Inventory;  // inventory_model.hpp

void read_yaml(std::string_view text, Inventory& inventory, std::vector<std::string>& warnings,
               std::string_view source);
