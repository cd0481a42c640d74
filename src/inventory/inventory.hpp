#pragma once
// Lists the hosts of an Ansible inventory file in the order
// `ansible -i FILE all --list-hosts` prints them: YAML inventories first,
// and, when the YAML reader refuses the file, Ansible's INI format.
//
// Rules kept from Ansible's own readers:
// - JSON first: a file tried as YAML that is JSON (Python's json: NaN and
//   Infinity too) is read as that JSON, as Ansible's loader reads it.
// - YAML: every value is built as PyYAML builds it (a timestamp or int
//   Python cannot build fails the file); the top level is a mapping of groups; a group is a mapping (or
//   empty) with `vars`, `children` and `hosts`; a section may be a single
//   string; host values are mappings or empty; anchors, aliases and merge
//   keys (`<<`) resolve as in YAML 1.1; `!vault` and `!unsafe` are accepted,
//   unknown tags refuse the file; a key given twice keeps its first place
//   and its last value, with Ansible's warning. The text is parsed by
//   libyaml, the parser Ansible's loader uses, so what it refuses is refused.
// - INI values are Python literals: a group priority must be what int()
//   takes of ast.literal_eval's result.
// - INI: `[group]`, `[group:children]`, `[group:vars]`, `host key=value`
//   (shell-quoted), `#`/`;` comments; hosts before any section are ungrouped.
// - Host patterns: an optional `:port` is dropped; `[a:b]`, `[a:b:step]`,
//   `[01:10]` (zero padding kept) and `[a:f]` ranges expand, several per name.
// - Order: hosts directly in `all`, then group by group, walking the groups
//   level by level from `all` (top-level groups in file order, then their
//   children in file order); a host is listed where it first appears.
//   Ansible walks levels below the first through an unordered set, so for
//   groups two or more levels deep it may print another interleaving.
// - A reader that gives up keeps what it added before the error; if neither
//   reads the file, one warning says why and the hosts kept are listed.
// - Bounds: a file over k_max_inventory_file_bytes, or host patterns that
//   expand past the limits of host_pattern.hpp (256 MiB of names), give one
//   warning and no hosts at all.
// Warnings never quote variable values.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Inventory;  // the groups and hosts read, for match_limit()

struct InventoryListing {
  std::vector<std::string> hosts;     // each host once, in Ansible's order
  std::vector<std::string> warnings;  // one line each; hosts read before an error are kept
  // The groups and hosts as read: set when a reader (or ansible-inventory's
  // listing) read the file, unset when nothing was.
  std::shared_ptr<const Inventory> inventory;
  // Neither reader could read the file, which was there and within the
  // bounds: one of Ansible's other plugins (TOML, say) may still read it.
  bool refused = false;
  // The file is an inventory plugin's configuration, as Ansible's auto plugin
  // tells one: a .yml or .yaml name, YAML whose top-level mapping has a
  // `plugin` key with a value Python takes as true. Only Ansible itself can
  // list it; hosts and warnings are then empty.
  bool plugin_configuration = false;
};

constexpr std::size_t k_max_inventory_file_bytes = std::size_t{256} << 20;

// Reads `text` as an inventory file that Ansible would try as YAML first.
InventoryListing list_inventory_hosts(std::string_view text);
// A missing or unreadable file, or one that is no regular file (a directory,
// a FIFO, a device: never waited on), gives no hosts and a warning
// "cannot read inventory FILE: why". Ansible tries
// the YAML reader only on names without an extension or ending in .yml,
// .yaml or .json; so does this. The file is parsed once, which also tells a
// plugin configuration (InventoryListing::plugin_configuration) apart.
InventoryListing read_inventory_file(const std::filesystem::path& file);

// No hosts and the one warning that says why.
InventoryListing no_hosts(std::string warning);

// What a --limit keeps of an inventory's hosts, evaluated as Ansible's
// InventoryManager does for `all --limit LIMIT`:
// - The limit is split on "," when it holds one; else it is one pattern when
//   it is one address (host ranges and IPv6 included); else the runs between
//   blanks, ':', '[' and ']' are the patterns, a complete "[...]" part
//   counting in its run. Each is stripped.
// - "@FILE" is replaced by the lines of FILE (relative to `working_dir`,
//   the run's working directory; "\n", "\r\n" and "\r" end a line), each
//   stripped, one pattern each, never split. A missing FILE or one that is
//   no regular file refuses the limit, as Ansible stops on it.
// - Patterns without a prefix come first (their union, in order), then "&"
//   ones (intersection), then "!" ones (exclusion), `all` when there are
//   only prefixed ones. A pattern that is a host's name, prefix and all, adds
//   that host; otherwise the groups it matches (fnmatch: "*", "?", "[...]",
//   over the whole name, case-sensitive) give their hosts and those below
//   them, and the hosts it matches join when no group did or it holds ".",
//   "?", "*" or "[".
// - A [subscript] ("web[0]", "web[-1]", "web[1:3]", "web[2:]", numbers of
//   any size) picks from that list in Ansible's order: a group's own hosts,
//   then those of the groups below, level by level; an index past either
//   end selects nothing at all, as Ansible then refuses the selection.
// - A localhost name (localhost, 127.0.0.1, ::1) that matches nothing is the
//   inventory's first host of such a name, else Ansible's implicit localhost.
// - What is kept are the hosts of the play for `all` the selection holds:
//   never the implicit localhost.
// - "~REGEX" matches from the start of each group and host name, as
//   Python's re.match does (python_regex.hpp), hosts as well as groups.
// Not checked: a regex python_regex.hpp refuses, a subscript over a group
// below which two groups of one level have child groups (Ansible's order
// changes from run to run there), a prefix with no pattern after it
// ("!", where Ansible fails), and a limit file larger than 64 MiB or not UTF-8.
struct LimitMatch {
  bool checked = false;
  std::string not_checked;                      // why, when not checked
  std::string refused;                          // why Ansible stops on the limit itself, when it does
  std::size_t matched = 0;                      // hosts the limit keeps
  std::vector<std::string> selected;            // their names, in no promised order
  std::size_t hosts = 0;                        // hosts of the inventory
  std::vector<std::string> patterns_unmatched;  // typed patterns that match no host, as written
  std::size_t file_patterns_unmatched = 0;      // the same from limit files: counted, never shown
};
LimitMatch match_limit(const InventoryListing& listing, std::string_view limit,
                       const std::filesystem::path& working_dir);

// Whether Ansible reads no pattern at all in `limit`, split as above (",",
// ":", blanks and brackets alone): it then applies no limit and runs on
// every host.
bool limit_holds_no_pattern(std::string_view limit);

// The hosts of `ansible-inventory --list` output, in the order Ansible's
// `all` pattern gives them: the groups walked level by level from `all`
// along each group's `children`, each host once. Output that is not that
// JSON gives no hosts and one warning naming `source`.
InventoryListing hosts_from_ansible_listing(std::string_view json, std::string_view source);
