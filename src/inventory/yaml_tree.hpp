#pragma once
// A YAML document loaded the way Ansible loads it: libyaml's parser (the one
// PyYAML's CParser wraps), then PyYAML's composer, YAML 1.1 resolver and
// Ansible's constructor checks, into a compact node table.
// - One document; anchors and aliases as PyYAML composes them ("found
//   duplicate anchor", "found undefined alias"; aliases share nodes).
// - Tags: YAML's own, `!`, `!unsafe`, `!vault`; any other tag, a tag on the
//   wrong kind of node, a collection as a key, a misplaced `<<` or `=`, a bad
//   merge value or !!omap entry throw ReadError.
// - A mapping's items are what Python's dict holds: merged keys (`<<`) first,
//   then its own; a key given twice keeps its first place and its last value,
//   and adds Ansible's duplicate-key warning.
// - Every error throws ReadError "line L, column C: ...", before any group
//   is read, as Ansible loads the whole file first.

#include "yaml_scalar.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class YamlKind : std::uint8_t { null_value, scalar, mapping, sequence };

struct YamlNode {
  YamlKind kind;
  YamlType type;
  bool falsy;
  std::uint32_t begin;  // text offset (scalars) or first item (collections)
  std::uint32_t size;   // text length or item count (pairs count twice)
};

using NodeId = std::uint32_t;
constexpr NodeId k_null_node = 0;

// What the parser reads: all of `text`, or else `fd` from where it stands,
// at most `limit` bytes of it (more throws TooLarge).
struct YamlInput {
  std::string_view text;
  int fd = -1;
  std::size_t limit = 0;
  // Whether `text` carries bytes that are not UTF-8 as their carrier code
  // points (utf8.hpp), to be given back as those bytes in every scalar.
  bool escaped_bytes = false;
};

class YamlTree {
 public:
  // Loads the document; `source` names the file in warnings.
  YamlTree(const YamlInput& input, std::string_view source);

  NodeId root() const { return m_root; }
  bool has_root() const { return m_has_root; }
  const YamlNode& node(NodeId id) const { return m_nodes[id]; }
  std::string_view text(NodeId id) const { return std::string_view(m_text).substr(m_nodes[id].begin, m_nodes[id].size); }
  const NodeId* items(NodeId id) const { return m_items.data() + m_nodes[id].begin; }
  bool is_string(NodeId id) const { return m_nodes[id].kind == YamlKind::scalar && m_nodes[id].type == YamlType::string; }
  bool is_mapping(NodeId id) const { return m_nodes[id].type == YamlType::mapping; }
  bool is_none(NodeId id) const { return m_nodes[id].type == YamlType::none; }
  // The constructor's warnings (duplicate keys), each once.
  const std::vector<std::string>& warnings() const { return m_warnings; }

 private:
  friend class TreeBuilder;

  std::vector<YamlNode> m_nodes;
  std::vector<NodeId> m_items;
  std::string m_text;
  std::vector<std::string> m_warnings;
  NodeId m_root = k_null_node;
  bool m_has_root = false;
};
