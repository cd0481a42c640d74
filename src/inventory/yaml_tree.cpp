/*
 * Builds a flat tree from libyaml's event stream, refusing what PyYAML or Ansible's loader would
 * refuse. YamlTree's constructor pulls the events one by one from a descriptor or a string and
 * hands them to TreeBuilder. The builder keeps a stack of open collections and one shared list of
 * children still waiting for their collection to end; at that end they move into the tree's item
 * array, a mapping's after merging and removal of duplicate keys. Nodes, texts and items sit in
 * growing arrays and are found by index, so what an unneeded collection added can be cut off the
 * ends again.
 */
#include "yaml_tree.hpp"

#include "utf8.hpp"

#include "python_text.hpp"
#include "read_error.hpp"

#include <yaml.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace {

// What `!!` stands for: `!!int` arrives as this prefix followed by "int".
constexpr std::string_view k_core = "tag:yaml.org,2002:";

// What PyYAML's !!binary says of `text` (base64.decodebytes: characters
// outside the alphabet skipped, padding ending the data), or nothing when
// it builds.
std::optional<std::string> base64_failure(std::string_view text) {
  // `quad` is the number of data characters modulo 4 and `pads` the '=' signs since the last of
  // them. "YQ==" reaches 2 + 2 and is complete; "YQ=" stops at 2 + 1 and fails for its padding;
  // "Y" leaves quad at 1.
  int quad = 0, pads = 0;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return "failed to convert base64 data into ascii";
    if (c == '=') {
      // With fewer than two data characters in the group a '=' is skipped and not counted; once
      // data and padding make four, the rest of the text is not looked at.
      if (quad >= 2 && quad + ++pads >= 4) return std::nullopt;
      continue;
    }
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '/') continue;
    pads = 0;
    quad = (quad + 1) % 4;
  }
  if (quad == 1) return "failed to decode base64 data: one data character more than a multiple of 4";
  if (quad != 0) return "failed to decode base64 data: Incorrect padding";
  return std::nullopt;
}
constexpr std::uint32_t k_open = std::numeric_limits<std::uint32_t>::max();  // size of a collection being read
// Merged mappings are copied into each mapping that merges them; past this
// many items in all the file is a merge bomb, not an inventory.
constexpr std::size_t k_max_items = std::size_t{1} << 27;

// libyaml counts lines and columns from 0, the messages from 1.
std::string at(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

std::string parser_error(const yaml_parser_t& parser) {
  const char* problem = parser.problem ? parser.problem : "cannot parse the text";
  // A reader error, such as bytes that are not UTF-8, comes with a byte offset and not with a line
  // and column.
  if (parser.error == YAML_READER_ERROR) return "byte " + std::to_string(parser.problem_offset) + ": " + problem;
  std::string out = at(parser.problem_mark);
  if (parser.context) out += std::string(parser.context) + ", ";
  return out + problem;
}

// The state read_fd() keeps between calls. `over` lets the constructor tell a file past the limit
// from a failed read or a syntax error.
struct FdSource {
  int fd;
  std::size_t left;  // bytes still allowed
  bool over = false;
};

// libyaml reads a file through this, so the file is never held whole.
int read_fd(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
  FdSource& source = *static_cast<FdSource*>(data);
  // With the allowance used up, one more byte is tried. A file of exactly the limit has none, and
  // size 0 with result 1 means the end of input to libyaml; a longer file sets `over` and the 0
  // returned makes the parser fail.
  if (source.left == 0) {
    char extra;
    source.over = ::read(source.fd, &extra, 1) > 0;
    *size_read = 0;
    return source.over ? 0 : 1;
  }
  if (size > source.left) size = source.left;
  while (true) {
    const ssize_t got = ::read(source.fd, buffer, size);
    if (got >= 0) {
      *size_read = static_cast<size_t>(got);
      source.left -= static_cast<std::size_t>(got);
      return 1;
    }
    // A read broken off by a signal is tried again; other errors end the parse.
    if (errno != EINTR) return 0;
  }
}

// Frees the strings an event owns, also when the builder throws. The builder must therefore copy
// what it keeps of an event, as scalar() and remember() do.
class EventGuard {
 public:
  explicit EventGuard(yaml_event_t& e) : m_event(e) {}
  ~EventGuard() { yaml_event_delete(&m_event); }
  EventGuard(const EventGuard&) = delete;
  EventGuard& operator=(const EventGuard&) = delete;

 private:
  yaml_event_t& m_event;
};

}  // namespace

// Builds the tree from libyaml's events, as PyYAML's composer and Ansible's
// constructor see them.
class TreeBuilder {
 public:
  TreeBuilder(YamlTree& tree, std::string_view source, bool escaped_bytes)
      : m_tree(tree), m_source(source), m_escaped_bytes(escaped_bytes) {
    // A null node goes in before the first event; scalar() attaches k_null_node for nulls without
    // an anchor, so they take no further room.
    m_tree.m_nodes.push_back(YamlNode{YamlKind::null_value, YamlType::none, true, 0, 0});
  }

  void event(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++m_documents > 1) throw ReadError(at(e.start_mark) + "expected a single document in the stream");
        break;
      case YAML_ALIAS_EVENT:
        alias(e);
        break;
      case YAML_SCALAR_EVENT:
        scalar(e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        sequence_start(e);
        break;
      case YAML_MAPPING_START_EVENT:
        mapping_start(e);
        break;
      case YAML_SEQUENCE_END_EVENT:
        sequence_end();
        break;
      case YAML_MAPPING_END_EVENT:
        mapping_end();
        break;
      default:
        break;
    }
  }

 private:
  // Where a collection stands, as far as the inventory reader looks into
  // it: the reader only asks "mapping or not, empty or not" of an opaque one
  // (host and group variables), so its contents are dropped once checked.
  enum class Role : std::uint8_t { groups, group, hosts, vars, opaque };

  // One open collection, pushed by start() and popped at its end event.
  struct Frame {
    NodeId node;
    std::size_t pending;  // where this collection's items start in m_pending
    yaml_mark_t mark;
    bool pairs;  // !!omap / !!pairs
    Role role;
    bool drop;  // the outermost opaque collection: its contents go at its end
    // The sizes of the tree's text and items and of m_anchors when the collection began;
    // drop_contents() cuts back to the first two and compares the third.
    std::size_t text_mark;
    std::size_t items_mark;
    std::size_t anchors_mark;
    bool anchored;  // an alias may bring back this collection, and all inside it
  };

  // The role of the node about to be attached.
  Role next_role() const {
    // Must run before the new node is attached: in a mapping, m_pending.back() is then the key
    // whose value is about to start.
    if (m_stack.empty()) return Role::groups;
    const Frame& f = m_stack.back();
    if (f.role == Role::opaque) return f.role;
    // A sequence has no keys, so this comes before m_pending.back() is read as one.
    if (m_tree.m_nodes[f.node].kind == YamlKind::sequence) return f.role;  // the list of a merge
    const NodeId key = m_pending.back();
    const YamlNode& k = m_tree.m_nodes[key];
    // The merged pairs become part of this mapping, so they are read in the same role.
    if (k.type == YamlType::merge_key) return f.role;
    // In `all: {hosts: {web1: {a: 1}}}` the top mapping is groups, the value of `all` is group,
    // that of `hosts` is hosts, and that of `web1` is opaque.
    switch (f.role) {
      case Role::groups:
        return Role::group;
      case Role::group:
        if (k.type == YamlType::string) {
          const std::string_view name = m_tree.text(key);
          if (name == "hosts") return Role::hosts;
          if (name == "children") return Role::groups;
          if (name == "vars") return Role::vars;
        }
        return Role::opaque;
      default:
        return Role::opaque;
    }
  }

  // A missing tag reads as "!", so callers treat both alike.
  static std::string_view tag_of(const yaml_char_t* tag) {
    return tag ? std::string_view(reinterpret_cast<const char*>(tag)) : std::string_view("!");
  }

  // m_anchors is never emptied, so a name given twice anywhere in the document is refused, as
  // PyYAML's composer does.
  void check_anchor(const yaml_char_t* anchor, const yaml_mark_t& mark) {
    if (!anchor) return;
    if (m_anchors.count(reinterpret_cast<const char*>(anchor)))
      throw ReadError(at(mark) + "found duplicate anchor");
  }

  void remember(const yaml_char_t* anchor, NodeId id) {
    if (anchor) m_anchors[reinterpret_cast<const char*>(anchor)] = id;
  }

  // Children of a mapping arrive as key, value, key, value. An even number of them waiting means a
  // key comes next: after `a: 1` there are 2, after `a:` alone 1. Inner collections have removed
  // their own children by then.
  bool in_key_position() const {
    return !m_stack.empty() && m_tree.m_nodes[m_stack.back().node].kind == YamlKind::mapping &&
           (m_pending.size() - m_stack.back().pending) % 2 == 0;
  }

  // Without an open collection the node is the root; otherwise it waits in m_pending for the end
  // of the innermost one.
  void attach(NodeId id) {
    if (m_stack.empty()) {
      m_tree.m_root = id;
      m_tree.m_has_root = true;
      return;
    }
    m_pending.push_back(id);
  }

  // Returns an index, since the push may move the nodes and leave references to them dangling.
  NodeId add(const YamlNode& n) {
    if (m_tree.m_nodes.size() >= std::numeric_limits<NodeId>::max() - 1) throw ReadError("file too large");
    m_tree.m_nodes.push_back(n);
    return static_cast<NodeId>(m_tree.m_nodes.size() - 1);
  }

  void alias(const yaml_event_t& e) {
    auto it = m_anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
    if (it == m_anchors.end()) throw ReadError(at(e.start_mark) + "found undefined alias");
    const YamlKind kind = m_tree.m_nodes[it->second].kind;
    // An alias attaches the same node again without copying it. Python cannot use a dict or list
    // as a key, so one is refused in that place.
    if (in_key_position() && (kind == YamlKind::mapping || kind == YamlKind::sequence))
      throw ReadError(at(e.start_mark) + "found unhashable key");
    attach(it->second);
  }

  void scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    check_anchor(s.anchor, e.start_mark);
    const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    const std::string_view tag = tag_of(s.tag);
    const bool key = in_key_position();
    // An empty text is false to Python, which settles it for strings; types with other rules
    // overwrite the flag below.
    YamlNode n{YamlKind::scalar, YamlType::string, value.empty(), 0, 0};
    // A quoted scalar without a tag has plain_implicit unset, so "12" in quotes stays a string.
    if (tag == "!") {
      // PyYAML resolves a plain scalar, or one tagged `!`, by the implicit rules.
      if (s.plain_implicit) {
        n.type = resolve_plain(value, n.falsy);
        // `=` as a key is an ordinary string. As a value neither `=` nor `<<` can be built, so the
        // next check refuses them.
        if (n.type == YamlType::value_key && key) n.type = YamlType::string;
        if ((n.type == YamlType::merge_key || n.type == YamlType::value_key) && !key)
          throw ReadError(at(e.start_mark) + "could not determine a constructor for '" + std::string(value) + "'");
        // Ansible's loader builds every value: one Python cannot build fails the file.
        if (const std::optional<std::string> why = construction_failure(n.type, value))
          throw ReadError(at(e.start_mark) + *why);
      }
    } else if (tag == "!unsafe") {
      n.type = YamlType::string;
    } else if (tag == "!vault" || tag == "!vault-encrypted") {
      // The content is encrypted, so the value counts as true whatever its text.
      n.type = YamlType::other;
      n.falsy = false;
    } else if (tag.substr(0, k_core.size()) == k_core) {
      core_scalar(tag.substr(k_core.size()), value, key, e.start_mark, n);
    } else {
      throw ReadError(at(e.start_mark) + "could not determine a constructor for the tag '" + std::string(tag) + "'");
    }
    NodeId id = k_null_node;
    // Positions in the text are kept in 32 bits, so the total is checked before the text grows.
    if (n.type != YamlType::none || s.anchor) {
      if (m_tree.m_text.size() + value.size() > std::numeric_limits<std::uint32_t>::max())
        throw ReadError("file too large");
      n.begin = static_cast<std::uint32_t>(m_tree.m_text.size());
      if (n.type == YamlType::none) n.kind = YamlKind::null_value;
      if (m_escaped_bytes) m_tree.m_text += bytes_from_carriers(value);
      else m_tree.m_text.append(value);
      // Taken from how far the text grew and not from value.size(), so it also holds for text that
      // was converted.
      n.size = static_cast<std::uint32_t>(m_tree.m_text.size() - n.begin);
      id = add(n);
    }
    remember(s.anchor, id);
    attach(id);
  }

  // Types a scalar with an explicit `!!` tag; `t` is the tag without its prefix. Sets the type
  // and, where the empty-text rule does not fit, the falsy flag in `n`, or throws when the text
  // cannot be built as that type.
  static void core_scalar(std::string_view t, std::string_view value, bool key, const yaml_mark_t& mark, YamlNode& n) {
    bool zero = false;
    if (t == "str" || t == "python/unicode") {
      n.type = YamlType::string;
    } else if (t == "null") {
      n.type = YamlType::none;
      n.falsy = true;
    } else if (t == "bool") {
      const std::string lower = ascii_lower(value);
      if (lower == "yes" || lower == "true" || lower == "on") {
        n.type = YamlType::boolean;
        n.falsy = false;
      } else if (lower == "no" || lower == "false" || lower == "off") {
        n.type = YamlType::boolean;
        n.falsy = true;
      } else {
        throw ReadError(at(mark) + "not a boolean");
      }
    } else if (t == "int") {
      // Two steps: the text must have the form of an integer, and must then also build, which
      // "0x_" does not.
      if (!match_int_1_1(value, zero)) throw ReadError(at(mark) + "not an integer");
      if (const std::optional<std::string> why = construction_failure(YamlType::integer, value))
        throw ReadError(at(mark) + *why);
      n.type = YamlType::integer;
      n.falsy = zero;
    } else if (t == "float") {
      if (match_float_1_1(value, zero) || match_int_1_1(value, zero)) {
        if (const std::optional<std::string> why = construction_failure(YamlType::floating, value))
          throw ReadError(at(mark) + *why);
        n.falsy = zero;
      } else {
        // Other texts count when strtod() reads them to the end, so "1.5x" is refused. The copy
        // gives strtod() the closing NUL that a view does not promise.
        const std::string copy(value);
        char* end = nullptr;
        const double d = std::strtod(copy.c_str(), &end);
        if (copy.empty() || end != copy.c_str() + copy.size()) throw ReadError(at(mark) + "not a number");
        n.falsy = d == 0.0;
      }
      n.type = YamlType::floating;
    } else if (t == "timestamp") {
      // PyYAML builds it by the resolver's pattern, whatever the tag says.
      if (const std::optional<std::string> why = construction_failure(YamlType::timestamp, value))
        throw ReadError(at(mark) + *why);
      n.type = YamlType::timestamp;
    } else if (t == "binary") {
      if (const std::optional<std::string> why = base64_failure(value)) throw ReadError(at(mark) + *why);
      n.type = YamlType::other;
    } else if (t == "value" && key) {
      n.type = YamlType::string;  // flatten_mapping retags such a key as a string
    } else if (t == "merge") {
      if (!key) throw ReadError(at(mark) + "a merge key used as a value");
      n.type = YamlType::merge_key;
    } else {
      throw ReadError(at(mark) + "the tag '" + std::string(k_core) + std::string(t) + "' does not apply to a scalar");
    }
  }

  // The order matters: next_role() needs the key at the end of m_pending, so it precedes attach();
  // the anchor count is taken before remember(), so an anchor of the collection's own shows up as
  // a change; and the frame's `pending` is taken after attach(), so the node itself belongs to its
  // parent.
  void start(const YamlNode& n, const yaml_char_t* anchor, const yaml_mark_t& mark, bool pairs) {
    if (in_key_position()) throw ReadError(at(mark) + "found unhashable key");
    check_anchor(anchor, mark);
    const Role role = next_role();
    const bool drop = role == Role::opaque && (m_stack.empty() || m_stack.back().role != Role::opaque);
    const std::size_t anchors = m_anchors.size();
    const NodeId id = add(n);
    remember(anchor, id);  // before the items: an alias inside may refer to it
    attach(id);
    m_stack.push_back(
        Frame{id, m_pending.size(), mark, pairs, role, drop, m_tree.m_text.size(), m_tree.m_items.size(), anchors,
              anchor != nullptr});
    if (anchor != nullptr) ++m_open_anchored;
  }

  void sequence_start(const yaml_event_t& e) {
    const std::string_view tag = tag_of(e.data.sequence_start.tag);
    bool pairs = false;
    if (!(tag == "!" || tag == "!unsafe" || (tag.substr(0, k_core.size()) == k_core && tag.substr(k_core.size()) == "seq"))) {
      if (tag.substr(0, k_core.size()) == k_core && (tag.substr(k_core.size()) == "omap" || tag.substr(k_core.size()) == "pairs"))
        pairs = true;
      else
        throw ReadError(at(e.start_mark) + "the tag '" + std::string(tag) + "' does not apply to a sequence");
    }
    // k_open stands in for the size until store() writes the real one.
    start(YamlNode{YamlKind::sequence, YamlType::other, true, 0, k_open}, e.data.sequence_start.anchor, e.start_mark,
          pairs);
  }

  void mapping_start(const yaml_event_t& e) {
    const std::string_view tag = tag_of(e.data.mapping_start.tag);
    const std::string_view core = tag.substr(0, k_core.size()) == k_core ? tag.substr(k_core.size()) : std::string_view();
    YamlType type = YamlType::mapping;
    // A `!!set` is still read as pairs, but its type says that Python does not see a dict.
    if (core == "set")
      type = YamlType::other;
    else if (!(tag == "!" || tag == "!unsafe" || core == "map" || core == "python/dict"))
      throw ReadError(at(e.start_mark) + "the tag '" + std::string(tag) + "' does not apply to a mapping");
    start(YamlNode{YamlKind::mapping, type, true, 0, k_open}, e.data.mapping_start.anchor, e.start_mark, false);
  }

  // `first` must not point into m_items, which may move as it grows; callers pass m_pending or
  // m_flat. `n` stays valid, as no node is added. The limit of 2^27 also keeps both casts to 32
  // bits exact.
  void store(YamlNode& n, const NodeId* first, std::size_t count) {
    if (m_tree.m_items.size() + count > k_max_items) throw ReadError("too many merged keys");
    n.begin = static_cast<std::uint32_t>(m_tree.m_items.size());
    n.size = static_cast<std::uint32_t>(count);
    n.falsy = count == 0;
    m_tree.m_items.insert(m_tree.m_items.end(), first, first + count);
  }

  void sequence_end() {
    const Frame f = m_stack.back();
    m_stack.pop_back();
    const std::size_t count = m_pending.size() - f.pending;
    if (f.pairs)
      for (std::size_t i = f.pending; i < m_pending.size(); ++i) {
        const YamlNode& item = m_tree.m_nodes[m_pending[i]];
        // Sizes count node ids, so a single pair is 2.
        if (item.kind != YamlKind::mapping || item.size != 2)
          throw ReadError(at(f.mark) + "an ordered map entry is not a one-pair mapping");
      }
    YamlNode& n = m_tree.m_nodes[f.node];
    store(n, m_pending.data() + f.pending, count);
    m_pending.resize(f.pending);
    drop_contents(f);
    if (f.anchored) --m_open_anchored;
  }

  // Nothing outside refers into an opaque collection without anchors, unless
  // an alias can bring back a collection around it.
  void drop_contents(const Frame& f) {
    // Anchors are added but not removed, so an equal count means that none was set on this
    // collection or inside it.
    if (!f.drop || m_anchors.size() != f.anchors_mark || m_open_anchored != 0) return;
    // Everything after f.node was added while the collection was open and so belongs to it.
    m_tree.m_nodes.resize(f.node + 1);
    m_tree.m_text.resize(f.text_mark);
    m_tree.m_items.resize(f.items_mark);
    // The items are gone, so the range is emptied; the falsy flag from store() still tells whether
    // the collection was empty.
    m_tree.m_nodes[f.node].begin = 0;
    m_tree.m_nodes[f.node].size = 0;
  }

  const YamlNode& merged_mapping(NodeId id, const yaml_mark_t& mark) const {
    const YamlNode& n = m_tree.m_nodes[id];
    if (n.kind != YamlKind::mapping) throw ReadError(at(mark) + "a merge key needs a mapping or a list of mappings");
    // In `&a {<<: *a}` the alias finds the mapping that is still open, as start() remembers the
    // anchor before the items are read.
    if (n.size == k_open) throw ReadError(at(mark) + "a mapping merged into itself");
    return n;
  }

  // Merged pairs first (the merged mappings are already flat), then the own ones.
  void mapping_end() {
    const Frame f = m_stack.back();
    m_stack.pop_back();
    m_flat.clear();
    bool merged = false;
    for (std::size_t i = f.pending; i < m_pending.size(); i += 2) {
      if (m_tree.m_nodes[m_pending[i]].type != YamlType::merge_key) continue;
      merged = true;
      const NodeId value = m_pending[i + 1];
      const YamlNode& v = m_tree.m_nodes[value];
      if (v.kind == YamlKind::sequence) {
        if (v.size == k_open) throw ReadError(at(f.mark) + "a mapping merged into itself");
        // Taken backwards because deduplicate() lets the last value win: for `<<: [{x: 1}, {x:
        // 2}]` the flat list gets x: 2 and then x: 1, so the first mapping in the list prevails.
        for (std::uint32_t j = v.size; j > 0; --j) {
          const YamlNode& sub = merged_mapping(m_tree.m_items[v.begin + j - 1], f.mark);
          const NodeId* items = m_tree.m_items.data() + sub.begin;
          m_flat.insert(m_flat.end(), items, items + sub.size);
        }
      } else {
        const YamlNode& sub = merged_mapping(value, f.mark);
        const NodeId* items = m_tree.m_items.data() + sub.begin;
        m_flat.insert(m_flat.end(), items, items + sub.size);
      }
      if (m_flat.size() > k_max_items) throw ReadError("too many merged keys");
    }
    if (merged) {
      // The mapping's own pairs come after the merged ones and so override them: `{<<: {x: 1}, x:
      // 2}` gives x the value 2.
      for (std::size_t i = f.pending; i < m_pending.size(); i += 2)
        if (m_tree.m_nodes[m_pending[i]].type != YamlType::merge_key) {
          m_flat.push_back(m_pending[i]);
          m_flat.push_back(m_pending[i + 1]);
        }
    } else {
      m_flat.assign(m_pending.begin() + static_cast<std::ptrdiff_t>(f.pending), m_pending.end());
    }
    m_pending.resize(f.pending);
    deduplicate(f.mark);
    store(m_tree.m_nodes[f.node], m_flat.data(), m_flat.size());
    drop_contents(f);
    if (f.anchored) --m_open_anchored;
  }

  bool same_key(NodeId a, NodeId b) const {
    const YamlNode& x = m_tree.m_nodes[a];
    const YamlNode& y = m_tree.m_nodes[b];
    if (x.type != y.type) return false;
    // Nulls are the same key however they are written, so their text is not compared.
    if (x.type == YamlType::none) return true;
    return m_tree.text(a) == m_tree.text(b);
  }

  std::string key_name(NodeId key) const {
    if (m_tree.m_nodes[key].type == YamlType::none) return "None";
    return std::string(m_tree.text(key));
  }

  // A key given twice keeps its first place and takes its last value, with
  // Ansible's warning.
  void deduplicate(const yaml_mark_t& mark) {
    // Works in place: `out` is where the next kept pair goes and does not pass `i`. The list a, 1,
    // b, 2, a, 3 becomes a, 3, b, 2 with one warning for `a`.
    const std::size_t pairs = m_flat.size() / 2;
    if (pairs < 2) return;
    std::size_t out = 0;
    auto duplicate = [&](std::size_t first, std::size_t i) {
      m_flat[first + 1] = m_flat[i + 1];
      warn_duplicate(m_flat[i], mark);
    };
    // Up to 16 pairs are compared directly, without a hash table; both branches must agree on what
    // the same key is.
    if (pairs <= 16) {
      for (std::size_t i = 0; i < m_flat.size(); i += 2) {
        std::size_t same = 0;
        while (same < out && !same_key(m_flat[same], m_flat[i])) same += 2;
        if (same < out) {
          duplicate(same, i);
        } else {
          m_flat[out] = m_flat[i];
          m_flat[out + 1] = m_flat[i + 1];
          out += 2;
        }
      }
    } else {
      // The keys are views into the tree's text, which may move or shrink between calls, so
      // nothing from an earlier mapping may be looked up.
      m_seen.clear();
      m_seen.reserve(pairs);
      for (std::size_t i = 0; i < m_flat.size(); i += 2) {
        const YamlNode& k = m_tree.m_nodes[m_flat[i]];
        // the type is part of the key: 1 and '1' differ
        std::string_view text = k.type == YamlType::none ? std::string_view() : m_tree.text(m_flat[i]);
        // The stored number is the place of the kept pair in m_flat; a later duplicate leaves it
        // unchanged.
        auto [it, fresh] = m_seen.try_emplace(Key{text, k.type}, out);
        if (!fresh) {
          duplicate(it->second, i);
          continue;
        }
        m_flat[out] = m_flat[i];
        m_flat[out + 1] = m_flat[i + 1];
        out += 2;
      }
    }
    m_flat.resize(out);
  }

  void warn_duplicate(NodeId key, const yaml_mark_t& mark) {
    std::string message = "While constructing a mapping from " + std::string(m_source) + ", line " +
                          std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
                          ", found a duplicate dict key (" + key_name(key) + "). Using last defined value only.";
    // Equal messages are kept once, so a key given three times in one mapping warns once.
    if (m_warned.insert(message).second) m_tree.m_warnings.push_back(std::move(message));
  }

  struct Key {
    std::string_view text;
    YamlType type;
    bool operator==(const Key& o) const { return type == o.type && text == o.text; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string_view>{}(k.text) ^ static_cast<std::size_t>(k.type);
    }
  };

  YamlTree& m_tree;
  std::string_view m_source;
  bool m_escaped_bytes;
  // Children of the open collections, one run after another with the innermost collection's last;
  // Frame::pending marks where each run starts.
  std::vector<NodeId> m_pending;
  // Scratch space for the mapping being closed, kept as a member to reuse its memory.
  std::vector<NodeId> m_flat;
  std::vector<Frame> m_stack;
  std::unordered_map<std::string, NodeId> m_anchors;
  std::size_t m_open_anchored = 0;  // frames on the stack that carry an anchor
  std::unordered_map<Key, std::size_t, KeyHash> m_seen;
  std::unordered_set<std::string> m_warned;
  int m_documents = 0;
};

// Reads the whole input or throws.
YamlTree::YamlTree(const YamlInput& input, std::string_view source) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) throw ReadError("out of memory");
  // Set up after the parser is initialized, so the parser is released on every way out, also when
  // the builder throws.
  struct ParserGuard {
    yaml_parser_t& p;
    ~ParserGuard() { yaml_parser_delete(&p); }
  } parser_guard{parser};
  // read_fd() gets a pointer to this, so it must live as long as the parsing goes on.
  FdSource fd{input.fd, input.limit};
  if (input.fd >= 0)
    yaml_parser_set_input(&parser, read_fd, &fd);
  else
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.text.data()), input.text.size());
  // Ansible reads an inventory as UTF-8 only: a UTF-16 byte order mark is no reason to decode otherwise.
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  TreeBuilder builder(*this, source, input.escaped_bytes);
  while (true) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      // Checked first, because libyaml reports the stopped input as an ordinary read error, which
      // would hide the real cause.
      if (fd.over) throw TooLarge("the file is larger than the reader takes");
      throw ReadError(parser_error(parser));
    }
    EventGuard guard(event);
    if (event.type == YAML_STREAM_END_EVENT) break;
    builder.event(event);
  }
}
