#include "repository.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "address.hpp"
#include "child_process.hpp"
#include "console.hpp"
#include "settings.hpp"

namespace fs = std::filesystem;

namespace {

// The token and the host it is meant for reach only the one Git child of a
// network operation (and the helper it spawns), never the launcher's environment.
constexpr const char* k_token_variable = "PLAYBOOK_LAUNCHER_GIT_TOKEN";
constexpr const char* k_host_variable = "PLAYBOOK_LAUNCHER_GIT_HOST";

// Git appends the action ("get", "store", "erase") and runs this with sh.
// Only `get` is answered, only for https and the host of the address in use
// (a redirect elsewhere gets nothing); printf and test are shell builtins, so
// the token never shows in any process's argument list.
std::string credential_helper() {
  return std::string("!f() { test \"$1\" = get || exit 0; p=; h=;"
                     " while IFS= read -r l; do case $l in protocol=*) p=${l#protocol=};; host=*) h=${l#host=};;"
                     " '') break;; esac; done;"
                     " if test \"$p\" = https && test \"$h\" = \"$") +
         k_host_variable + "\"; then printf 'username=oauth2\\npassword=%s\\n' \"$" + k_token_variable +
         "\"; fi; }; f";
}

// Variables that would point Git at another repository, index or config
// than the working copy's own.
const std::vector<std::string> k_repository_variables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_OBJECT_DIRECTORY",
    "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES"};

constexpr std::size_t k_reason_lines = 6;

struct Credentials {
  std::string host;
  const std::string* token;
};

struct GitCall {
  std::vector<std::string> args;           // after "git"
  std::optional<Credentials> credentials;  // offered to an https address only
  std::optional<fs::path> ceiling;         // parent directories are never searched
  std::optional<std::string> working_dir;
  const std::string* secret = nullptr;     // replaced by *** in the output
};

bool uses_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

// "host[:port]" as Git's credential request names it.
std::string host_of(const std::string& url) {
  const std::string rest = url.substr(url.find("://") + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  return at == std::string::npos ? authority : authority.substr(at + 1);
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// "<text> (NAME...)": the value shown with the setting it came from.
std::string with_setting(const std::string& text, const char* setting) {
  return text + " (" + setting_label(setting) + ")";
}

// An address without the credentials written into it, for comparing.
std::string without_credentials(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto start = scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Progress redraws a line after carriage returns; the last state counts.
    line = trim(line);
    const auto cr = line.find_last_of('\r');
    if (cr != std::string::npos) line = trim(line.substr(cr + 1));
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Git's own reason in one line: from its first "error:"/"fatal:" line on
// (hints left out), at most the last few lines, any address in it redacted.
std::string git_reason(const ChildResult& r) {
  if (!r.started) return redact_addresses(r.start_error);
  std::vector<std::string> lines;
  for (std::string& line : lines_of(r.output))
    if (line.rfind("hint:", 0) != 0) lines.push_back(std::move(line));
  std::size_t first = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("fatal:", 0) == 0 || lines[i].rfind("error:", 0) == 0) {
      first = i;
      break;
    }
  }
  if (lines.size() - first > k_reason_lines) first = lines.size() - k_reason_lines;
  std::string reason;
  for (std::size_t i = first; i < lines.size(); ++i) reason += (reason.empty() ? "" : " ") + lines[i];
  if (reason.empty()) reason = "exit status " + std::to_string(r.shell_status());
  return redact_addresses(reason);
}

ChildResult run_git(const GitCall& call) {
  ChildSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), call.args.begin(), call.args.end());
  spec.working_dir = call.working_dir;
  spec.extra_env = k_repository_variables;  // bare names: left out
  // Git never waits on the terminal: no prompt, no askpass program (an empty
  // GIT_ASKPASS also overrides core.askPass), no editor.
  spec.extra_env.insert(spec.extra_env.end(), {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS=",
                                               "GIT_EDITOR=true", "GIT_MERGE_AUTOEDIT=no"});
  if (std::getenv("GIT_SSH_COMMAND") == nullptr && std::getenv("GIT_SSH") == nullptr)
    spec.extra_env.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  if (call.ceiling) spec.extra_env.push_back("GIT_CEILING_DIRECTORIES=" + call.ceiling->string());
  // Git has no use for the Vault token that `.env` may have put in the environment.
  spec.extra_env.push_back("VAULT_TOKEN");
  // Configuration through the environment, never `-c` on the command line.
  // The empty helper first clears every helper configured so far, so no
  // `store` helper ever writes the token to disk.
  std::vector<std::pair<std::string, std::string>> config = {
      {"credential.helper", ""},
      // A server that stops sending fails the sync instead of hanging it.
      {"http.lowSpeedLimit", "1"},
      {"http.lowSpeedTime", "30"},
  };
  if (call.credentials) {
    config.emplace_back("credential.helper", credential_helper());
    spec.extra_env.push_back(std::string(k_host_variable) + "=" + call.credentials->host);
    spec.extra_env.push_back(std::string(k_token_variable) + "=" + *call.credentials->token);
  } else {
    spec.extra_env.push_back(k_token_variable);
    spec.extra_env.push_back(k_host_variable);
  }
  spec.extra_env.push_back("GIT_CONFIG_COUNT=" + std::to_string(config.size()));
  for (std::size_t i = 0; i < config.size(); ++i) {
    spec.extra_env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config[i].first);
    spec.extra_env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config[i].second);
  }
  ChildResult r = run_child(spec);
  for (std::string& entry : spec.extra_env) wipe_secret(entry);
  if (call.secret != nullptr) replace_all(r.output, *call.secret, "***");
  return r;
}

std::optional<Credentials> credentials_for(const std::string& url, const std::string& token) {
  if (!uses_https(url)) return std::nullopt;
  return Credentials{host_of(url), &token};
}

// A name Git itself would refuse as a branch never reaches clone or checkout.
void check_branch_name(const std::string& branch) {
  // Run outside any repository: inside one, "@{-1}" would name the previous branch.
  const ChildResult r = run_git({{"check-ref-format", "--branch", branch}, std::nullopt, std::nullopt, "/"});
  const std::vector<std::string> lines = lines_of(r.output);
  if (r.shell_status() != 0 || lines.size() != 1 || lines[0] != branch)
    throw Failure(with_setting("branch '" + branch + "'", "GITLAB_BRANCH") + " is not a valid branch name: " +
                  git_reason(r));
}

bool exists_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

void clone_repo(const std::string& url, const std::string& branch, const std::string& token, const fs::path& dir) {
  // A full clone: every branch, full history, `branch` checked out tracking
  // origin/<branch>, origin recorded as given (the token is never in it).
  const ChildResult r = run_git(
      {{"clone", "--branch=" + branch, "--", url, dir.string()}, credentials_for(url, token), std::nullopt,
       std::nullopt, &token});
  if (r.shell_status() != 0) {
    std::string message = "git clone of " + with_setting(redact_address(url), "GITLAB_URL") + " failed: " + git_reason(r);
    replace_all(message, token, "***");
    throw Failure(message);
  }
}

void update_repo(const std::string& url, const std::string& branch, const std::string& token, const fs::path& dir) {
  const std::string shown = dir.string();
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  const fs::path ceiling = canonical.has_relative_path() ? canonical.parent_path() : canonical;
  auto in_copy = [&](std::vector<std::string> args, std::optional<Credentials> credentials = std::nullopt) {
    args.insert(args.begin(), {"-C", shown});
    return run_git({std::move(args), std::move(credentials), ceiling, std::nullopt, &token});
  };

  // With the parent as ceiling, Git looks at CLONE_DIR alone; the top it
  // reports must still be CLONE_DIR (core.worktree could point elsewhere).
  // The same call names the checked-out branch; an unborn HEAD makes it
  // exit with 1 after the top-level line.
  const ChildResult top = in_copy({"rev-parse", "--show-toplevel", "--symbolic-full-name", "--verify", "-q", "HEAD"});
  std::vector<std::string> lines = lines_of(top.output);
  const int status = top.shell_status();
  if ((status != 0 && status != 1) || lines.empty() || lines.size() < (status == 0 ? 2u : 1u))
    throw Failure(with_setting(shown, "CLONE_DIR") + " is not a Git working copy: " + git_reason(top));
  const std::string toplevel = status == 0 ? lines[lines.size() - 2] : lines.back();
  const std::string head = status == 0 ? lines.back() : "";
  if (fs::weakly_canonical(toplevel, ec) != canonical)
    throw Failure(shown + " is not the top of a Git working copy (its top is " + toplevel + ")");

  const ChildResult remote = in_copy({"remote", "get-url", "origin"});
  const std::vector<std::string> remote_lines = lines_of(remote.output);
  if (remote.shell_status() != 0 || remote_lines.empty())
    throw Failure("working copy in " + with_setting(shown, "CLONE_DIR") + " has no remote origin: " +
                  git_reason(remote));
  const std::string origin_url = remote_lines.back();
  if (const std::optional<std::string> warning = origin_warning(origin_url, url, dir.string()))
    std::cerr << "playbook-launcher: " << one_line(*warning) << std::endl;
  // Git sends a password recorded in the address instead of asking the
  // credential helper; the operator's configuration is theirs to change.
  if (address_has_password(origin_url))
    std::cerr << "playbook-launcher: warning: "
              << one_line((dir / ".git" / "config").string() + " records origin with a password (" +
                          redact_address(origin_url) +
                          "): Git sends it instead of the GitLab token from Vault; remove it from the address")
              << std::endl;

  // Checked out before any fetch, so only branches the copy already knows.
  const std::string local_ref = "refs/heads/" + branch;
  const std::string remote_ref = "refs/remotes/origin/" + branch;
  if (head != local_ref) {
    const ChildResult refs = in_copy({"for-each-ref", "--format=%(refname)", local_ref, remote_ref});
    if (refs.shell_status() != 0)
      throw Failure("cannot list the branches of the working copy in " + shown + ": " + git_reason(refs));
    bool has_local = false;
    bool has_remote = false;
    for (const std::string& ref : lines_of(refs.output)) {
      has_local = has_local || ref == local_ref;
      has_remote = has_remote || ref == remote_ref;
    }
    std::vector<std::string> args;
    if (has_local) {
      args = {"switch", "--no-guess", "--end-of-options", branch};
    } else if (has_remote) {
      args = {"switch", "--create=" + branch, "--track", "--end-of-options", "origin/" + branch};
    } else {
      throw Failure("working copy in " + shown + " does not know " + with_setting("branch '" + branch + "'", "GITLAB_BRANCH") +
                    "; it is fetched only by the pull: remove " + shown + " to clone again");
    }
    const ChildResult checkout = in_copy(args);
    if (checkout.shell_status() != 0)
      throw Failure("git checkout of branch '" + branch + "' in " + shown + " failed: " + git_reason(checkout));
  }

  // `git pull origin` fetches from origin and, with no refspec given, merges
  // the branch's configured upstream only when that upstream lives on origin;
  // otherwise it fails with Git's reason, as does a branch with no upstream.
  // Plain `git pull` would follow an upstream on some other remote.
  const ChildResult pull = in_copy({"pull", "origin"}, credentials_for(origin_url, token));
  if (pull.shell_status() != 0) {
    std::string message = "git pull in " + shown + " failed: " + git_reason(pull);
    replace_all(message, token, "***");
    throw Failure(message);
  }
}

}  // namespace

std::optional<std::string> origin_warning(const std::string& origin_url, const std::string& url,
                                          const std::string& clone_dir) {
  if (without_credentials(origin_url) == without_credentials(url)) return std::nullopt;
  std::string warning = "warning: the working copy in " + clone_dir + " pulls from its origin " +
                        redact_address(origin_url) + ", not from " + with_setting(redact_address(url), "GITLAB_URL") +
                        "; the new address takes effect only once " + with_setting(clone_dir, "CLONE_DIR") +
                        " is removed";
  if (uses_https(origin_url) && (!uses_https(url) || host_of(origin_url) != host_of(url)))
    warning += "; the GitLab token goes to " + host_of(origin_url) + ", origin's host";
  return warning;
}

void clone_or_update_repo(const std::string& url, const std::string& branch, const std::string& token) {
  // A line break would let the token add lines of its own to the credential answer.
  if (token.find_first_of("\r\n", 0) != std::string::npos || token.find('\0') != std::string::npos)
    throw Failure("the GitLab token holds a line break or NUL character");
  // A clone would record it in CLONE_DIR/.git/config, and Git would send it instead of the token.
  if (address_has_password(url))
    throw Failure("GITLAB_URL " + redact_address(url) +
                  " holds a password: remove it from the address; the GitLab token comes from Vault");
  const fs::path dir = settings().CLONE_DIR;
  const bool update = exists_at(dir);
  print_line(update ? "Updating repository..." : "Cloning repository...");
  check_branch_name(branch);
  if (update)
    update_repo(url, branch, token, dir);
  else
    clone_repo(url, branch, token, dir);
}
