#pragma once
// The operator's three choices: inventory, roles and host limit.

#include <filesystem>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "inventory/inventory.hpp"
#include "limit_table.hpp"

// Single-choice dialog over the two fixed inventories. A cancel throws
// QuietExit(0).
std::string select_inventory();

// Multi-choice dialog over the role directories of `clone_dir`/roles that
// stay inside the working copy (list_roles_inside), but for the `skipped`
// ones; no dialog and an empty list when there are none. Cancel or nothing
// ticked gives the empty list.
std::vector<std::string> select_roles(const std::filesystem::path& clone_dir,
                                      const std::vector<std::string>& skipped = {});

// Prints `listing` (of hosts_roles.yml: its warnings, then its hosts), then
// the host-limit dialog;
// with "custom" ticked, one line read from standard input. A cancel or an
// empty choice throws QuietExit(0); a typed line that leaves the limit
// without any pattern throws Refusal with status 0 (the run ends quietly but
// for its one line); end of input at the prompt throws Failure.
// The table's rows 2 to 11 are `site_rows` (site_limit_rows()).
// `block` is host_block() of the listing's hosts, made ahead.
std::vector<std::string> select_limit(const InventoryListing& listing, const std::vector<LimitRow>& site_rows,
                                      const std::string& block);

// The roles given on the command line (`names`, in order), each one of the
// roles select_roles() would offer; Failure naming the first that is not.
std::vector<std::string> given_roles(const std::filesystem::path& clone_dir, const std::vector<std::string>& names);

// The roles to skip (--skip-role, in order), each one of the roles
// select_roles() would offer and none of them among `ticked`; Failure naming
// the first that is not. Prints nothing: the role choice warns of the roles
// directory.
void check_skipped_roles(const std::filesystem::path& clone_dir, const std::vector<std::string>& skipped,
                         const std::vector<std::string>& ticked);

// The host limit `given` on the command line (given.limit_given()): a
// recorded run's limit as it stands; else each of its rows a row of the
// table select_limit() would show, by its value or its label (the value
// counts first), in order, then the custom line as the typed line would be.
// Prints the listing's warnings as select_limit() does (the hosts only go
// with the dialog). Failure naming a row the table lacks, or a row given twice.
std::vector<std::string> given_limit(const InventoryListing& listing, const std::vector<LimitRow>& site_rows,
                                     const GivenChoices& given);

// The limit against `listing`, the hosts of the chosen `inventory` (listed
// as hosts_roles.yml is), before anything is handed to the playbook: "the limit matches N of M hosts of INVENTORY" on standard
// error, and a warning for each pattern that matches no host (for the
// patterns of a limit file, how many: they are never shown). A limit file
// is read relative to `working_dir`, where the playbook runs. Throws
// Failure when the limit matches no host of an inventory that has some, the
// inventory parses and holds no host, or Ansible would stop on the limit
// itself (a limit file that is missing or no file); prints "the limit was
// not checked: REASON" and returns where the check cannot be made (the file
// cannot be read, or the limit uses what match_limit() does not follow).
// The number of hosts the limit matches; nothing where it was not checked.
std::optional<std::size_t> check_limit(const InventoryListing& listing, const std::string& inventory, const std::vector<std::string>& limit,
                                       const std::filesystem::path& working_dir);

// The names of the entries of `roles_dir` that are directories (symlinks to
// directories too), sorted by byte value; empty when `roles_dir` is absent.
// Throws Failure when it exists but is not a directory or cannot be listed.
std::vector<std::string> list_role_names(const std::filesystem::path& roles_dir);

// The role names of `clone_dir`/roles whose real paths lie inside the real
// path of `clone_dir`. A roles directory leading outside gives no names; each
// name left out, and such a roles directory, adds one warning. Throws as
// list_role_names().
std::vector<std::string> list_roles_inside(const std::filesystem::path& clone_dir,
                                           std::vector<std::string>& warnings);

// One line from `in` without its "\n", exactly as typed otherwise (a last
// line without a line end counts). Throws Failure at end of input.
std::string read_custom_hosts(std::istream& in);

// The ticked values other than "custom", in tick order, then the typed line
// as one item.
std::vector<std::string> limit_with_custom_hosts(const std::vector<std::string>& ticked,
                                                 const std::string& typed);
