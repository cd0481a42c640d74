/*
 * Builds the rows of the host-limit table and checks a site's own ones. site_limit_rows picks the
 * source: with no file it returns the built-in rows, otherwise it checks the path and size, reads
 * the bytes and hands them to parse_limit_table. That function pulls libyaml events one at a time
 * through YamlEvents and throws Failure at the first one that doesn't fit. limit_table then frames
 * the site rows with the two fixed ones.
 */
#include "limit_table.hpp"

#include <yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "errors.hpp"
#include "inventory/inventory.hpp"
#include "path_containment.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_site_rows = 10;
constexpr std::uintmax_t k_max_file_bytes = 64 * 1024;

// libyaml's parser, deleted on every way out.
class YamlEvents {
 public:
  explicit YamlEvents(std::string_view text) {
    yaml_parser_initialize(&m_parser);
    // libyaml keeps a pointer to these bytes and doesn't copy them, so `text` must outlive this
    // object.
    yaml_parser_set_input_string(&m_parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~YamlEvents() {
    if (m_has_event) yaml_event_delete(&m_event);
    yaml_parser_delete(&m_parser);
  }
  // The parser and event own heap buffers that the destructor frees; a copy would free them twice.
  YamlEvents(const YamlEvents&) = delete;
  YamlEvents& operator=(const YamlEvents&) = delete;

  // The next event; nullopt with `error` set when the text is not YAML.
  const yaml_event_t* next(std::string& error) {
    // Frees the previous event and its strings, so a caller must copy what it needs before asking
    // for the next one.
    if (m_has_event) yaml_event_delete(&m_event);
    // On failure there is no event to free, and the false flag keeps the destructor from trying.
    m_has_event = yaml_parser_parse(&m_parser, &m_event) == 1;
    if (!m_has_event) {
      error = std::string(m_parser.problem != nullptr ? m_parser.problem : "not YAML") + " at line " +
              std::to_string(m_parser.problem_mark.line + 1);
      return nullptr;
    }
    return &m_event;
  }

 private:
  yaml_parser_t m_parser;
  yaml_event_t m_event;
  bool m_has_event = false;
};

}  // namespace

const std::vector<LimitRow>& built_in_site_rows() {
  static const std::vector<LimitRow> k_rows = {
      {"web01.infra.lan", "web01"},       {"web02.infra.lan", "web02"},     {"db01.infra.lan", "db01"},
      {"backup01.infra.lan", "backup01"}, {"monitor01.infra.lan", "monitor01"}, {"ubuntu2204", "Ubuntu 22.04"},
      {"ubuntu2404", "Ubuntu 24.04"},     {"debian11", "Debian 11"},        {"debian12", "Debian 12"},
      {"rocky9", "Rocky 9"},
  };
  return k_rows;
}

bool limit_names_no_pattern(const std::vector<std::string>& limit) {
  return limit_holds_no_pattern(join(limit));  // as ansible-playbook gets it
}

std::vector<LimitRow> limit_table(const std::vector<LimitRow>& site) {
  std::vector<LimitRow> rows;
  rows.reserve(site.size() + 2);
  rows.push_back({"all", "All hosts"});
  rows.insert(rows.end(), site.begin(), site.end());
  rows.push_back({k_custom_row, "Custom hosts (comma-separated)"});
  return rows;
}

// Works on raw parser events, so no YAML types are resolved: `label: 12` gives the text "12". An
// alias is an event of its own, not a scalar or mapping, and is refused wherever an entry, key or
// value is due.
std::vector<LimitRow> parse_limit_table(std::string_view text, const std::string& file) {
  const std::string shape = "a list of ten entries, each with a label and a pattern";
  auto fail = [&](const std::string& why) -> Failure { return Failure(file + ": " + why); };
  YamlEvents events(text);
  std::string error;
  auto next = [&]() -> const yaml_event_t& {
    const yaml_event_t* event = events.next(error);
    if (event == nullptr) throw fail(error);
    return *event;
  };
  auto expect = [&](yaml_event_type_t type) {
    if (next().type != type) throw fail("it is not " + shape);
  };
  expect(YAML_STREAM_START_EVENT);
  expect(YAML_DOCUMENT_START_EVENT);
  expect(YAML_SEQUENCE_START_EVENT);
  std::vector<LimitRow> rows;
  for (;;) {
    const yaml_event_t& start = next();
    if (start.type == YAML_SEQUENCE_END_EVENT) break;
    const std::string entry = "entry " + std::to_string(rows.size() + 1);
    // Tested once another entry starts, so an eleventh is refused before its content is looked at.
    if (rows.size() == k_site_rows) throw fail("it has more than ten entries");
    if (start.type != YAML_MAPPING_START_EVENT) throw fail(entry + " is not a mapping with a label and a pattern");
    std::optional<std::string> label, pattern;
    for (;;) {
      const yaml_event_t& key = next();
      if (key.type == YAML_MAPPING_END_EVENT) break;
      if (key.type != YAML_SCALAR_EVENT) throw fail(entry + " has a key that is not text");
      // Copied because fetching the value below frees the key's event.
      const std::string name(reinterpret_cast<const char*>(key.data.scalar.value), key.data.scalar.length);
      // Points at the optional this key fills; one already filled means the key was repeated.
      std::optional<std::string>* slot = name == "label" ? &label : name == "pattern" ? &pattern : nullptr;
      if (slot == nullptr) throw fail(entry + " has a key other than label and pattern: '" + name + "'");
      if (*slot) throw fail(entry + " gives its " + name + " twice");
      const yaml_event_t& value = next();
      if (value.type != YAML_SCALAR_EVENT) throw fail(entry + ": its " + name + " is not text");
      const std::string text_value(reinterpret_cast<const char*>(value.data.scalar.value), value.data.scalar.length);
      if (text_value.empty()) throw fail(entry + ": its " + name + " is empty");
      if (has_control_character(text_value)) throw fail(entry + ": its " + name + " holds a control character");
      *slot = text_value;
    }
    // With both missing, the message names the label.
    if (!label || !pattern) throw fail(entry + " has no " + (label ? "pattern" : "label"));
    if (pattern->find_first_of(", \t") != std::string::npos)
      throw fail(entry + ": its pattern '" + *pattern + "' holds a comma or blank: one host pattern a row");
    rows.push_back({std::move(*pattern), std::move(*label)});
  }
  // Only too few can get here, such as 9; more than ten has already thrown.
  if (rows.size() != k_site_rows)
    throw fail("it has " + std::to_string(rows.size()) + " entries, not ten: " + shape);
  expect(YAML_DOCUMENT_END_EVENT);
  if (next().type != YAML_STREAM_END_EVENT) throw fail("it holds more than one document");
  return rows;
}

std::vector<LimitRow> site_limit_rows(const fs::path& clone_dir) {
  const fs::path file = clone_dir / "limit_table.yml";
  const std::string shown = file.string();
  std::error_code ec;
  // Doesn't follow links, so a dangling link counts as present and doesn't bring in the built-in
  // rows.
  const fs::file_status status = fs::symlink_status(file, ec);
  if (status.type() == fs::file_type::not_found) return built_in_site_rows();
  if (real_path_within(clone_dir, file) == Containment::outside)
    throw Failure(shown + " leads outside the working copy: the site's limit table must be in it");
  // Follows links, so a link to a regular file inside the working copy is accepted.
  if (!fs::is_regular_file(file, ec)) throw Failure(shown + " is not a regular file");
  // On an error file_size returns the largest uintmax_t, so a size that can't be read is refused
  // here too.
  if (fs::file_size(file, ec) > k_max_file_bytes) throw Failure(shown + " is larger than 64 KiB");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw Failure("cannot read " + shown + ": " + std::strerror(errno));
  return parse_limit_table(text.str(), shown);
}
