/*
 * Walks a parsed YAML tree and adds its groups, child links and hosts to the inventory.
 * read_yaml() builds the tree, passes on its warnings and hands it to YamlReader, whose read()
 * checks the top level and then calls parse_group() on the entries; that recurses through
 * `children` and sends `hosts` to add_hosts(). Members lets the walk treat a mapping and a lone
 * string alike. Variables are not stored: ansible_group_priority is looked at just to check it.
 * Errors leave as exceptions, with no rollback of what was already added.
 */
#include "yaml_reader.hpp"

#include "host_pattern.hpp"
#include "read_error.hpp"
#include "model.hpp"
#include "python_text.hpp"
#include "yaml_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace {

// When a lone string stands for a whole section, key is that string and value is k_null_node.
struct Entry {
  NodeId key;
  NodeId value;
};

// A mapping's pairs (already merged and free of repeats) or one string.
class Members {
 public:
  // `hosts: web1` reads like a mapping with the one key web1 and no value. A node that is neither
  // string nor mapping, null included, gives no entries.
  Members(const YamlTree& tree, NodeId node) {
    if (tree.is_string(node)) {
      m_single = Entry{node, k_null_node};
      m_count = 1;
      m_stride_single = true;
    } else if (tree.node(node).kind == YamlKind::mapping) {
      // Keys and values alternate in the tree's array, so its size counts both and pair i sits at
      // 2i and 2i + 1. The pointer is borrowed: the tree must outlive this object.
      m_first = tree.items(node);
      m_count = tree.node(node).size / 2;
    }
  }
  std::size_t size() const { return m_count; }
  Entry operator[](std::size_t i) const {
    if (m_stride_single) return m_single;
    return Entry{m_first[2 * i], m_first[2 * i + 1]};
  }

 private:
  Entry m_single{k_null_node, k_null_node};
  const NodeId* m_first = nullptr;
  std::size_t m_count = 0;
  bool m_stride_single = false;
};

class YamlReader {
 public:
  YamlReader(const YamlTree& tree, Inventory& inventory, std::vector<std::string>& warnings, std::string_view source,
             ExpansionBudget& budget)
      : m_tree(tree), m_inventory(inventory), m_warnings(warnings), m_source(source), m_budget(budget) {}

  void read() {
    const NodeId root = m_tree.root();
    if (!m_tree.has_root() || m_tree.node(root).falsy) throw ReadError("the file is empty");
    if (!m_tree.is_mapping(root)) throw ReadError("the top level is not a mapping");
    const Members groups(m_tree, root);
    // A pass of its own, so that a plugin file is refused before a group of it reaches the
    // inventory, wherever the key stands. With a falsy value, `plugin` goes through parse_group()
    // like other keys.
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const Entry e = groups[i];
      if (m_tree.is_string(e.key) && m_tree.text(e.key) == "plugin" && !m_tree.node(e.value).falsy)
        throw PluginConfiguration("a plugin configuration, not an inventory");
    }
    for (std::size_t i = 0; i < groups.size(); ++i) parse_group(groups[i].key, groups[i].value, 0);
  }

 private:
  std::string name_of(NodeId key) const {
    if (m_tree.node(key).kind == YamlKind::null_value) return "null";
    return in_quotes(m_tree.text(key));
  }

  void warn(const std::string& message) { m_warnings.push_back(std::string(m_source) + ": " + message); }

  // Returns the name the parent links to: the group's, or a string key that
  // was no group definition (it may still name a host).
  std::optional<std::string_view> parse_group(NodeId key, NodeId data, int depth) {
    // Top-level groups have depth 0 and each `children` step adds one. The limit also ends the
    // recursion for a mapping that would contain itself through an alias, since m_done learns of a
    // mapping only after it is read.
    if (depth > k_max_group_depth) throw ReadError("groups nested too deeply");
    const bool key_is_string = m_tree.is_string(key);
    if (!m_tree.is_mapping(data) && !m_tree.is_none(data)) {
      warn("skipping " + name_of(key) + ", it is not a valid group definition");
      // Without a string key the parent has nothing to link to. At the top level the result is
      // ignored; under `children` it becomes an error.
      if (!key_is_string) return std::nullopt;
      return m_tree.text(key);
    }
    if (!key_is_string || m_tree.text(key).empty()) throw ReadError("invalid group name " + name_of(key));
    const std::string_view name = m_tree.text(key);
    const Inventory::Id group = m_inventory.add_group(name);
    if (m_tree.is_none(data)) return name;
    // The same group read from the same (aliased) mapping again adds nothing new.
    const std::uint64_t visit = (std::uint64_t{group} << 32) | data;
    // The group's id fills the upper 32 bits and the mapping's node the lower ones, so the same
    // mapping under another group name is still walked.
    if (m_done.count(visit)) return name;

    const Members keys(m_tree, data);
    static constexpr std::string_view k_sections[] = {"vars", "children", "hosts"};
    // Refuses a section with an unusable value before a child or host of this group is added; the
    // group itself is in by now. The order of k_sections, not that of the file, decides which bad
    // section the error names.
    for (std::string_view section : k_sections)
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (const Entry e = keys[i]; m_tree.is_string(e.key) && m_tree.text(e.key) == section &&
                                     !m_tree.is_string(e.value) && !m_tree.is_mapping(e.value) && !m_tree.is_none(e.value))
          throw ReadError("the \"" + std::string(section) + "\" entry of group " + in_quotes(name) +
                          " is not a mapping");

    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Entry e = keys[i];
      const std::string_view k = m_tree.is_string(e.key) ? m_tree.text(e.key) : std::string_view();
      const bool section = m_tree.is_string(e.key) && (k == "vars" || k == "children" || k == "hosts");
      // Sections that would fail this test have already thrown above, so what gets the warning
      // here is some other key.
      if (!(section && m_tree.is_string(e.value)) && !m_tree.is_mapping(e.value) && !m_tree.is_none(e.value)) {
        warn("skipping key " + name_of(e.key) + " in group " + in_quotes(name) + ", it is not a mapping");
        continue;
      }
      // Tested before the key's name, so an unknown key without a value is passed over silently.
      if (m_tree.is_none(e.value)) continue;
      if (!section) {
        warn("skipping unexpected key " + name_of(e.key) + " in group " + in_quotes(name) +
             ", only \"vars\", \"children\" and \"hosts\" are valid");
        continue;
      }
      if (k == "vars") {
        const Members vars(m_tree, e.value);
        for (std::size_t j = 0; j < vars.size(); ++j)
          if (const Entry v = vars[j]; m_tree.is_string(v.key) && m_tree.text(v.key) == "ansible_group_priority")
            check_priority(v.value, name);
      } else if (k == "children") {
        const Members children(m_tree, e.value);
        for (std::size_t j = 0; j < children.size(); ++j) {
          const Entry c = children[j];
          // The child and its own members are added before the link to it is made. The name
          // returned views the tree's text, not a temporary.
          const std::optional<std::string_view> child = parse_group(c.key, c.value, depth + 1);
          if (!child) throw ReadError(name_of(c.key) + " is not a known host nor group");
          m_inventory.add_child(group, *child);
        }
      } else {
        const Members hosts(m_tree, e.value);
        for (std::size_t j = 0; j < hosts.size(); ++j) add_hosts(hosts[j], group);
      }
    }
    m_done.insert(visit);
    return name;
  }

  void add_hosts(const Entry& h, Inventory::Id group) {
    if (!m_tree.is_string(h.key))
      throw ReadError("host pattern " + name_of(h.key) + " must be a string; quote numbers");
    // Comes before the check of the variables, so a pattern that exceeds the budget is reported
    // first.
    const std::vector<std::string> names = expand_host_pattern(m_tree.text(h.key), m_budget);
    // A falsy value such as null, false or 0 counts as having no variables; a truthy one must be a
    // mapping.
    if (!m_tree.node(h.value).falsy && !m_tree.is_mapping(h.value))
      throw ReadError("the variables of host " + in_quotes(m_tree.text(h.key)) + " are not a mapping");
    for (const std::string& name : names) m_inventory.add_host(name, group);
  }

  // Ansible converts the group priority with int() at once.
  void check_priority(NodeId value, std::string_view group) const {
    const YamlNode& n = m_tree.node(value);
    bool ok = n.type == YamlType::integer || n.type == YamlType::boolean;
    // The letter n tells the spellings of infinity and NaN (`.inf`, `.NaN`) from ordinary floats;
    // int() refuses those two but truncates `1.5` to 1.
    if (n.type == YamlType::floating) ok = m_tree.text(value).find_first_of("nN") == std::string_view::npos;
    if (n.type == YamlType::string) ok = is_python_int(m_tree.text(value));
    if (!ok) throw ReadError("ansible_group_priority of group " + in_quotes(group) + " is not an integer");
  }

  const YamlTree& m_tree;
  Inventory& m_inventory;
  std::vector<std::string>& m_warnings;
  std::string_view m_source;
  ExpansionBudget& m_budget;
  std::unordered_set<std::uint64_t> m_done;  // (group, mapping) pairs read in full
};

}  // namespace

void read_yaml(const YamlInput& input, Inventory& inventory, std::vector<std::string>& warnings,
               std::string_view source, ExpansionBudget& budget) {
  const YamlTree tree(input, source);
  // Copied before read(), which may throw, so the tree's warnings survive a refused file.
  warnings.insert(warnings.end(), tree.warnings().begin(), tree.warnings().end());
  YamlReader(tree, inventory, warnings, source, budget).read();
}
