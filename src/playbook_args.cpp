/*
 * Turns the operator's choices into an argument list, and reads the operator's own extra arguments
 * by the rules of option abbreviation and bundling. Two constant tables, one of long and one of
 * short options, record which launcher choice an option touches and whether it takes a value; the
 * refusing, masking and check or diff functions all consult them, so a new ansible-playbook option
 * belongs there. The list builder does not judge the extra arguments but appends them as given:
 * refusing is a separate call for one argument at a time. No state is kept between calls.
 */
#include "playbook_args.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "utf8.hpp"

namespace fs = std::filesystem;

// The fixed part comes first, then the optional pairs, then `extra`. Each element becomes one
// argument, so nothing is quoted or escaped: a limit of {"db01", "web01, web02"} stays a single
// value, spaces included.
std::vector<std::string> build_playbook_args(const std::string& inventory, const fs::path& playbook,
                                             const fs::path& password_file, const std::vector<std::string>& limit,
                                             const std::vector<std::string>& roles,
                                             const std::vector<std::string>& skipped_roles,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> args{"ansible-playbook", "-i", inventory, playbook.string(), "--vault-password-file",
                                password_file.string()};
  // A value that begins with "-" would be read as an option of its own: it
  // goes joined to its option instead.
  auto add_option = [&args](const char* option, std::string value) {
    // Only the first character of the joined value counts. {"-x", "web"} joins to "-x,web" and
    // becomes "--tags=-x,web", while {"web", "-x"} joins to "web,-x" and stays two arguments.
    if (value.starts_with('-')) {
      args.push_back(std::string(option) + "=" + value);
    } else {
      args.push_back(option);
      args.push_back(std::move(value));
    }
  };
  // Only a list holding exactly the item "all" drops the option. "ALL", an empty string, or "all"
  // beside another item still gives --limit, and so does an empty list.
  if (!(limit.size() == 1 && limit.front() == "all")) add_option("--limit", join(limit));
  if (!roles.empty()) add_option("--tags", join(roles));
  if (!skipped_roles.empty()) add_option("--skip-tags", join(skipped_roles));
  // Last, so that a "--" among the operator's arguments cannot turn the launcher's own options
  // into playbook names.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

namespace {

// A tag name to which Ansible gives a meaning of its own. Both is_special_tag() and
// role_tag_warnings() read the table below, which keeps the two in agreement.
struct Special {
  const char* tag;
  // Completes the warning "--tags TAG runs ...", so it is a phrase without a full stop.
  const char* runs;
};
constexpr Special k_special[] = {
    {"all", "every task of the playbook, tagged or not"},
    {"tagged", "every tagged task of the playbook"},
    {"untagged", "every untagged task of the playbook"},
    {"always", "only the tasks tagged always, which run whatever is chosen"},
    {"never", "the tasks tagged never, which otherwise never run"},
};

}  // namespace

// The comparison is exact and case-sensitive: "all" matches, "All" and "all-in-one" do not. A
// comma anywhere is enough by itself, whatever the parts are.
bool is_special_tag(std::string_view role) {
  if (role.find(',') != std::string_view::npos) return true;
  for (const Special& special : k_special)
    if (role == special.tag) return true;
  return false;
}

// Gives at most one warning for a role, in the order of `roles`; an ordinary name adds nothing, so
// an empty result means that each role is read as its own tag.
std::vector<std::string> role_tag_warnings(const std::vector<std::string>& roles) {
  std::vector<std::string> warnings;
  for (const std::string& role : roles) {
    if (role.find(',') != std::string::npos) {
      // Lists the parts in quotes: the first opens with a quote alone, later ones with a comma and
      // a space before it, so "web,db" becomes 'web', 'db'.
      std::string tags;
      for (const std::string_view tag : split_at(role, ','))
        tags.append(tags.empty() ? "'" : ", '").append(tag).append("'");
      warnings.push_back("role '" + role + "' holds a comma: Ansible reads it as the tags " + tags);
      continue;
    }
    for (const Special& special : k_special)
      if (role == special.tag)
        warnings.push_back("role '" + role + "' is one of Ansible's special tags: --tags " + role + " runs " +
                           special.runs + ", not the role alone");
  }
  return warnings;
}

namespace {

// The launcher's choice that an option would override. With `none` the launcher has no say and the
// option passes; any other value makes the refusing functions reject it and selects the reason
// they give.
enum class Decided { none, inventory, limit, tags, vault_password };

// One of ansible-playbook's options: a long name without its "--", or a
// short letter.
struct PlaybookOption {
  std::string_view name;
  Decided decided;
  // Decides where a value ends and the next option begins. A wrong entry would make the functions
  // below take a value for an option, or an option for a value.
  bool takes_value;
};

// Every long option: an abbreviation counts as the option it would be read
// as, so the whole list is needed to tell `--lim` (--limit) from `--list-tags`.
constexpr PlaybookOption k_long_options[] = {
    {"help", Decided::none, false},
    {"version", Decided::none, false},
    {"verbose", Decided::none, false},
    {"private-key", Decided::none, true},
    {"key-file", Decided::none, true},
    {"user", Decided::none, true},
    {"connection", Decided::none, true},
    {"timeout", Decided::none, true},
    {"ssh-common-args", Decided::none, true},
    {"sftp-extra-args", Decided::none, true},
    {"scp-extra-args", Decided::none, true},
    {"ssh-extra-args", Decided::none, true},
    {"ask-pass", Decided::none, false},
    {"connection-password-file", Decided::none, true},
    {"conn-pass-file", Decided::none, true},
    {"force-handlers", Decided::none, false},
    {"flush-cache", Decided::none, false},
    {"become", Decided::none, false},
    {"become-method", Decided::none, true},
    {"become-user", Decided::none, true},
    {"ask-become-pass", Decided::none, false},
    {"become-password-file", Decided::none, true},
    {"become-pass-file", Decided::none, true},
    {"skip-tags", Decided::none, true},
    {"check", Decided::none, false},
    {"diff", Decided::none, false},
    {"list-hosts", Decided::none, false},
    {"extra-vars", Decided::none, true},
    {"forks", Decided::none, true},
    {"module-path", Decided::none, true},
    {"syntax-check", Decided::none, false},
    {"list-tasks", Decided::none, false},
    {"list-tags", Decided::none, false},
    {"step", Decided::none, false},
    {"start-at-task", Decided::none, true},
    {"inventory", Decided::inventory, true},
    {"inventory-file", Decided::inventory, true},
    {"limit", Decided::limit, true},
    {"tags", Decided::tags, true},
    {"vault-id", Decided::vault_password, true},
    {"vault-password-file", Decided::vault_password, true},
    {"vault-pass-file", Decided::vault_password, true},
    {"ask-vault-password", Decided::vault_password, false},
    {"ask-vault-pass", Decided::vault_password, false},
};

// Every short option; in a bundle, the first that takes a value takes the
// rest of it as that value.
constexpr PlaybookOption k_short_options[] = {
    {"h", Decided::none, false},
    {"v", Decided::none, false},
    {"u", Decided::none, true},
    {"c", Decided::none, true},
    {"T", Decided::none, true},
    {"k", Decided::none, false},
    {"b", Decided::none, false},
    {"K", Decided::none, false},
    {"C", Decided::none, false},
    {"D", Decided::none, false},
    {"e", Decided::none, true},
    {"f", Decided::none, true},
    {"M", Decided::none, true},
    {"i", Decided::inventory, true},
    {"l", Decided::limit, true},
    {"t", Decided::tags, true},
    {"J", Decided::vault_password, false},
};

// Finds exact names only; abbreviations are resolved by the callers that allow them. The pointer
// leads into the constant table, so it stays valid for the whole run.
const PlaybookOption* long_option(std::string_view name) {
  for (const PlaybookOption& option : k_long_options)
    if (option.name == name) return &option;
  return nullptr;
}

// Case matters: 'c' takes a value, 'C' is a flag. Comparing front() relies on each entry of the
// short table being a single letter.
const PlaybookOption* short_option(char letter) {
  for (const PlaybookOption& option : k_short_options)
    if (option.name.front() == letter) return &option;
  return nullptr;
}

// The name of `--name` or `--name=value`.
std::string_view long_name(std::string_view arg) {
  // `arg` must begin with "--", since substr(2) throws on anything shorter than two characters.
  // For "--limit=x" the "=" is at 7, so 5 characters from position 2 give "limit"; a bare "--"
  // gives an empty name. The result is a view into `arg` and must not outlive it.
  const std::size_t equals = arg.find('=');
  return arg.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
}

// The text after the colon in a refusal. The callers build a refusal only for a value other than
// `none`, so the empty string does not reach a message.
const char* reason_for(Decided what) {
  switch (what) {
    case Decided::inventory: return "the inventory is chosen in the launcher's first dialog";
    case Decided::limit: return "the host limit is chosen in the launcher's host-limit dialog";
    case Decided::tags: return "the tags are the roles ticked in the launcher's role dialog";
    case Decided::vault_password:
      return "the vault password comes from Vault, in the launcher's own password file";
    case Decided::none: break;
  }
  return "";
}

// "'ARG' (HOW): reason". Appended piece by piece: GCC 12 warns, wrongly, of
// overlapping copies in a chain of string concatenations here.
std::string refusal(std::string_view arg, const std::string& how, Decided what) {
  std::string out = "'";
  out.append(arg).append("' (").append(how).append("): ").append(reason_for(what));
  return out;
}

// Tries the full name first, then every option that `arg` could abbreviate. "--lim=x" fits only
// limit and is refused; "--li" also fits the list options, which the launcher leaves alone, and
// passes here.
std::string refused_long(std::string_view arg) {
  const std::string_view name = long_name(arg);
  if (name.empty()) return "";
  // An exact name settles it before prefixes are looked at: "inventory" also begins
  // "inventory-file", and without this step the message would call a fully written option an
  // abbreviation.
  if (const PlaybookOption* exact = long_option(name))
    return exact->decided == Decided::none ? "" : refusal(arg, "--" + std::string(exact->name), exact->decided);
  const PlaybookOption* refused = nullptr;
  bool any_allowed = false;
  for (const PlaybookOption& option : k_long_options) {
    if (!option.name.starts_with(name)) continue;
    // When several refused options fit, the first in table order is named: "--inven" fits
    // inventory and inventory-file and is reported as --inventory.
    if (option.decided == Decided::none)
      any_allowed = true;
    else if (!refused)
      refused = &option;
  }
  // A prefix shared with an option the launcher leaves alone is ambiguous
  // and ansible-playbook rejects it itself.
  if (!refused || any_allowed) return "";
  return refusal(arg, "read as --" + std::string(refused->name), refused->decided);
}

// Walks the bundle from the letter after the dash. In "-CDbl" the flags C, D and b are passed and
// l is refused; in "-ulab" the u takes "lab" as its value, so that l is never looked at.
std::string refused_short(std::string_view arg) {
  for (std::size_t i = 1; i < arg.size(); ++i) {
    const PlaybookOption* option = short_option(arg[i]);
    if (option == nullptr) continue;
    // Must come before the test for a value: i, l and t take values themselves, so in the other
    // order "-lweb" would pass.
    if (option->decided != Decided::none) return refusal(arg, std::string{'-', arg[i]}, option->decided);
    if (option->takes_value) return "";  // the rest is its value
  }
  return "";
}

// Whether `name` is --extra-vars or an abbreviation that can be read only as it.
bool names_extra_vars(std::string_view name) {
  if (name.empty()) return false;
  const PlaybookOption* only = nullptr;
  for (const PlaybookOption& option : k_long_options) {
    if (!option.name.starts_with(name)) continue;
    // A full match decides at once, ahead of the ambiguity test on the next line.
    if (option.name == name) return option.name == "extra-vars";
    if (only != nullptr) return false;
    only = &option;
  }
  return only != nullptr && only->name == "extra-vars";
}

// The long option `name` (without "--") is read as: itself, or the one
// option it abbreviates; nothing for an unknown or ambiguous one.
const PlaybookOption* long_option_read_as(std::string_view name) {
  if (name.empty()) return nullptr;
  const PlaybookOption* found = nullptr;
  for (const PlaybookOption& option : k_long_options) {
    // Tested before the ambiguity check, so a full name wins even after a longer one has matched.
    // "ask-vault-pass" first meets "ask-vault-password" as a prefix match, then finds itself here
    // and is returned.
    if (option.name == name) return &option;
    if (!option.name.starts_with(name)) continue;
    if (found != nullptr) return nullptr;
    found = &option;
  }
  return found;
}

}  // namespace

namespace {

// Whether `extra` gives the flag --`flag` (-`letter`) as ansible-playbook
// reads it: abbreviated, bundled, never as another option's value.
bool asks_for_flag(const std::vector<std::string>& extra, std::string_view flag, char letter) {
  // Set when an option takes the following argument as its value, so that the next round passes
  // over it: in {"-e", "--check"} the second item is data, not a flag.
  bool skip_next = false;
  for (const std::string& arg : extra) {
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (arg == "--") return false;  // playbooks follow
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg[1] == '-') {
      const bool has_value = arg.find('=') != std::string::npos;
      const PlaybookOption* option = long_option_read_as(long_name(arg));
      if (option == nullptr) continue;
      // A flag takes no value, so a spelling with "=" does not count as asking for it.
      if (option->name == flag && !has_value) return true;
      skip_next = !has_value && option->takes_value;
      continue;
    }
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const PlaybookOption* option = short_option(arg[i]);
      if (option == nullptr) continue;
      if (arg[i] == letter) return true;
      if (!option->takes_value) continue;
      // True only when the letter ends the argument: "-e" takes the next argument, while "-eC"
      // holds its value "C" already. Either way the loop stops, because no flags follow a value.
      skip_next = i + 1 == arg.size();  // the rest, or the next argument, is its value
      break;
    }
  }
  return false;
}

}  // namespace

// The length test keeps out a bare "--", which names no option. The returned name views the
// constant table, not `arg`, so it may outlive the argument.
std::optional<LongOptionRead> read_long_option(std::string_view arg) {
  if (arg.size() < 3 || !arg.starts_with("--")) return std::nullopt;
  const PlaybookOption* option = long_option_read_as(long_name(arg));
  if (option == nullptr) return std::nullopt;
  return LongOptionRead{option->name, option->takes_value};
}

bool asks_for_check(const std::vector<std::string>& extra) { return asks_for_flag(extra, "check", 'C'); }

bool asks_for_diff(const std::vector<std::string>& extra) { return asks_for_flag(extra, "diff", 'D'); }

std::vector<std::string> with_check_options(const std::vector<std::string>& extra) {
  // Added whatever `extra` holds; only --diff depends on what the operator already asked for.
  std::vector<std::string> added = {"--check"};
  if (!asks_for_diff(extra)) added.emplace_back("--diff");
  // Before a second "--": what follows it are playbooks.
  std::vector<std::string> out = extra;
  // Without a "--" this is the end of the list, and the insertion appends.
  const auto playbooks = std::find(out.begin(), out.end(), "--");
  out.insert(playbooks, added.begin(), added.end());
  return out;
}

// A lone "-" and plain words pass. A bare "--" goes to the long branch and passes there because
// its name is empty.
std::string refused_playbook_argument(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return "";  // a value or a playbook path
  if (arg[1] == '-') return refused_long(arg);
  return refused_short(arg);
}

// Gives exactly one output for each input, in the same order, so the log lines up with the real
// arguments. Each argument is copied first and overwritten only if it carries a value of extra
// variables itself.
std::vector<std::string> masked_extra_vars(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(extra.size());
  bool mask_next = false, skip_next = false, positional_only = false;
  for (const std::string& arg : extra) {
    // Comes before any look at dashes, because a value may begin with one: in {"-u", "-e", "-e",
    // "x"} the first "-e" is the user's name, and only "x" is masked.
    if (mask_next || skip_next) {
      out.push_back(mask_next ? "***" : arg);
      mask_next = skip_next = false;
      continue;
    }
    out.push_back(arg);
    if (positional_only || arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    if (arg[1] == '-') {
      const std::string_view name = long_name(arg);
      const bool extra_vars = names_extra_vars(name);
      const PlaybookOption* option = long_option(name);
      if (arg.find('=') != std::string::npos) {
        // Cuts after the first "=", so the operator's spelling stays and a value with an "=" of
        // its own is hidden whole: "--e=a=b" becomes "--e=***".
        if (extra_vars) out.back() = arg.substr(0, arg.find('=') + 1) + "***";
      } else if (extra_vars || (option != nullptr && option->takes_value)) {
        (extra_vars ? mask_next : skip_next) = true;
      }
      continue;
    }
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const PlaybookOption* option = short_option(arg[i]);
      if (option == nullptr || !option->takes_value) continue;
      if (i + 1 < arg.size()) {
        if (arg[i] == 'e') out.back() = arg.substr(0, i + 1) + "***";
      } else {
        (arg[i] == 'e' ? mask_next : skip_next) = true;
      }
      // The first letter that takes a value ends the bundle. In "-fe" the e is the value of f, so
      // nothing is masked, there or in the next argument.
      break;
    }
  }
  return out;
}
