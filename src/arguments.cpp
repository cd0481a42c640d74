/*
 * Turns the launcher's argument list into an Arguments value, or into an error text when the
 * options do not fit together. read_options() walks the part before "--", filling Arguments and a
 * Seen record; parse_arguments() then judges those flags together, so that two conflicting options
 * are caught in either order, and copies the part after "--" into extra, checking it on the way.
 * An index shared by the two marks where the first part ended. The remaining functions answer
 * questions about a parsed result or build the help text.
 */
#include "arguments.hpp"

#include <string_view>

#include "limit_table.hpp"
#include "playbook_args.hpp"
#include "utf8.hpp"

namespace {

// The launcher's own options that take a value.
enum class Valued { none, inventory, role, skip_role, limit, limit_custom, history };

// Expects the part before "=", so "--role=web" and "--role web" both give Valued::role. The match
// is exact: a shortened "--inv" gives none and ends as an unknown argument.
Valued valued_option(std::string_view name) {
  if (name == "--inventory") return Valued::inventory;
  if (name == "--role") return Valued::role;
  if (name == "--skip-role") return Valued::skip_role;
  if (name == "--limit") return Valued::limit;
  if (name == "--limit-custom") return Valued::limit_custom;
  return Valued::none;
}

// Empty text, signs and spaces all give false, so a text that passes can go to std::stoul without
// an invalid_argument exception.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Compares whole strings with their case, so "web" and "Web" are two different items.
bool contains(const std::vector<std::string>& items, const std::string& item) {
  for (const std::string& i : items)
    if (i == item) return true;
  return false;
}

// The flags before "--" that parse_arguments() judges together.
struct Seen {
  // no_roles is noted here instead of emptying choices.roles at once, because a --role may still
  // follow and the clash can be judged once all options are read.
  bool help = false, version = false, history = false, log = false, no_roles = false;
  // --version, --history and --log refuse to stand beside an option that sets this. --json leaves
  // it false, as it belongs to --history.
  bool run_options = false;  // any option of a run
};

// What the options before "--" give; "" or the reason they are refused.
std::string read_options(const std::vector<std::string>& args, std::size_t& i, Arguments& out, Seen& seen) {
  // Values are written straight into out, so after a refusal it still holds what was read before
  // the refused option.
  GivenChoices& given = out.choices;
  // The index belongs to the caller. Without an error it ends on the first "--" or at args.size(),
  // which is how parse_arguments() knows whether a separator was given. Branches that take a
  // separate value advance it themselves, so that the value is not read again as an option.
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& arg = args[i];
    // Without "=", or in an argument that does not start with "--", equals is npos and name
    // becomes the whole argument. The first "=" splits: "--limit=a=b" gives the name "--limit" and
    // the value "a=b".
    const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    // Flags without a value are compared with arg, not name, so "--help=x" matches none of them
    // and is reported as unknown.
    if (arg == "-h" || arg == "--help") {
      seen.help = true;
    } else if (arg == "-V" || arg == "--version") {
      seen.version = true;
    } else if (name == "--history") {
      seen.history = true;
      std::string count;
      // The count is optional, so a following argument is taken when it is all digits: "--history
      // 5" reads 5, while "--history --json" keeps the default and leaves --json for the next
      // turn. After "=" the text is the count whatever it holds, so "--history=" is refused below.
      if (equals != std::string::npos) count = arg.substr(equals + 1);
      else if (i + 1 < args.size() && all_digits(args[i + 1])) count = args[++i];
      else continue;
      // The order matters: with digits and length checked first, std::stoul sees 999999999 at
      // most, which fits a 32-bit unsigned long. Leading zeros count towards the length, so
      // "0000000005" with its ten digits is refused.
      if (!all_digits(count) || count.size() > 9 || std::stoul(count) == 0)
        return "--history " + count + ": the number of runs must be a whole number above 0";
      out.history_runs = std::stoul(count);
    } else if (name == "--log") {
      seen.log = true;
      // A run's id can hold letters, so the next argument is taken unless it starts with "-". In
      // "--log -- -v" the separator therefore stays in place and ends the loop.
      if (equals != std::string::npos) out.log_run = arg.substr(equals + 1);
      else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) out.log_run = args[++i];
      // An unset log_run is fine and asks for the newest run. A set but empty one is refused,
      // since the empty string is the start of every id.
      if (out.log_run && out.log_run->empty()) return "--log=: give the id of a run as --history shows it";
    } else if (arg == "--json") {
      out.history_json = true;
    } else if (arg == "--again") {
      out.again = seen.run_options = true;
    } else if (arg == "--failed") {
      out.failed = seen.run_options = true;
    } else if (arg == "--check-first") {
      out.check_first = seen.run_options = true;
    } else if (arg == "--no-check-first") {
      out.no_check_first = seen.run_options = true;
    } else if (arg == "--no-roles") {
      seen.no_roles = seen.run_options = true;
    } else if (const Valued option = valued_option(name); option != Valued::none) {
      seen.run_options = true;
      std::string value;
      // The value is compulsory here, so the next argument is taken as it stands, even with a
      // leading dash: "--skip-role -odd" skips "-odd", and in "--role --" the "--" is the role's
      // name and does not end the options.
      if (equals != std::string::npos) value = arg.substr(equals + 1);
      else if (i + 1 < args.size()) value = args[++i];
      else return name + " needs a value";
      switch (option) {
        case Valued::inventory: {
          // Tested ahead of the value, so a second --inventory is refused even when it repeats the
          // first.
          if (given.inventory) return "--inventory is given twice";
          bool offered = false;
          // The message below names the first two entries by index, so it has to change along with
          // the length of k_inventories.
          for (const char* inventory : k_inventories) offered = offered || value == inventory;
          if (!offered)
            return "--inventory '" + value + "' is not an inventory the launcher offers: " + k_inventories[0] +
                   " or " + k_inventories[1];
          given.inventory = value;
          break;
        }
        case Valued::role:
          if (value.empty()) return "--role needs a role name";
          // The list comes into being with the first --role. Until then the optional stays unset,
          // which means that the role dialog still has to ask.
          if (!given.roles) given.roles.emplace();
          if (contains(*given.roles, value)) return "--role '" + value + "' is given twice";
          // The value is kept whole: "web,db" is one entry, not two.
          given.roles->push_back(value);
          break;
        case Valued::skip_role:
          if (value.empty()) return "--skip-role needs a role name";
          if (contains(out.skipped_roles, value)) return "--skip-role '" + value + "' is given twice";
          out.skipped_roles.push_back(value);
          break;
        case Valued::limit:
          if (value.empty()) return "--limit needs a value or a label of the host-limit table";
          // The custom row needs a text that --limit has no place for, so the message points to
          // the option that carries it.
          if (value == k_custom_row) return "--limit custom: give the custom line as --limit-custom TEXT";
          if (contains(given.limit_rows, value)) return "--limit '" + value + "' is given twice";
          given.limit_rows.push_back(value);
          break;
        case Valued::limit_custom:
          if (given.limit_custom) return "--limit-custom is given twice";
          // A line of separators alone, such as " , ", would leave Ansible without any limit, so
          // it is refused instead of being passed on.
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
  // Starting from a fresh value keeps the choices read before the conflict from travelling along
  // with the error.
  Arguments out;
  out.error = std::move(error);
  return out;
}

Arguments only(Arguments::Action action) {
  // Whatever else was read is dropped: "--help --again" comes back with again false.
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
  // Looked at before the error, so "--help --inventory x" shows the help. In "--bogus --help"
  // reading stops at the first argument, help is never noted and the error stands.
  if (seen.help) return only(Arguments::Action::help);
  if (!out.error.empty()) return out;
  if (seen.version) {
    // With no error, i is below args.size() exactly when a "--" was found, so "--version --" is
    // refused too.
    if (seen.run_options || seen.history || seen.log || out.history_json || i < args.size())
      return refused("--version takes no other argument (see --help)");
    return only(Arguments::Action::version);
  }
  if (seen.no_roles && out.choices.roles) return refused("--role and --no-roles exclude each other");
  // Has to come after the clash test above, which would otherwise see a list in every case. The
  // set but empty list is an answer, "no roles", and differs from an unset one.
  if (seen.no_roles) out.choices.roles.emplace();
  // This and the next three tests come before the --log and --history branches, so "--log --json"
  // is refused for its --json and "--history --failed" for its --failed.
  if (out.history_json && !seen.history) return refused("--json goes with --history (see --help)");
  if (out.failed && !out.again) return refused("--failed goes with --again (see --help)");
  if (out.check_first && out.no_check_first) return refused("--check-first and --no-check-first exclude each other");
  if (out.failed && (!out.choices.limit_rows.empty() || out.choices.limit_custom))
    return refused("--again --failed runs on the failed hosts of the last run: it takes no --limit or --limit-custom");
  if (seen.log) {
    if (seen.history) return refused("--log and --history exclude each other (see --help)");
    if (seen.run_options || i < args.size())
      return refused("--log shows the output of a recorded run: it takes no option of a run (see --help)");
    out.action = Arguments::Action::log;
    return out;
  }
  if (seen.history) {
    if (seen.run_options || i < args.size())
      return refused("--history shows the record of runs: it takes no option of a run (see --help)");
    out.action = Arguments::Action::history;
    return out;
  }
  // Without a separator extra is empty, so --check-first has nothing to clash with and the last
  // test can be left out.
  if (i == args.size()) return out;
  out.extra_given = true;
  bool positional_only = false;
  // The first step moves past the separator, which is not itself part of extra.
  for (++i; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!positional_only) {
      if (arg == "--") {
        // This second "--" is still appended below, because ansible-playbook needs it to read what
        // follows as playbooks.
        positional_only = true;  // ansible-playbook reads the rest as playbooks
      } else if (std::string why = refused_playbook_argument(arg); !why.empty()) {
        // The reason begins with the argument itself, as in "'-vl' (-l): ...", so "argument " in
        // front completes the sentence.
        out.error = "argument " + why + "; it cannot be given after '--' (see --help)";
        // Arguments ahead of the refused one were already copied: for "-- --check -vl web" extra
        // holds "--check" here.
        out.extra.clear();
        return out;
      }
    }
    out.extra.push_back(arg);
  }
  // Waits until extra is complete, since a request for a check can stand anywhere in it.
  if (std::string why = check_first_refusal(out); !why.empty()) return refused(std::move(why));
  return out;
}

std::string check_first_refusal(const Arguments& arguments) {
  // Looks at nothing but check_first and extra, so it can be called again after a caller has
  // replaced extra, as when --again brings back recorded arguments.
  if (!arguments.check_first || !asks_for_check(arguments.extra)) return "";
  return "--check-first runs the check itself, with --check --diff, before the apply: the arguments after '--' "
         "already ask for a check run";
}

bool checks_first(const Arguments& arguments, bool setting) {
  // extra is not consulted here, because parse_arguments() has refused --check-first beside a
  // check request. If extra is changed later, check_first_refusal() has to be asked first.
  if (arguments.check_first) return true;
  // The setting gives way quietly where the option is refused: with the setting on, "-- --check"
  // gives true, true and then false, so the run goes ahead as the plain check it is.
  return setting && !arguments.no_check_first && !asks_for_check(arguments.extra);
}

std::string unanswered_choices(const GivenChoices& given) {
  std::vector<std::string> missing;
  if (!given.inventory) missing.emplace_back("the inventory (--inventory)");
  // Asks whether the optional is set, not whether it has entries, so --no-roles counts as an
  // answer.
  if (!given.roles) missing.emplace_back("the roles (--role or --no-roles)");
  if (!given.limit_given()) missing.emplace_back("the host limit (--limit or --limit-custom)");
  return join(missing, ", ");
}

// The defaults in brackets are written by hand and must follow the settings and history_runs when
// those change. A setting's name stands two spaces in with a space after it, its default on that
// line or the next, and no line may pass 80 characters; the tests look for this layout.
std::string usage_text() {
  return std::string("Usage: playbook-launcher [CHOICE...] [--again [--failed]]\n"
                     "                         [--check-first | --no-check-first]\n"
                     "                         [-- ANSIBLE-PLAYBOOK-ARGUMENT...]\n"
                     "       playbook-launcher --history [N] [--json]\n"
                     "       playbook-launcher --log [RUN]\n"
                     "       playbook-launcher --help | --version\n"
                     "\n"
                     "Prepares and starts one run of the site's Ansible playbook: reads the GitLab\n"
                     "token and the Ansible Vault password from Vault, clones or pulls the playbook\n"
                     "repository into CLONE_DIR, asks in three dialogs for the inventory, the roles\n"
                     "and the host limit, and runs ansible-playbook on all.yml with the vault\n"
                     "password in an anonymous memory file (where the system has no memory files,\n"
                     "in an unnamed temporary file).\n"
                     "\n"
                     "Options:\n"
                     "  -h, --help     show this text and exit\n"
                     "  -V, --version  show the version and exit\n"
                     "  --inventory NAME\n"
                     "                 answer the inventory dialog: hosts_init.yml or hosts_roles.yml\n"
                     "  --role NAME    tick a role (repeatable, in order); the run gets --tags\n"
                     "                 with the ticked roles. Before it starts, the tags of all.yml\n"
                     "                 are read (ansible-playbook --list-tags, while the dialogs are\n"
                     "                 up): each ticked role no task is tagged with is warned of,\n"
                     "                 and when none of them is a tag the run stops\n"
                     "  --no-roles     tick no role\n"
                     "  --skip-role NAME\n"
                     "                 leave out the tasks tagged NAME (--skip-tags; repeatable); a\n"
                     "                 skipped role is not offered in the role dialog\n"
                     "  --limit ITEM   tick a row of the host-limit table by its value or its label\n"
                     "                 (repeatable, in order)\n"
                     "  --limit-custom TEXT\n"
                     "                 the custom hosts line\n"
                     "                 A dialog whose answer is given is not shown; with all three\n"
                     "                 answered no terminal is needed (cron, CI, ssh HOST COMMAND).\n"
                     "  --again        repeat the last recorded run on CLONE_DIR: its choices, its\n"
                     "                 skipped roles (unless --role or --no-roles is given) and\n"
                     "                 its arguments after --, unless given beside it\n"
                     "                 (needs RUN_HISTORY=on)\n"
                     "  --failed       with --again: only on the hosts that failed or were\n"
                     "                 unreachable in that run (Ansible's retry file)\n"
                     "  --check-first  run a check first (--check --diff), then ask on the terminal\n"
                     "                 \"Apply to the N hosts of LIMIT at BRANCH COMMIT? [y/N]\" and,\n"
                     "                 on y or yes, apply exactly what was checked: no sync between,\n"
                     "                 a working copy changed meanwhile applies nothing\n"
                     "  --no-check-first  run as given, even with CHECK_FIRST=on\n"
                     "  --history [N]  show the last N recorded runs [20]; --json: as stored\n"
                     "  --log [RUN]    show the output the newest recorded run kept, or that of\n"
                     "                 RUN (its ID in --history, or the start of it), through\n"
                     "                 $PAGER [less] on a terminal\n"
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
                     "  CHECK_FIRST           on: every run as with --check-first; needs a\n"
                     "                        terminal [empty: runs as given]\n"
                     "  VAULT_CACERT, VAULT_CAPATH  CA for Vault [system store]; read from the\n"
                     "                        environment only, never from .env\n"
                     "\n"
                     ".env: the first file named .env in the working directory or one of its\n"
                     "parents; a variable already set in the environment wins over it.\n"
                     "\n"
                     "Exit status:\n"
                     "  0      the playbook ran successfully, or the operator cancelled (or\n"
                     "         did not answer yes after a check)\n"
                     "  1      a failure before the playbook ran (one line on standard error),\n"
                     "         a --role, --skip-role or --limit the working copy does not offer\n"
                     "         among them, a role both ticked and skipped, ticked roles no task\n"
                     "         of all.yml is tagged with,\n"
                     "         a working copy that changed after the check of --check-first,\n"
                     "         --log with no kept output to show\n"
                     "  2      a wrong argument, or --again (--failed) with nothing to repeat;\n"
                     "         nothing was contacted\n"
                     "  other  ansible-playbook's own status after \"not all jobs finished\"\n"
                     "         (127: it could not be started; 128+N: killed by signal N)\n"
                     "\n"
                     "See man playbook-launcher for the details.\n");
}
