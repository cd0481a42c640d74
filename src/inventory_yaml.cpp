/*
 * Fills an Inventory from YAML text. The text is checked, passed through blank_host_variables and
 * parsed into a tree; then YamlReader walks the tree from the top-level groups down through their
 * "children", adding groups, links and hosts as it meets them. Errors end the read with ReadError,
 * while entries that can be skipped only add a warning. The walk begins after the whole text has
 * parsed, so a syntax error leaves the inventory untouched, but an error during the walk may leave
 * groups already added.
 */
#include "inventory_yaml.hpp"

#include "host_pattern.hpp"
#include "inventory_error.hpp"
#include "inventory_model.hpp"
#include "inventory_yaml_skim.hpp"
#include "python_text.hpp"
#include "yaml_text_check.hpp"
#include "yaml_tree.hpp"

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace {

// Bounds the recursion in flatten(): the mapping itself is depth 0, so 64 nested merges pass and
// one more throws.
constexpr int k_max_merge_depth = 64;

// A pair of ids in the tree; the value is k_null_node for a member given by name alone.
struct Entry {
  NodeId key;
  NodeId value;
};

// Walks a finished tree. The names it passes around are views into the tree's text, so the tree
// must outlive the reader.
class YamlReader {
 public:
  YamlReader(const YamlTree& tree, Inventory& inventory, std::vector<std::string>& warnings, std::string_view source)
      : m_tree(tree), m_inventory(inventory), m_warnings(warnings), m_source(source) {}

  void read() {
    const NodeId root = m_tree.root();
    // Tested before the type, so an empty mapping, a null and a 0 are all reported as an empty
    // file.
    if (!m_tree.has_root() || m_tree.node(root).falsy) throw ReadError("the file is empty");
    if (!m_tree.is_mapping(root)) throw ReadError("the top level is not a mapping");
    const std::vector<Entry> groups = entries(root);
    // A loop of its own, so that a plugin file is refused before any group is added. With a null
    // or otherwise false value, `plugin` is read as a group name.
    for (const Entry& e : groups)
      if (m_tree.is_string(e.key) && m_tree.text(e.key) == "plugin" && !m_tree.node(e.value).falsy)
        throw ReadError("a plugin configuration, not an inventory");
    for (const Entry& e : groups) parse_group(e.key, e.value, 0);
  }

 private:
  // The mapping as Python sees it: merged keys first, then its own; a key
  // given twice keeps its first place and takes its last value.
  std::vector<Entry> entries(NodeId map) const {
    std::vector<Entry> pairs;
    flatten(map, pairs, 0);
    if (pairs.size() < 2) return pairs;
    std::vector<Entry> out;
    out.reserve(pairs.size());
    // A repeated key keeps its first place and takes its last value.
    auto add_by_search = [&](const Entry& p) {
      auto same = std::find_if(out.begin(), out.end(), [&](const Entry& o) { return same_key(o.key, p.key); });
      if (same == out.end())
        out.push_back(p);
      else
        same->value = p.value;
    };
    // Few pairs are compared one by one; beyond that string keys are hashed, so a large host list
    // does not take quadratic time.
    if (pairs.size() <= 16) {
      for (const Entry& p : pairs) add_by_search(p);
      return out;
    }
    std::unordered_map<std::string_view, std::size_t> strings;
    strings.reserve(pairs.size());
    for (const Entry& p : pairs) {
      if (m_tree.is_string(p.key)) {
        // The index is where the pair is about to be placed; for a repeated key emplace() ignores
        // it and returns the earlier one.
        auto [it, fresh] = strings.emplace(m_tree.text(p.key), out.size());
        if (!fresh) {
          out[it->second].value = p.value;
          continue;
        }
        out.push_back(p);
        continue;
      }
      // Keys of other types are searched for directly. same_key() compares types first, so a
      // number never matches a string.
      add_by_search(p);
    }
    return out;
  }

  // Appends merged pairs ahead of the mapping's own, and leaves repeated keys in; entries() relies
  // on this order, as there the last value wins.
  void flatten(NodeId map, std::vector<Entry>& out, int depth) const {
    if (depth > k_max_merge_depth) throw ReadError("merge keys nested too deeply");
    const YamlNode& n = m_tree.node(map);
    const NodeId* items = m_tree.items(map);
    if (!n.has_merge) {
      for (std::uint32_t i = 0; i < n.size; i += 2) out.push_back(Entry{items[i], items[i + 1]});
      return;
    }
    for (std::uint32_t i = 0; i < n.size; i += 2) {
      if (m_tree.node(items[i]).type != YamlType::merge_key) continue;
      const NodeId value = items[i + 1];
      if (m_tree.node(value).kind == YamlKind::mapping) {
        flatten(value, out, depth + 1);
      } else {
        const YamlNode& seq = m_tree.node(value);
        // Backwards, so that the first mapping in the list comes last and its values win over
        // those of later ones.
        for (std::uint32_t j = seq.size; j > 0; --j) flatten(m_tree.items(value)[j - 1], out, depth + 1);
      }
    }
    for (std::uint32_t i = 0; i < n.size; i += 2)
      if (m_tree.node(items[i]).type != YamlType::merge_key) out.push_back(Entry{items[i], items[i + 1]});
  }

  bool same_key(NodeId a, NodeId b) const {
    const YamlNode& x = m_tree.node(a);
    const YamlNode& y = m_tree.node(b);
    if (x.type != y.type) return false;
    if (x.type == YamlType::none) return true;
    return m_tree.text(a) == m_tree.text(b);
  }

  std::string name_of(NodeId key) const {
    if (m_tree.node(key).kind == YamlKind::null_value) return "null";
    return in_quotes(m_tree.text(key));
  }

  // A section given as one string names a single member.
  std::vector<Entry> members(NodeId section) const {
    // `hosts: web1` thus reads the same as `hosts: {web1: }`.
    if (m_tree.is_string(section)) return {Entry{section, k_null_node}};
    return entries(section);
  }

  void warn(const std::string& message) { m_warnings.push_back(std::string(m_source) + ": " + message); }

  // Returns the name the parent links to: the group's, or a string key that
  // was no group definition (it may still name a host).
  std::optional<std::string_view> parse_group(NodeId key, NodeId data, int depth) {
    if (depth > k_max_group_depth) throw ReadError("groups nested too deeply");
    const bool key_is_string = m_tree.is_string(key);
    // Skipping the definition need not lose the name: under "children" a string key is still
    // linked to the parent, while any other key returns nothing and makes the parent throw. At the
    // top level the result is ignored.
    if (!m_tree.is_mapping(data) && !m_tree.is_none(data)) {
      warn("skipping " + name_of(key) + ", it is not a valid group definition");
      if (!key_is_string) return std::nullopt;
      return m_tree.text(key);
    }
    if (!key_is_string || m_tree.text(key).empty()) throw ReadError("invalid group name " + name_of(key));
    const std::string_view name = m_tree.text(key);
    // Added before its contents are read, because the hosts and children below need its id.
    const Inventory::Id group = m_inventory.add_group(name);
    // `web:` with nothing after it is a valid, empty group.
    if (m_tree.is_none(data)) return name;

    const std::vector<Entry> keys = entries(data);
    static constexpr std::string_view k_sections[] = {"vars", "children", "hosts"};
    // Checks all sections before any is read, so a bad "hosts" entry throws before this group's
    // children are added. With several bad sections, "vars" is reported first, then "children",
    // then "hosts".
    for (std::string_view section : k_sections)
      for (const Entry& e : keys)
        if (m_tree.is_string(e.key) && m_tree.text(e.key) == section && !m_tree.is_string(e.value) &&
            !m_tree.is_mapping(e.value) && !m_tree.is_none(e.value))
          throw ReadError("the \"" + std::string(section) + "\" entry of group " + in_quotes(name) +
                          " is not a mapping");

    for (const Entry& e : keys) {
      const std::string_view k = m_tree.is_string(e.key) ? m_tree.text(e.key) : std::string_view();
      const bool section = m_tree.is_string(e.key) && (k == "vars" || k == "children" || k == "hosts");
      // A section with a wrong value has thrown above, so this warning is for other keys, such as
      // `port: 22`. A key like `foo: {a: 1}` gets the later warning instead, and `foo:` without a
      // value is passed over silently.
      if (!(section && m_tree.is_string(e.value)) && !m_tree.is_mapping(e.value) && !m_tree.is_none(e.value)) {
        warn("skipping key " + name_of(e.key) + " in group " + in_quotes(name) + ", it is not a mapping");
        continue;
      }
      if (m_tree.is_none(e.value)) continue;
      if (!section) {
        warn("skipping unexpected key " + name_of(e.key) + " in group " + in_quotes(name) +
             ", only \"vars\", \"children\" and \"hosts\" are valid");
        continue;
      }
      // Group variables are not stored here; only the priority is looked at.
      if (k == "vars") {
        for (const Entry& v : members(e.value))
          if (m_tree.is_string(v.key) && m_tree.text(v.key) == "ansible_group_priority") check_priority(v.value, name);
      } else if (k == "children") {
        for (const Entry& c : members(e.value)) {
          // The child and all below it are read before the link to this group is made.
          const std::optional<std::string_view> child = parse_group(c.key, c.value, depth + 1);
          if (!child) throw ReadError(name_of(c.key) + " is not a known host nor group");
          m_inventory.add_child(group, *child);
        }
      } else {
        for (const Entry& h : members(e.value)) add_hosts(h, group);
      }
    }
    return name;
  }

  void add_hosts(const Entry& h, Inventory::Id group) {
    // A key such as `10:` is an integer in YAML, not a name.
    if (!m_tree.is_string(h.key))
      throw ReadError("host pattern " + name_of(h.key) + " must be a string; quote numbers");
    // One key can stand for several hosts, and each of them joins the group below.
    const std::vector<std::string> names = expand_host_pattern(m_tree.text(h.key));
    // Tested before any host is added. A false value, such as null, 0 or an empty string, counts
    // as no variables.
    if (!m_tree.node(h.value).falsy && !m_tree.is_mapping(h.value))
      throw ReadError("the variables of host " + in_quotes(m_tree.text(h.key)) + " are not a mapping");
    for (const std::string& name : names) m_inventory.add_host(name, group);
  }

  // Ansible converts the group priority with int() at once.
  void check_priority(NodeId value, std::string_view group) const {
    const YamlNode& n = m_tree.node(value);
    bool ok = n.type == YamlType::integer || n.type == YamlType::boolean;
    // Only infinity and not-a-number are written with an "n", and int() cannot convert those; a
    // value like 1.5 passes, since int() cuts it to 1.
    if (n.type == YamlType::floating) ok = m_tree.text(value).find_first_of("nN") == std::string_view::npos;
    // A quoted number is accepted when Python's int() would take the text.
    if (n.type == YamlType::string) ok = is_python_int(m_tree.text(value));
    if (!ok) throw ReadError("ansible_group_priority of group " + in_quotes(group) + " is not an integer");
  }

  const YamlTree& m_tree;
  Inventory& m_inventory;
  std::vector<std::string>& m_warnings;
  std::string_view m_source;
};

}  // namespace

void read_yaml(std::string_view text, Inventory& inventory, std::vector<std::string>& warnings,
               std::string_view source) {
  // Tested first, so that an encrypted file gets this message and not a YAML syntax error. A text
  // shorter than 14 characters just compares unequal.
  if (text.substr(0, 14) == "$ANSIBLE_VAULT") throw ReadError("the file is vault-encrypted");
  // Runs on the text as given, before blank_host_variables produces the copy that is parsed.
  check_yaml_text(text);
  const std::string skimmed = blank_host_variables(text);
  YamlTree tree(skimmed);
  try {
    std::istringstream in{skimmed};
    YAML::Parser parser(in);
    // The tree is the parser's event handler, so it is filled by the calls themselves and the loop
    // needs no body.
    while (parser.HandleNextDocument(tree)) {
    }
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from 0, so both are raised by one; callers then see the
    // same error type as for other faults.
    throw ReadError("line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                    ": " + e.msg);
  }
  YamlReader(tree, inventory, warnings, source).read();
}
