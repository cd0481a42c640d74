#include "arguments.hpp"

#include <string_view>

#include "limit_table.hpp"

namespace {

enum class Decided { none, inventory, limit, tags, vault_password };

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

struct LongOption {
  std::string_view name;  // without the leading "--"
  Decided decided;
};

// ansible-playbook's long options. An abbreviation counts as the option it
// would be read as, so the whole list is needed to tell `--lim` (--limit)
// from `--list-tags`.
constexpr LongOption k_long_options[] = {
    {"help", Decided::none}, {"version", Decided::none}, {"verbose", Decided::none},
    {"private-key", Decided::none}, {"key-file", Decided::none}, {"user", Decided::none},
    {"connection", Decided::none}, {"timeout", Decided::none}, {"ssh-common-args", Decided::none},
    {"sftp-extra-args", Decided::none}, {"scp-extra-args", Decided::none}, {"ssh-extra-args", Decided::none},
    {"ask-pass", Decided::none}, {"connection-password-file", Decided::none}, {"conn-pass-file", Decided::none},
    {"force-handlers", Decided::none}, {"flush-cache", Decided::none}, {"become", Decided::none},
    {"become-method", Decided::none}, {"become-user", Decided::none}, {"ask-become-pass", Decided::none},
    {"become-password-file", Decided::none}, {"become-pass-file", Decided::none}, {"skip-tags", Decided::none},
    {"check", Decided::none}, {"diff", Decided::none}, {"list-hosts", Decided::none},
    {"extra-vars", Decided::none}, {"forks", Decided::none}, {"module-path", Decided::none},
    {"syntax-check", Decided::none}, {"list-tasks", Decided::none}, {"list-tags", Decided::none},
    {"step", Decided::none}, {"start-at-task", Decided::none},
    {"inventory", Decided::inventory}, {"inventory-file", Decided::inventory},
    {"limit", Decided::limit}, {"tags", Decided::tags},
    {"vault-id", Decided::vault_password}, {"vault-password-file", Decided::vault_password},
    {"vault-pass-file", Decided::vault_password}, {"ask-vault-password", Decided::vault_password},
    {"ask-vault-pass", Decided::vault_password},
};

// The long options of those that take a value, each between blanks.
constexpr std::string_view k_long_with_value =
    " private-key key-file user connection timeout ssh-common-args sftp-extra-args scp-extra-args ssh-extra-args "
    "connection-password-file conn-pass-file become-method become-user become-password-file become-pass-file "
    "skip-tags extra-vars forks module-path start-at-task inventory inventory-file limit tags vault-id "
    "vault-password-file vault-pass-file ";

// Short options that take a value: the rest of a bundle is that value.
constexpr std::string_view k_short_with_value = "uicTtlefM";

Decided short_decided(char c) {
  switch (c) {
    case 'i': return Decided::inventory;
    case 'l': return Decided::limit;
    case 't': return Decided::tags;
    case 'J': return Decided::vault_password;
    default: return Decided::none;
  }
}

std::string refused_long(std::string_view arg) {
  const std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                        : arg.find('=') - 2);
  if (name.empty()) return "";
  const LongOption* refused = nullptr;
  bool any_allowed = false;
  for (const LongOption& option : k_long_options) {
    if (option.name == name) {
      if (option.decided == Decided::none) return "";
      return refusal(arg, "--" + std::string(option.name), option.decided);
    }
    if (option.name.substr(0, name.size()) != name) continue;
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

std::string refused_short(std::string_view arg) {
  for (std::size_t i = 1; i < arg.size(); ++i) {
    const char c = arg[i];
    const Decided decided = short_decided(c);
    if (decided != Decided::none) {
      return refusal(arg, std::string{'-', c}, decided);
    }
    if (k_short_with_value.find(c) != std::string_view::npos) return "";  // the rest is its value
  }
  return "";
}

}  // namespace

std::string refused_playbook_argument(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return "";  // a value or a playbook path
  if (arg[1] == '-') return refused_long(arg);
  return refused_short(arg);
}

namespace {

// The launcher's own options that take a value.
enum class Valued { none, inventory, role, limit, limit_custom, history };

Valued valued_option(std::string_view name) {
  if (name == "--inventory") return Valued::inventory;
  if (name == "--role") return Valued::role;
  if (name == "--limit") return Valued::limit;
  if (name == "--limit-custom") return Valued::limit_custom;
  return Valued::none;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  for (const std::string& i : items)
    if (i == item) return true;
  return false;
}

// The flags before "--" that parse_arguments() judges together.
struct Seen {
  bool help = false, version = false, history = false, no_roles = false;
  bool run_options = false;  // any option of a run
};

// What the options before "--" give; "" or the reason they are refused.
std::string read_options(const std::vector<std::string>& args, std::size_t& i, Arguments& out, Seen& seen) {
  GivenChoices& given = out.choices;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& arg = args[i];
    const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    if (arg == "-h" || arg == "--help") {
      seen.help = true;
    } else if (arg == "-V" || arg == "--version") {
      seen.version = true;
    } else if (name == "--history") {
      seen.history = true;
      std::string count;
      if (equals != std::string::npos) count = arg.substr(equals + 1);
      else if (i + 1 < args.size() && all_digits(args[i + 1])) count = args[++i];
      else continue;
      if (!all_digits(count) || count.size() > 9 || std::stoul(count) == 0)
        return "--history " + count + ": the number of runs must be a whole number above 0";
      out.history_runs = std::stoul(count);
    } else if (arg == "--json") {
      out.history_json = true;
    } else if (arg == "--again") {
      out.again = seen.run_options = true;
    } else if (arg == "--no-roles") {
      seen.no_roles = seen.run_options = true;
    } else if (const Valued option = valued_option(name); option != Valued::none) {
      seen.run_options = true;
      std::string value;
      if (equals != std::string::npos) value = arg.substr(equals + 1);
      else if (i + 1 < args.size()) value = args[++i];
      else return name + " needs a value";
      switch (option) {
        case Valued::inventory: {
          if (given.inventory) return "--inventory is given twice";
          bool offered = false;
          for (const char* inventory : k_inventories) offered = offered || value == inventory;
          if (!offered)
            return "--inventory '" + value + "' is not an inventory the launcher offers: " + k_inventories[0] +
                   " or " + k_inventories[1];
          given.inventory = value;
          break;
        }
        case Valued::role:
          if (value.empty()) return "--role needs a role name";
          if (!given.roles) given.roles.emplace();
          if (contains(*given.roles, value)) return "--role '" + value + "' is given twice";
          given.roles->push_back(value);
          break;
        case Valued::limit:
          if (value.empty()) return "--limit needs a value or a label of the host-limit table";
          if (value == k_custom_row) return "--limit custom: give the custom line as --limit-custom TEXT";
          if (contains(given.limit_rows, value)) return "--limit '" + value + "' is given twice";
          given.limit_rows.push_back(value);
          break;
        case Valued::limit_custom:
          if (given.limit_custom) return "--limit-custom is given twice";
          if (limit_names_no_pattern({value}))
            return "--limit-custom '" + value + "' names no host: Ansible would run on every host";
          given.limit_custom = value;
          break;
        case Valued::none:
        case Valued::history:
          break;
      }
    } else {
      return "unknown argument '" + arg + "' (see --help)";
    }
  }
  return "";
}

Arguments refused(std::string error) {
  Arguments out;
  out.error = std::move(error);
  return out;
}

Arguments only(Arguments::Action action) {
  Arguments out;
  out.action = action;
  return out;
}

}  // namespace

Arguments parse_arguments(const std::vector<std::string>& args) {
  Arguments out;
  std::size_t i = 0;
  Seen seen;
  out.error = read_options(args, i, out, seen);
  if (seen.help) return only(Arguments::Action::help);
  if (!out.error.empty()) return out;
  if (seen.version) {
    if (seen.run_options || seen.history || out.history_json || i < args.size())
      return refused("--version takes no other argument (see --help)");
    return only(Arguments::Action::version);
  }
  if (seen.no_roles && out.choices.roles) return refused("--role and --no-roles exclude each other");
  if (seen.no_roles) out.choices.roles.emplace();
  if (out.history_json && !seen.history) return refused("--json goes with --history (see --help)");
  if (seen.history) {
    if (seen.run_options || i < args.size())
      return refused("--history shows the record of runs: it takes no option of a run (see --help)");
    out.action = Arguments::Action::history;
    return out;
  }
  if (i == args.size()) return out;
  out.extra_given = true;
  bool positional_only = false;
  for (++i; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!positional_only) {
      if (arg == "--") {
        positional_only = true;  // ansible-playbook reads the rest as playbooks
      } else if (std::string why = refused_playbook_argument(arg); !why.empty()) {
        out.error = "argument " + why + "; it cannot be given after '--' (see --help)";
        out.extra.clear();
        return out;
      }
    }
    out.extra.push_back(arg);
  }
  return out;
}

std::vector<std::string> masked_extra_vars(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(extra.size());
  bool mask_next = false, skip_next = false, positional_only = false;
  for (const std::string& arg : extra) {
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
      const std::size_t equals = arg.find('=');
      const std::string_view name = std::string_view(arg).substr(2, equals == std::string::npos ? std::string::npos
                                                                                                 : equals - 2);
      // --extra-vars and each abbreviation ansible-playbook reads as it: no other long option starts with "e".
      const bool extra_vars = !name.empty() && std::string_view("extra-vars").substr(0, name.size()) == name;
      const bool takes_value =
          extra_vars || k_long_with_value.find(" " + std::string(name) + " ") != std::string_view::npos;
      if (equals != std::string::npos) {
        if (extra_vars) out.back() = arg.substr(0, equals + 1) + "***";
      } else if (takes_value) {
        (extra_vars ? mask_next : skip_next) = true;
      }
      continue;
    }
    // A bundle of short options: the first that takes a value takes the rest, or the next argument.
    for (std::size_t i = 1; i < arg.size(); ++i) {
      if (k_short_with_value.find(arg[i]) == std::string_view::npos) continue;
      if (i + 1 < arg.size()) {
        if (arg[i] == 'e') out.back() = arg.substr(0, i + 1) + "***";
      } else {
        (arg[i] == 'e' ? mask_next : skip_next) = true;
      }
      break;
    }
  }
  return out;
}

std::string unanswered_choices(const GivenChoices& given) {
  std::string text;
  const auto add = [&text](bool answered, const char* what) {
    if (!answered) text.append(text.empty() ? "" : ", ").append(what);
  };
  add(given.inventory.has_value(), "the inventory (--inventory)");
  add(given.roles.has_value(), "the roles (--role or --no-roles)");
  add(given.limit_given(), "the host limit (--limit or --limit-custom)");
  return text;
}

std::string usage_text() {
  return std::string("Usage: playbook-launcher [CHOICE...] [--again] [-- ANSIBLE-PLAYBOOK-ARGUMENT...]\n"
                     "       playbook-launcher --history [N] [--json]\n"
                     "       playbook-launcher --help | --version\n"
                     "\n"
                     "Prepares and starts one run of the site's Ansible playbook: reads the GitLab\n"
                     "token and the Ansible Vault password from Vault, clones or pulls the playbook\n"
                     "repository into CLONE_DIR, asks in three dialogs for the inventory, the roles\n"
                     "and the host limit, and runs ansible-playbook on all.yml with the vault\n"
                     "password in an anonymous memory file (where the system has no memory files,\n"
                     "in a private temporary file that is removed afterwards).\n"
                     "\n"
                     "Options:\n"
                     "  -h, --help     show this text and exit\n"
                     "  -V, --version  show the version and exit\n"
                     "  --inventory NAME\n"
                     "                 answer the inventory dialog: hosts_init.yml or hosts_roles.yml\n"
                     "  --role NAME    tick a role (repeatable, in order)\n"
                     "  --no-roles     tick no role\n"
                     "  --limit ITEM   tick a row of the host-limit table by its value or its label\n"
                     "                 (repeatable, in order)\n"
                     "  --limit-custom TEXT\n"
                     "                 the custom hosts line\n"
                     "                 A dialog whose answer is given is not shown; with all three\n"
                     "                 answered no terminal is needed (cron, CI, ssh HOST COMMAND).\n"
                     "  --again        repeat the last recorded run on CLONE_DIR: its choices and\n"
                     "                 its arguments after --, unless given beside it\n"
                     "                 (needs RUN_HISTORY=on)\n"
                     "  --history [N]  show the last N recorded runs [20]; --json: as stored\n"
                     "  -- ARG...      append ARG... unchanged to ansible-playbook's arguments, e.g.\n"
                     "                   playbook-launcher -- --check --diff   (a dry run)\n"
                     "                   playbook-launcher -- -vvv             (more detail)\n"
                     "                 Refused: -i/--inventory, -l/--limit, -t/--tags,\n"
                     "                 --vault-id, --vault-password-file, -J/--ask-vault-password:\n"
                     "                 the launcher sets those. The argument list is printed before\n"
                     "                 the run, so never pass a secret with -e: keep it in a vars\n"
                     "                 file or in the vault.\n"
                     "\n"
                     "Settings (environment variables, completed from .env; default in brackets):\n"
                     "  VAULT_ADDR            Vault server [https://127.0.0.1:8200]\n"
                     "  VAULT_TOKEN           Vault token [the one vault login keeps in\n"
                     "                        ~/.vault-token, else none: required]\n"
                     "  GITLAB_URL            repository to clone\n"
                     "                [https://gitlab.example.com/infrastructure/playbooks.git]\n"
                     "  GITLAB_BRANCH         branch [main]\n"
                     "  VAULT_GITLAB_SECRET   secret of the GitLab token [secret/data/gitlab]\n"
                     "  VAULT_GITLAB_FIELD    its field [token]\n"
                     "  VAULT_ANSIBLE_SECRET  secret of the vault password [secret/data/ansible/vault]\n"
                     "  VAULT_ANSIBLE_FIELD   its field [ansible_vault_password]\n"
                     "  CLONE_DIR             working copy [/tmp/ansible-repo]\n"
                     "  VAULT_KV_MOUNT        mount of the key/value engine [secret]\n"
                     "  VAULT_NAMESPACE       Vault namespace of every request [none]\n"
                     "  GITLAB_USER           user name offered with the token [oauth2]\n"
                     "  VAULT_CLIENT_TIMEOUT  seconds allowed for each Vault request [60]\n"
                     "  GIT_TIMEOUT           seconds allowed for each Git command [600]\n"
                     "  RUN_HISTORY           on: record each run in\n"
                     "                        $XDG_STATE_HOME/playbook-launcher/runs.jsonl and the\n"
                     "                        system log [empty: no record]\n"
                     "  VAULT_CACERT, VAULT_CAPATH  CA for Vault [system store]; read from the\n"
                     "                        environment only, never from .env\n"
                     "\n"
                     ".env: the first file named .env in the working directory or one of its\n"
                     "parents; a variable already set in the environment wins over it.\n"
                     "\n"
                     "Exit status:\n"
                     "  0      the playbook ran successfully, or the operator cancelled\n"
                     "  1      a failure before the playbook ran (one line on standard error),\n"
                     "         a --role or --limit the working copy does not offer among them\n"
                     "  2      a wrong argument, or --again with nothing to repeat; nothing was\n"
                     "         contacted\n"
                     "  other  ansible-playbook's own status after \"not all jobs finished\"\n"
                     "         (127: it could not be started; 128+N: killed by signal N)\n"
                     "\n"
                     "See man playbook-launcher for the details.\n");
}
