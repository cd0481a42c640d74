#pragma once
// The host-limit dialog's table: "All hosts", the site's own ten rows, and
// "Custom hosts". A site gives its ten rows in `limit_table.yml` at the top of
// the working copy; without that file the built-in rows stand.
//
// The file is a YAML list of exactly ten mappings, each with `label` (what the
// dialog shows) and `pattern` (the Ansible host pattern the row adds to the
// limit), both non-empty text without control characters, a pattern without
// a comma or blank:
//
//   - label: web01
//     pattern: web01.infra.lan
//   - label: Ubuntu 22.04
//     pattern: ubuntu2204
//   ...

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct LimitRow {
  std::string pattern;  // the dialog entry's value
  std::string label;
};

// The value of the last row, whose tick asks for a typed line.
inline constexpr const char* k_custom_row = "custom";

// True when the limit's items, joined with ",", hold no pattern as Ansible
// splits them (only commas, blanks, and without a comma ':' or brackets):
// Ansible would take that for no limit and run on every host.
bool limit_names_no_pattern(const std::vector<std::string>& limit);

// The twelve rows with `site` (ten) as rows 2 to 11.
std::vector<LimitRow> limit_table(const std::vector<LimitRow>& site);

// The built-in ten site rows.
const std::vector<LimitRow>& built_in_site_rows();

// The ten rows `text` (the file's bytes) gives. Throws Failure naming `file`
// and, where there is one, the entry (1-based) that breaks the rules.
std::vector<LimitRow> parse_limit_table(std::string_view text, const std::string& file);

// The site rows for the working copy `clone_dir`: from its limit_table.yml
// when it exists, else the built-in ones. A file that leads outside the
// working copy, is no regular file, is larger than 64 KiB or breaks the rules
// throws Failure naming it: the site meant its own rows, and the built-in
// ones would mislead.
std::vector<LimitRow> site_limit_rows(const std::filesystem::path& clone_dir);
