#pragma once
// The inventory as Ansible builds it: groups with their own hosts, child
// groups and parents, all kept in insertion order. `all` and `ungrouped`
// exist from the start, `ungrouped` as a child of `all`.
// - The add functions throw ReadError on what Ansible refuses (an empty host
//   name, an unknown child, a group as its own child, a loop); what was
//   added before stays.
// - reconcile() throws InventoryFatal where Ansible stops.
// - hosts_of_all() is what `all --list-hosts` prints.

#include "name_table.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Ansible itself stops after reading (a loop created while tidying up).
class InventoryFatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Python's recursion limit ends Ansible's group walk about here.
constexpr int k_max_group_depth = 900;

class Inventory {
 public:
  using Id = std::uint32_t;

  Inventory();

  // The group of that name, created if new.
  Id add_group(std::string_view name);
  std::optional<Id> group_id(std::string_view name) const;
  // Adds the host, created if new, to `group` once.
  void add_host(std::string_view name, Id group);
  // A child named like a group joins as that group, else as the host of that name.
  void add_child(Id parent, std::string_view child);
  void add_child_group(Id parent, Id child);

  // Ansible's tidy-up once a reader succeeded: groups without a parent join
  // `all`; hosts only in `all` join `ungrouped`; hosts with a real group
  // leave `ungrouped`. Warns of a name used for a group and a host.
  void reconcile(std::vector<std::string>& warnings, std::string_view source);

  // The hosts `all` matches: group by group in walk order, each host once.
  std::vector<std::string> hosts_of_all() const;
  std::vector<Id> host_ids_of_all() const;

  // For host patterns: the names, and the hosts a group holds with those of
  // every group below it, each once.
  std::size_t host_count() const { return m_hosts.size(); }
  std::string_view host_name(Id host) const { return m_host_names[host]; }
  std::optional<Id> host_id(std::string_view name) const { return m_host_names.find(name); }
  std::size_t group_count() const { return m_groups.size(); }
  std::string_view group_name(Id group) const { return m_group_names[group]; }
  std::vector<Id> hosts_under(Id group) const;
  // A group's own hosts in the order they joined it.
  const std::vector<Id>& own_hosts(Id group) const { return m_groups[group].hosts; }
  const std::vector<Id>& children(Id group) const { return m_groups[group].children; }

 private:
  struct Group {
    std::vector<Id> hosts;
    std::vector<Id> children;
    std::vector<Id> parents;
  };
  struct Host {
    std::vector<Id> groups;  // the groups it was added to directly
  };

  std::vector<Id> ancestors(Id group) const;
  bool is_ancestor(Id candidate, Id group) const;
  std::vector<Id> walk_from_all() const;

  std::vector<Group> m_groups;
  std::vector<Host> m_hosts;
  NameTable m_group_names;  // group ids are indexes here and in m_groups
  NameTable m_host_names;
};
