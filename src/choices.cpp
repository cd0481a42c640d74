/*
 * Turns dialog answers or command-line values into an inventory, a list of roles and a host limit,
 * and throws when a value cannot be used. The role dialog and the command-line checks take their
 * names from list_roles_inside(), so both go by the same set of roles. The limit dialog and the
 * --limit rows likewise share limit_table(), and a custom line goes last as one item.
 * check_limit() takes a finished limit and holds it against the hosts of a listing. Nothing is
 * kept between calls, so the role directories are read again each time.
 */
#include "choices.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>

#include "console.hpp"
#include "errors.hpp"
#include "dialog/dialog_screen.hpp"
#include "host_listing.hpp"
#include "inventory/inventory.hpp"
#include "limit_table.hpp"
#include "path_containment.hpp"
#include "settings.hpp"
#include "dialog/terminal.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

std::vector<std::string> list_role_names(const fs::path& roles_dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(roles_dir, ec);
  // This test stands before the one on ec because status() can set ec for a missing path too. The
  // other way round, an absent directory would throw instead of giving an empty list.
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) throw Failure("cannot read the roles directory " + roles_dir.string() + ": " + ec.message());
  if (st.type() != fs::file_type::directory)
    throw Failure("the roles directory " + roles_dir.string() + " is not a directory");

  std::vector<std::string> names;
  fs::directory_iterator it(roles_dir, ec);
  if (ec) throw Failure("cannot list the roles directory " + roles_dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code: an entry whose type cannot be read is left out, while ec speaks only
    // for the iteration itself.
    std::error_code entry_ec;
    // is_directory follows symlinks; a dangling one is not a role.
    if (it->is_directory(entry_ec)) names.push_back(it->path().filename().string());
  }
  // A failed increment(ec) makes the iterator equal to the end iterator, so the loop can finish
  // without reaching its break. This test keeps a partial listing from passing as a complete one.
  if (ec) throw Failure("cannot list the roles directory " + roles_dir.string() + ": " + ec.message());
  // Directory iteration has no fixed order; the sort keeps the dialog rows and the error texts the
  // same from run to run.
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  return names;
}

std::vector<std::string> list_roles_inside(const fs::path& clone_dir, std::vector<std::string>& warnings) {
  const fs::path roles_dir = clone_dir / "roles";
  // Only Containment::outside stops here. With another result list_role_names() decides, and tells
  // an absent directory from an unreadable one.
  if (real_path_within(clone_dir, roles_dir) == Containment::outside) {
    // Warnings are collected, not printed, so that the caller decides: select_roles() and
    // given_roles() print them, check_skipped_roles() does not.
    warnings.push_back("the roles directory " + roles_dir.string() + " leads outside the working copy; no roles offered");
    return {};
  }
  std::vector<std::string> names;
  for (std::string& name : list_role_names(roles_dir)) {
    // Each role is checked as well, since a symlink in a roles directory that lies inside can
    // still lead out.
    if (real_path_within(clone_dir, roles_dir / name) == Containment::outside) {
      warnings.push_back("role " + name + " leads outside the working copy; not offered");
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::string read_custom_hosts(std::istream& in) {
  std::string line;
  // getline() fails only when the input ends before a single character; a bare line end succeeds
  // and gives an empty string.
  if (!std::getline(in, line)) throw Failure("end of input at the custom hosts prompt");
  return line;
}

std::vector<std::string> limit_with_custom_hosts(const std::vector<std::string>& ticked,
                                                 const std::string& typed) {
  std::vector<std::string> limit;
  for (const std::string& value : ticked)
    if (value != k_custom_row) limit.push_back(value);
  // Appended even when empty, so the result has at least one item and empty() tells nothing about
  // it. select_limit() asks limit_names_no_pattern() instead.
  limit.push_back(typed);
  return limit;
}

std::string select_inventory() {
  DialogContent content;
  content.mode = DialogMode::single;
  content.title = std::string("Inventory Selection - Version ") + VERSION;
  content.text = "Select inventory file:";
  for (const char* name : k_inventories) content.entries.push_back({name, name});
  const std::optional<std::vector<std::string>> chosen = run_dialog(content);
  // A cancel and an empty answer end alike; the second test also keeps front() off an empty
  // vector.
  if (!chosen || chosen->empty()) throw QuietExit(0);
  return chosen->front();
}

std::vector<std::string> select_roles(const fs::path& clone_dir, const std::vector<std::string>& skipped) {
  std::vector<std::string> warnings;
  std::vector<std::string> names = list_roles_inside(clone_dir, warnings);
  for (const std::string& warning : warnings) warn(warning);
  // Skipped names go before the emptiness test, so with the one role web and web skipped no dialog
  // comes up. A skipped name that is no role changes nothing here; check_skipped_roles() reports
  // it.
  std::erase_if(names, [&](const std::string& name) {
    return std::find(skipped.begin(), skipped.end(), name) != skipped.end();
  });
  if (names.empty()) return {};
  DialogContent content;
  content.mode = DialogMode::multi;
  content.title = "Role Selection";
  content.text = "Select roles to execute (for info/log only):";
  content.entries.reserve(names.size());
  for (const std::string& name : names) content.entries.push_back({name, name});
  std::optional<std::vector<std::string>> chosen = run_dialog(content);
  if (!chosen) return {};
  // Returning *chosen without the move would copy the vector, because only a whole local variable
  // is moved implicitly.
  return std::move(*chosen);
}

std::vector<std::string> select_limit(const InventoryListing& listing, const std::vector<LimitRow>& site_rows,
                                      const std::string& block) {
  for (const std::string& warning : listing.warnings) warn(warning);
  // One write for the whole listing: inventories can hold many thousand hosts.
  if (!listing.hosts.empty()) print_line(block);

  DialogContent content;
  content.mode = DialogMode::multi;
  content.title = "Inventory Limit";
  content.text = "Select host limit:";
  // The pattern becomes the entry's value and the label its text, so the answer holds patterns and
  // can be compared with k_custom_row below.
  for (LimitRow& row : limit_table(site_rows)) content.entries.push_back({std::move(row.pattern), std::move(row.label)});
  const std::optional<std::vector<std::string>> chosen = run_dialog(content);
  if (!chosen || chosen->empty()) throw QuietExit(0);
  if (std::find(chosen->begin(), chosen->end(), k_custom_row) == chosen->end()) return *chosen;

  // On the terminal, like the dialogs: standard output may be a log file.
  show_on_terminal("Enter custom hosts (comma-separated): ");
  // The check that follows needs the merged limit, not the typed line alone: an empty line beside
  // a ticked "all" gives {"all", ""} and passes, while with only the custom row ticked it is
  // refused.
  std::vector<std::string> limit = limit_with_custom_hosts(*chosen, read_custom_hosts(std::cin));
  // Ansible takes a limit without any pattern as no limit at all: every host.
  if (limit_names_no_pattern(limit)) throw Refusal("the host limit names no host; nothing was run", 0);
  return limit;
}

namespace {

// Failure naming the first of `names` (given with `option`) that is not among `offered`.
void require_offered(const fs::path& clone_dir, const std::vector<std::string>& offered,
                     const std::vector<std::string>& names, const char* option) {
  // An empty `names` passes whatever is offered, and repeated names are accepted. With only web
  // offered, db fails with "it offers ['web']".
  for (const std::string& name : names)
    if (std::find(offered.begin(), offered.end(), name) == offered.end())
      throw Failure(std::string(option) + " '" + name + "' is not a role of " + (clone_dir / "roles").string() +
                    (offered.empty() ? ", which offers none" : ": it offers " + render_list(offered)));
}

}  // namespace

std::vector<std::string> given_roles(const fs::path& clone_dir, const std::vector<std::string>& names) {
  std::vector<std::string> warnings;
  const std::vector<std::string> offered = list_roles_inside(clone_dir, warnings);
  // Printed before the check, so that the warning about a role left out stands above the Failure
  // for asking for it.
  for (const std::string& warning : warnings) warn(warning);
  require_offered(clone_dir, offered, names, "--role");
  return names;
}

void check_skipped_roles(const fs::path& clone_dir, const std::vector<std::string>& skipped,
                         const std::vector<std::string>& ticked) {
  std::vector<std::string> warnings;
  // Runs over the whole list first, so an unknown name is reported before a clash with `ticked`.
  require_offered(clone_dir, list_roles_inside(clone_dir, warnings), skipped, "--skip-role");
  for (const std::string& name : skipped)
    if (std::find(ticked.begin(), ticked.end(), name) != ticked.end())
      throw Failure("--skip-role '" + name + "' is also ticked: a role is either run or skipped");
}

std::vector<std::string> given_limit(const InventoryListing& listing, const std::vector<LimitRow>& site_rows,
                                     const GivenChoices& choices) {
  for (const std::string& warning : listing.warnings) warn(warning);
  // Returned before the table is built: limit_rows and limit_custom are not looked at then.
  if (choices.limit) return *choices.limit;
  const std::vector<LimitRow> table = limit_table(site_rows);
  std::vector<std::string> limit;
  for (const std::string& given : choices.limit_rows) {
    // Makes the test for one of the two passes below. by_label is captured by value because it is
    // a parameter of this outer lambda and is gone once the inner one is returned; a reference
    // would dangle.
    const auto is_row = [&](bool by_label) {
      return [&, by_label](const LimitRow& row) {
        return row.pattern != k_custom_row && (by_label ? row.label : row.pattern) == given;
      };
    };
    // Two passes, so that a value wins over a label even from a later row. With the rows (pattern
    // a, label b) and (pattern b, label c), "b" picks the second; testing both in one pass would
    // pick the first.
    auto row = std::find_if(table.begin(), table.end(), is_row(false));
    if (row == table.end()) row = std::find_if(table.begin(), table.end(), is_row(true));
    if (row == table.end()) {
      std::vector<std::string> rows;
      for (const LimitRow& r : table)
        if (r.pattern != k_custom_row) rows.push_back(r.label + ": " + r.pattern);
      throw Failure("--limit '" + given +
                    "' is neither a value nor a label of the host-limit table (limit_table.yml, or the built-in rows): "
                    "its rows are " + render_list(rows) + "; for a pattern of your own, give --limit-custom '" + given +
                    "'");
    }
    // Compares patterns, not the words given, so a row named once by value and once by label is
    // caught too.
    if (std::find(limit.begin(), limit.end(), row->pattern) != limit.end())
      throw Failure("--limit '" + given + "' names the row '" + row->label + "' a second time");
    limit.push_back(row->pattern);
  }
  if (choices.limit_custom) limit.push_back(*choices.limit_custom);
  return limit;
}

std::optional<std::size_t> check_limit(const InventoryListing& listing, const std::string& inventory,
                                       const std::vector<std::string>& limit, const std::filesystem::path& working_dir) {
  if (!listing.inventory) {
    note("the limit was not checked: " + (listing.warnings.empty() ? inventory + " could not be read"
                                                                    : listing.warnings.front()));
    return std::nullopt;
  }
  // Comes after the test of listing.inventory, so that a listing without one gets the note even
  // when its host list is empty.
  if (listing.hosts.empty()) throw Failure(inventory + " holds no host: nothing to run");
  const std::string joined = join(limit);
  const LimitMatch match = match_limit(listing, joined, working_dir);
  if (!match.refused.empty()) throw Failure(match.refused);
  // Has to precede the test of matched: a count that was never made must not be taken for 0
  // matches, which throws.
  if (!match.checked) {
    note("the limit was not checked: " + match.not_checked);
    return std::nullopt;
  }
  if (match.matched == 0) throw Failure("the limit matches no host of " + inventory + ": " + joined);
  note("the limit matches " + std::to_string(match.matched) + " of " + std::to_string(match.hosts) +
       " hosts of " + inventory);
  // At least one host matched by now, so a pattern without a host is only worth a warning, and the
  // count returned is never 0.
  for (const std::string& pattern : match.patterns_unmatched)
    warn("the pattern '" + pattern + "' of the limit matches no host of " + inventory);
  if (const std::size_t n = match.file_patterns_unmatched; n != 0)
    warn(n == 1 ? "1 pattern read from a limit file matches no host of " + inventory
                : std::to_string(n) + " patterns read from limit files match no host of " + inventory);
  return match.matched;
}
