#pragma once
// Ansible's INI inventory reader, adding what it reads to an Inventory:
// - `[group]`, `[group:hosts]`, `[group:children]`, `[group:vars]`; hosts
//   before any section are ungrouped;
// - `host key=value ...`, split like a shell line, `#` starting a comment;
//   lines starting with `#` or `;` are comments;
// - a child group may be named before its section; one never defined, or
//   vars for a group never defined, throw ReadError at the end, as does any
//   line Ansible refuses ("line N: ..."), keeping what was added before;
//   host patterns past `budget` throw TooLarge.
// The caller tells a vault-encrypted file apart first.

#include <string_view>

class Inventory;        // model.hpp
class ExpansionBudget;  // host_pattern.hpp

void read_ini(std::string_view text, Inventory& inventory, ExpansionBudget& budget);
