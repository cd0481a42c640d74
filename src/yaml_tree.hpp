#pragma once
// yaml-cpp's events build a compact node table (aliases share nodes); the
// checks Ansible's loader makes while constructing values happen here,
// before any group is read, as Ansible loads the whole file first.
// - One document; tags: YAML's own, `!`, `!unsafe`, `!vault`.
// - Unknown tags, a tag on the wrong kind of node, a collection as a key, a
//   misplaced `<<` or `=`, a bad merge value or !!omap entry throw ReadError.
// - Leniencies of yaml-cpp that PyYAML refuses throw ReadError too: an anchor
//   defined twice, an empty entry in a flow collection (`[a, , b]`, `{: v}`),
//   a block mapping key without its `:` at the end of the file, and a quoted
//   scalar never closed (yaml-cpp runs it to the end of the file).
// - Mapping items are stored as key, value, key, value, ... in file order.

#include "yaml_scalar.hpp"

#include <yaml-cpp/eventhandler.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

enum class YamlKind : std::uint8_t { null_value, scalar, mapping, sequence };

struct YamlNode {
  YamlKind kind;
  YamlType type;
  bool falsy;
  bool has_merge;
  std::uint32_t begin;  // text offset (scalars) or first item (collections)
  std::uint32_t size;   // text length or item count (pairs count twice)
};

using NodeId = std::uint32_t;
constexpr NodeId k_null_node = 0;

class YamlTree : public YAML::EventHandler {
 public:
  // `text` is what the parser reads; the events' marks point into it.
  explicit YamlTree(std::string_view text);

  NodeId root() const { return m_root; }
  bool has_root() const { return m_has_root; }
  const YamlNode& node(NodeId id) const { return m_nodes[id]; }
  std::string_view text(NodeId id) const { return std::string_view(m_text).substr(m_nodes[id].begin, m_nodes[id].size); }
  const NodeId* items(NodeId id) const { return m_items.data() + m_nodes[id].begin; }
  bool is_string(NodeId id) const { return m_nodes[id].kind == YamlKind::scalar && m_nodes[id].type == YamlType::string; }
  bool is_mapping(NodeId id) const { return m_nodes[id].type == YamlType::mapping; }
  bool is_none(NodeId id) const { return m_nodes[id].type == YamlType::none; }

  void OnDocumentStart(const YAML::Mark&) override;
  void OnDocumentEnd() override;
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override;
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override;
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override;
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override;
  void OnSequenceEnd() override;
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override;
  void OnMapEnd() override;
  void OnAnchor(const YAML::Mark& mark, const std::string& anchor_name) override;

 private:
  struct Frame {
    NodeId node;
    std::size_t pending;  // where this collection's items start in m_pending
    bool flow;
    std::size_t key_pos;  // where the last key of a mapping starts
  };

  NodeId add(const YamlNode& n);
  void remember(YAML::anchor_t anchor, NodeId id);
  bool in_key_position() const;
  void attach(NodeId id, const YAML::Mark&);
  void start(const YamlNode& n, YAML::anchor_t anchor, const YAML::Mark& mark, bool flow);
  NodeId finish();

  std::vector<YamlNode> m_nodes;
  std::vector<NodeId> m_items;
  std::vector<NodeId> m_pending;
  std::vector<Frame> m_stack;
  std::vector<NodeId> m_anchors;
  std::string m_text;
  std::string_view m_source;
  std::unordered_set<std::string> m_anchor_names;
  std::size_t m_last_scalar = std::string_view::npos;  // where the last scalar starts in m_source
  NodeId m_root = k_null_node;
  bool m_has_root = false;
  int m_documents = 0;
};
