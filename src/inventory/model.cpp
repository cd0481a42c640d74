/*
 * Builds the group graph and answers ordered host queries over it. Names become dense ids through
 * the two name tables, and those ids index the group and host vectors, so a name and its record
 * are added together. Membership is stored on both sides, host with group and parent with child,
 * and the add functions reject loops so that upward and downward walks end. Readers add entries
 * first, then reconcile() attaches stray groups and settles `ungrouped`, after which the walk from
 * `all` reaches every group.
 */
#include "model.hpp"

#include "read_error.hpp"

#include <algorithm>

namespace {

// These ids hold only because the constructor adds `all` first and `ungrouped` second, before any
// other group.
constexpr Inventory::Id k_all = 0;
constexpr Inventory::Id k_ungrouped = 1;

}  // namespace

Inventory::Inventory() {
  add_group("all");
  add_group("ungrouped");
  add_child_group(k_all, k_ungrouped);
}

Inventory::Id Inventory::add_group(std::string_view name) {
  bool added = false;
  const Id id = m_group_names.insert(name, added);
  if (added) m_groups.emplace_back();
  return id;
}

std::optional<Inventory::Id> Inventory::group_id(std::string_view name) const {
  return m_group_names.find(name);
}

// The host's own group list alone decides whether the membership exists, which works because both
// sides change together. The name is checked before the insert, so a refused host leaves no trace.
void Inventory::add_host(std::string_view name, Id group) {
  if (name.empty()) throw ReadError("empty host name");
  bool added = false;
  const Id id = m_host_names.insert(name, added);
  if (added) m_hosts.emplace_back();
  std::vector<Id>& groups = m_hosts[id].groups;
  if (std::find(groups.begin(), groups.end(), group) != groups.end()) return;
  groups.push_back(group);
  m_groups[group].hosts.push_back(id);
}

void Inventory::add_child(Id parent, std::string_view child) {
  if (auto g = group_id(child)) return add_child_group(parent, *g);
  if (!m_host_names.find(child)) throw ReadError(in_quotes(child) + " is not a known host nor group");
  add_host(child, parent);
}

// Every check that can throw runs before either list changes, so a refused edge leaves the graph
// as it was. Repeating an existing edge does nothing.
void Inventory::add_child_group(Id parent, Id child) {
  if (parent == child) throw ReadError("group " + in_quotes(m_group_names[parent]) + " cannot be its own child");
  std::vector<Id>& children = m_groups[parent].children;
  if (std::find(children.begin(), children.end(), child) != children.end()) return;
  // Only a group with children can be an ancestor: a chain read top down stays linear.
  if (!m_groups[child].children.empty() && is_ancestor(child, parent))
    throw ReadError("adding group " + in_quotes(m_group_names[child]) + " as child to " +
                    in_quotes(m_group_names[parent]) + " creates a dependency loop");
  children.push_back(child);
  std::vector<Id>& parents = m_groups[child].parents;
  if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
}

void Inventory::reconcile(std::vector<std::string>& warnings, std::string_view source) {
  try {
    for (Id g = 0; g < m_groups.size(); ++g)
      if (g != k_all && m_groups[g].parents.empty()) add_child_group(k_all, g);
    // A parent of `ungrouped` other than `all` counts as a real group for each host in
    // `ungrouped`, so they all leave it.
    bool ungrouped_has_real_ancestor = false;
    for (Id g : ancestors(k_ungrouped)) ungrouped_has_real_ancestor |= g != k_all;
    std::vector<char> leaves(m_hosts.size(), 0);
    bool any_leaves = false;
    for (Id h = 0; h < m_hosts.size(); ++h) {
      const std::vector<Id>& groups = m_hosts[h].groups;
      const bool in_ungrouped = std::find(groups.begin(), groups.end(), k_ungrouped) != groups.end();
      if (in_ungrouped) {
        bool other = ungrouped_has_real_ancestor;
        for (Id g : groups) other |= g != k_all && g != k_ungrouped;
        if (other) leaves[h] = any_leaves = true;
      } else if (groups.size() == 1 && groups[0] == k_all) {
        // The lookup by name prefers groups, so this can raise a loop: a host named "all" that is
        // only in `all` would put group `all` under `ungrouped`, its own child, and the error
        // becomes InventoryFatal.
        add_child(k_ungrouped, m_host_names[h]);
      }
    }
    // Leaving hosts are only marked above, so one pass over the member list removes them together
    // instead of searching it once per host.
    if (any_leaves) {
      std::vector<Id>& members = m_groups[k_ungrouped].hosts;
      members.erase(std::remove_if(members.begin(), members.end(), [&](Id h) { return leaves[h] != 0; }),
                    members.end());
      for (Id h = 0; h < m_hosts.size(); ++h) {
        if (!leaves[h]) continue;
        std::vector<Id>& groups = m_hosts[h].groups;
        groups.erase(std::find(groups.begin(), groups.end(), k_ungrouped));
      }
    }
  } catch (const ReadError& e) {
    throw InventoryFatal(e.what());
  }
  for (Id h = 0; h < m_host_names.size(); ++h)
    if (group_id(m_host_names[h]))
      warnings.push_back(std::string(source) + ": found both group and host with same name: " +
                         std::string(m_host_names[h]));
}

std::vector<std::string> Inventory::hosts_of_all() const {
  std::vector<std::string> out;
  for (Id h : host_ids_of_all()) out.emplace_back(m_host_names[h]);
  return out;
}

// A host in several groups keeps the place of the first group walked: with groups a (x, y) and b
// (y, z) the result is x, y, z.
std::vector<Inventory::Id> Inventory::host_ids_of_all() const {
  // A host literally named "all" is what the pattern "all" names first.
  if (const std::optional<Id> all = m_host_names.find("all")) return {*all};
  std::vector<Id> out;
  std::vector<char> host_seen(m_hosts.size(), 0);
  for (Id g : walk_from_all())
    for (Id h : m_groups[g].hosts)
      if (!host_seen[h]) {
        host_seen[h] = 1;
        out.push_back(h);
      }
  return out;
}

// Follows parent links with an explicit stack, so deep chains use no call stack. The group itself
// is not in the result, and an ancestor reached by two paths appears once.
std::vector<Inventory::Id> Inventory::ancestors(Id group) const {
  std::vector<Id> found;
  std::vector<char> seen(m_groups.size(), 0);
  std::vector<Id> todo{group};
  while (!todo.empty()) {
    const Id g = todo.back();
    todo.pop_back();
    for (Id p : m_groups[g].parents)
      if (!seen[p]) {
        seen[p] = 1;
        found.push_back(p);
        todo.push_back(p);
      }
  }
  return found;
}

bool Inventory::is_ancestor(Id candidate, Id group) const {
  const std::vector<Id> all = ancestors(group);
  return std::find(all.begin(), all.end(), candidate) != all.end();
}

// Ansible's level-by-level descent from `all`; within a level it takes the
// groups in an arbitrary order, here in the order they were reached.
std::vector<Inventory::Id> Inventory::walk_from_all() const {
  std::vector<Id> ordered{k_all};
  std::vector<char> seen(m_groups.size(), 0);
  std::vector<Id> level{k_all};
  seen[k_all] = 1;
  for (Id c : m_groups[k_all].children) {
    ordered.push_back(c);
    if (!seen[c]) {
      seen[c] = 1;
      level.push_back(c);
    }
  }
  std::vector<Id> next;
  while (!level.empty()) {
    next.clear();
    for (Id g : level)
      for (Id c : m_groups[g].children)
        if (!seen[c]) {
          seen[c] = 1;
          ordered.push_back(c);
          next.push_back(c);
        }
    level.swap(next);
  }
  return ordered;
}

// Takes the last pushed group first, so the order differs from walk_from_all(): for a group with
// children a and b, the group's own hosts come first, then those under b, then those under a.
std::vector<Inventory::Id> Inventory::hosts_under(Id group) const {
  std::vector<Id> out;
  std::vector<char> group_seen(m_groups.size(), 0), host_seen(m_hosts.size(), 0);
  std::vector<Id> todo{group};
  group_seen[group] = 1;
  while (!todo.empty()) {
    const Id g = todo.back();
    todo.pop_back();
    for (Id h : m_groups[g].hosts)
      if (!host_seen[h]) {
        host_seen[h] = 1;
        out.push_back(h);
      }
    for (Id c : m_groups[g].children)
      if (!group_seen[c]) {
        group_seen[c] = 1;
        todo.push_back(c);
      }
  }
  return out;
}
