#include "arguments.hpp"

#include <string_view>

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

Arguments parse_arguments(const std::vector<std::string>& args) {
  Arguments out;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      out.action = Arguments::Action::help;
    } else if (arg == "-V" || arg == "--version") {
      if (out.action != Arguments::Action::help) out.action = Arguments::Action::version;
    } else {
      out.error = "unknown argument '" + arg + "' (see --help)";
      return out;
    }
  }
  if (out.action != Arguments::Action::run || i == args.size()) return out;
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

std::string usage_text() {
  return std::string("Usage: playbook-launcher [-- ANSIBLE-PLAYBOOK-ARGUMENT...]\n"
                     "       playbook-launcher --help | --version\n"
                     "\n"
                     "Prepares and starts one run of the site's Ansible playbook: reads the GitLab\n"
                     "token and the Ansible Vault password from Vault, clones or pulls the playbook\n"
                     "repository into CLONE_DIR, asks in three dialogs for the inventory, the roles\n"
                     "and the host limit, and runs ansible-playbook on all.yml with the vault\n"
                     "password in a private temporary file that is removed afterwards.\n"
                     "\n"
                     "Options:\n"
                     "  -h, --help     show this text and exit\n"
                     "  -V, --version  show the version and exit\n"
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
                     "  VAULT_CACERT, VAULT_CAPATH  CA for Vault [system store]; read from the\n"
                     "                        environment only, never from .env\n"
                     "\n"
                     ".env: the first file named .env in the working directory or one of its\n"
                     "parents; a variable already set in the environment wins over it.\n"
                     "\n"
                     "Exit status:\n"
                     "  0      the playbook ran successfully, or the operator cancelled\n"
                     "  1      a failure before the playbook ran (one line on standard error)\n"
                     "  2      a wrong argument; nothing was contacted\n"
                     "  other  ansible-playbook's own status after \"not all jobs finished\"\n"
                     "         (127: it could not be started; 128+N: killed by signal N)\n"
                     "\n"
                     "See man playbook-launcher for the details.\n");
}
