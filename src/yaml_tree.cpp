/*
 * Turns yaml-cpp's parse events into a flat node table in which nodes refer to each other by
 * index, and throws ReadError as soon as an event breaks a rule. Scalars append their text to one
 * shared string. Collections push a frame in start, gather child ids in m_pending while open, and
 * move them to m_items in finish. Every value passes through attach, which makes it the root or a
 * child of the innermost open collection. Whether a child is a key or a value is not stored:
 * in_key_position works it out from the pending count, so events must arrive in document order.
 */
#include "yaml_tree.hpp"

#include "inventory_error.hpp"

#include <yaml-cpp/mark.h>

#include <cctype>
#include <cstdlib>
#include <limits>

namespace {

constexpr std::string_view k_core = "tag:yaml.org,2002:";

std::string at(const YAML::Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

// Whether a quoted scalar starting at `pos` (after any anchor, tag and
// comment) has its closing quote; other nodes need none.
bool quote_closed(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
    } else if (c == '#') {
      // Without a further newline, find returns npos, which ends the loop and counts as nothing
      // left to close.
      pos = text.find('\n', pos);
    } else if (c == '&' || c == '!') {
      while (pos < text.size() && !(text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
    } else {
      break;
    }
  }
  if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return true;
  const char quote = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      // Skips the escaped character, so \" does not end the string.
      ++i;
    } else if (text[i] == quote) {
      // In 'it''s' the quote at 3 is followed by another, so both are skipped and the quote at 6
      // closes; 'it'' runs out of text and returns false.
      if (quote == '"' || i + 1 == text.size() || text[i + 1] != '\'') return true;
      ++i;  // '' inside single quotes
    }
  }
  return false;
}

}  // namespace

YamlTree::YamlTree(std::string_view text) : m_source(text) {
  if (m_source.substr(0, 3) == "\xef\xbb\xbf") m_source.remove_prefix(3);  // marks do not count the BOM
  // Slot 0 must stay the null node: k_null_node names it, nulls without an anchor share it, and it
  // is the root id until one is attached.
  m_nodes.push_back(YamlNode{YamlKind::null_value, YamlType::none, true, false, 0, 0});
}

void YamlTree::OnDocumentEnd() {
  // An unclosed quote swallows the rest of the file, so only the last scalar needs checking.
  if (m_last_scalar != std::string_view::npos && !quote_closed(m_source, m_last_scalar))
    throw ReadError("a quoted scalar is never closed");
}

void YamlTree::OnAnchor(const YAML::Mark& mark, const std::string& anchor_name) {
  if (!m_anchor_names.insert(anchor_name).second) throw ReadError(at(mark) + "an anchor defined twice");
}

void YamlTree::OnDocumentStart(const YAML::Mark&) {
  if (++m_documents > 1) throw ReadError("more than one YAML document");
}

void YamlTree::OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) {
  if (!m_stack.empty() && !anchor) {
    const Frame& f = m_stack.back();
    const bool mapping = m_nodes[f.node].kind == YamlKind::mapping;
    const char at_mark = mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < m_source.size() ? m_source[mark.pos] : '\0';
    // An empty value in a flow mapping, as in {a: , b: 1}, passes because it is not in key
    // position.
    if (f.flow && (!mapping || in_key_position()) && (at_mark == ',' || at_mark == ':'))
      throw ReadError(at(mark) + "an empty entry in a flow collection");
    // A value missing together with its colon is reported at the key's own position, which attach
    // saved in key_pos.
    if (!f.flow && mapping && !in_key_position() && static_cast<std::size_t>(mark.pos) == f.key_pos)
      throw ReadError(at(mark) + "a mapping key without ':'");
  }
  NodeId id = k_null_node;
  if (anchor) id = add(YamlNode{YamlKind::null_value, YamlType::none, true, false, 0, 0});
  remember(anchor, id);
  attach(id, mark);
}

void YamlTree::OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) {
  if (anchor >= m_anchors.size()) throw ReadError(at(mark) + "unknown alias");
  const NodeId id = m_anchors[anchor];
  // start refuses a collection written out as a key; this catches one reached through an alias.
  if (in_key_position() && (m_nodes[id].kind == YamlKind::mapping || m_nodes[id].kind == YamlKind::sequence))
    throw ReadError(at(mark) + "a mapping or sequence as a key");
  attach(id, mark);
}

void YamlTree::OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                        const std::string& value) {
  // The offset is taken before the text is appended below. By default a scalar is a string, falsy
  // when empty.
  YamlNode n{YamlKind::scalar, YamlType::string, value.empty(), false, static_cast<std::uint32_t>(m_text.size()),
             static_cast<std::uint32_t>(value.size())};
  // Read before attach, which adds this scalar and flips the answer.
  const bool key = in_key_position();
  // yaml-cpp gives untagged plain scalars the tag "?" and untagged quoted ones "!", so only plain
  // text has its type resolved.
  if (tag == "?") {
    n.type = resolve_plain(value, n.falsy);
    // As a key, this is ordinary text.
    if (n.type == YamlType::value_key && key) n.type = YamlType::string;
    if ((n.type == YamlType::merge_key || n.type == YamlType::value_key) && !key)
      throw ReadError(at(mark) + "'" + value + "' is not a value");
  } else if (tag == "!" || tag == "!unsafe") {
    n.type = YamlType::string;
  } else if (tag == "!vault" || tag == "!vault-encrypted") {
    n.type = YamlType::other;
    // Holds even for empty text, unlike the string default.
    n.falsy = false;
  } else if (tag.compare(0, k_core.size(), k_core) == 0) {
    const std::string_view t = std::string_view(tag).substr(k_core.size());
    bool zero = false;
    if (t == "str" || t == "python/unicode") {
      n.type = YamlType::string;
    } else if (t == "null") {
      // The text is not checked: !!null abc is none as well.
      n.type = YamlType::none;
      n.falsy = true;
    } else if (t == "bool") {
      std::string lower = value;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
      if (!match_int_1_1(value, zero)) throw ReadError(at(mark) + "not an integer");
      n.type = YamlType::integer;
      n.falsy = zero;
    } else if (t == "float") {
      if (match_float_1_1(value, zero) || match_int_1_1(value, zero)) {
        n.falsy = zero;
      } else {
        char* end = nullptr;
        const double d = std::strtod(value.c_str(), &end);
        // For 12x, strtod stops at offset 2 of 3 and the value is refused. Empty text needs its
        // own test, since there the stop position equals the end.
        if (value.empty() || end != value.c_str() + value.size()) throw ReadError(at(mark) + "not a number");
        n.falsy = d == 0.0;
      }
      n.type = YamlType::floating;
    } else if (t == "binary" || t == "timestamp") {
      n.type = YamlType::other;
    } else if (t == "merge") {
      if (!key) throw ReadError(at(mark) + "a merge key used as a value");
      n.type = YamlType::merge_key;
    } else {
      throw ReadError(at(mark) + "the tag '" + tag + "' does not apply to a scalar");
    }
  } else {
    throw ReadError(at(mark) + "unknown tag '" + tag + "'");
  }
  m_text.append(value);
  // Overwritten by each scalar, so at the end of the document it points to the last one.
  m_last_scalar = static_cast<std::size_t>(mark.pos);
  const NodeId id = add(n);
  remember(anchor, id);
  attach(id, mark);
}

void YamlTree::OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                               YAML::EmitterStyle::value style) {
  bool pairs = false;
  if (!(tag == "?" || tag == "!" || tag == "!unsafe" || tag == std::string(k_core) + "seq")) {
    if (tag == std::string(k_core) + "omap" || tag == std::string(k_core) + "pairs")
      pairs = true;
    else
      throw ReadError(at(mark) + "the tag '" + tag + "' does not apply to a sequence");
  }
  // The has_merge field carries the pairs flag until OnSequenceEnd reads and clears it.
  start(YamlNode{YamlKind::sequence, YamlType::other, true, pairs, 0, 0}, anchor, mark,
        style == YAML::EmitterStyle::Flow);
}

void YamlTree::OnSequenceEnd() {
  const NodeId id = finish();
  YamlNode& n = m_nodes[id];
  if (n.has_merge)  // !!omap / !!pairs: a list of one-pair mappings
    for (std::uint32_t i = 0; i < n.size; ++i) {
      const YamlNode& item = m_nodes[m_items[n.begin + i]];
      // Size counts keys and values separately, so one pair is 2.
      if (item.kind != YamlKind::mapping || item.size != 2) throw ReadError("an ordered map entry is not a one-pair mapping");
    }
  n.has_merge = false;
}

void YamlTree::OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                          YAML::EmitterStyle::value style) {
  YamlType type = YamlType::mapping;
  if (tag == std::string(k_core) + "set") {
    // The kind stays mapping but is_mapping tests the type, so it returns false for a set.
    type = YamlType::other;
  } else if (!(tag == "?" || tag == "!" || tag == "!unsafe" || tag == std::string(k_core) + "map" ||
               tag == std::string(k_core) + "python/dict")) {
    throw ReadError(at(mark) + "the tag '" + tag + "' does not apply to a mapping");
  }
  start(YamlNode{YamlKind::mapping, type, true, false, 0, 0}, anchor, mark, style == YAML::EmitterStyle::Flow);
}

void YamlTree::OnMapEnd() {
  const NodeId id = finish();
  YamlNode& n = m_nodes[id];
  for (std::uint32_t i = 0; i < n.size; i += 2) {
    const YamlNode& key = m_nodes[m_items[n.begin + i]];
    if (key.type != YamlType::merge_key) continue;
    n.has_merge = true;
    const YamlNode& value = m_nodes[m_items[n.begin + i + 1]];
    bool ok = value.kind == YamlKind::mapping;
    if (value.kind == YamlKind::sequence) {
      // An empty list is accepted; one item that is not a mapping makes the whole list fail.
      ok = true;
      for (std::uint32_t j = 0; j < value.size; ++j) ok &= m_nodes[m_items[value.begin + j]].kind == YamlKind::mapping;
    }
    if (!ok) throw ReadError("a merge key needs a mapping or a list of mappings");
  }
}

NodeId YamlTree::add(const YamlNode& n) {
  // Keeps each index within NodeId. Adding may move the table, so hold ids, not references, across
  // this call.
  if (m_nodes.size() >= std::numeric_limits<NodeId>::max() - 1) throw ReadError("file too large");
  m_nodes.push_back(n);
  return static_cast<NodeId>(m_nodes.size() - 1);
}

void YamlTree::remember(YAML::anchor_t anchor, NodeId id) {
  if (!anchor) return;
  // Anchor 3 with two slots grows the table to four; skipped slots point to the null node.
  if (m_anchors.size() <= anchor) m_anchors.resize(anchor + 1, k_null_node);
  m_anchors[anchor] = id;
}

bool YamlTree::in_key_position() const {
  // An even number of children since the frame opened means a key comes next: with pending at 5
  // and six ids stored, one key is waiting for its value.
  return !m_stack.empty() && m_nodes[m_stack.back().node].kind == YamlKind::mapping &&
         (m_pending.size() - m_stack.back().pending) % 2 == 0;
}

void YamlTree::attach(NodeId id, const YAML::Mark& mark) {
  if (m_stack.empty()) {
    m_root = id;
    m_has_root = true;
    return;
  }
  // Must come before the push, which turns the key position into a value position.
  if (in_key_position()) m_stack.back().key_pos = static_cast<std::size_t>(mark.pos);
  m_pending.push_back(id);
}

void YamlTree::start(const YamlNode& n, YAML::anchor_t anchor, const YAML::Mark& mark, bool flow) {
  if (in_key_position()) throw ReadError(at(mark) + "a mapping or sequence as a key");
  const NodeId id = add(n);
  remember(anchor, id);
  // Attached before its frame is pushed, so the collection counts as a child of its parent and its
  // own children start after it. The anchor is already known, so an alias inside the collection
  // resolves to this id.
  attach(id, mark);
  m_stack.push_back(Frame{id, m_pending.size(), flow, std::string_view::npos});
}

NodeId YamlTree::finish() {
  const Frame f = m_stack.back();
  m_stack.pop_back();
  YamlNode& n = m_nodes[f.node];
  // With pending ids 7, 8, 9, a frame starting at 1 and four items stored, begin is 4, size is 2,
  // and pending shrinks back to 7. Inner collections finish first, so each one's items lie side by
  // side in m_items.
  n.begin = static_cast<std::uint32_t>(m_items.size());
  n.size = static_cast<std::uint32_t>(m_pending.size() - f.pending);
  n.falsy = n.size == 0;
  m_items.insert(m_items.end(), m_pending.begin() + static_cast<std::ptrdiff_t>(f.pending), m_pending.end());
  m_pending.resize(f.pending);
  return f.node;
}
