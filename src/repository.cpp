#include "repository.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "address.hpp"
#include "child_process.hpp"
#include "console.hpp"
#include "errors.hpp"
#include "durations.hpp"
#include "file_trust.hpp"
#include "secret.hpp"
#include "settings.hpp"
#include "signals.hpp"
#include "working_copy_lock.hpp"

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
constexpr std::chrono::milliseconds k_term_grace{2000};  // after SIGTERM, Git's time to remove its lock files

// The Git child of the moment, for the handler of a terminating signal.
volatile sig_atomic_t g_git_pid = 0;
static_assert(sizeof(sig_atomic_t) >= sizeof(pid_t), "a pid must fit the handler's state");
// The directory a first clone goes into, while it does.
const char* volatile g_clone_dir = nullptr;

// Git and the helpers it started (git-remote-https holds the token) end with
// the launcher, instead of finishing the transfer on their own. A clone Git
// gave up leaves its directory empty: removed, the next run clones again.
void end_git(int) {
  end_child(g_git_pid, SIGTERM, static_cast<int>(k_term_grace.count()), /*group=*/true);
  if (g_clone_dir != nullptr) ::rmdir(g_clone_dir);
}


// What a diagnostic can use of a Git command's output: its end. A server's
// endless "remote:" messages cost no more than this.
constexpr std::size_t k_output_kept = 64 * 1024;

// Unless the user set Git's own GIT_HTTP_LOW_SPEED_LIMIT/TIME (which win over
// this configuration), a transfer slower than this for that long fails.
constexpr const char* k_low_speed_limit = "1000";  // bytes per second
constexpr const char* k_low_speed_time = "60";     // seconds

constexpr const char* k_timeout_variable = "GIT_TIMEOUT";
constexpr std::chrono::seconds k_default_timeout{600};

struct Credentials {
  std::string host;
  const std::string* token;
};

struct GitCall {
  std::vector<std::string> args;           // after "git"; the first one not an option names the command
  std::optional<Credentials> credentials;  // offered to an https address only
  std::optional<fs::path> ceiling;         // parent directories are never searched
  std::optional<std::string> working_dir;
  const std::string* secret = nullptr;     // replaced by *** in the output
};

std::string git_command_name(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-C") {
      ++i;
    } else if (args[i].empty() || args[i].front() != '-') {
      return "git " + args[i];
    }
  }
  return "git";
}


bool uses_https(const std::string& url) { return address_scheme(url) == "https"; }

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// "<text> (NAME...)": the value shown with the setting it came from.
std::string with_setting(const std::string& text, const char* setting) {
  return text + " (" + setting_label(setting) + ")";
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
  bool said_why = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("fatal:", 0) == 0 || lines[i].rfind("error:", 0) == 0) {
      first = i;
      said_why = true;
      break;
    }
  }
  if (lines.size() - first > k_reason_lines) first = lines.size() - k_reason_lines;
  std::string reason;
  for (std::size_t i = first; i < lines.size(); ++i) reason += (reason.empty() ? "" : " ") + lines[i];
  if (!said_why) {
    const std::string how = r.signal != 0 ? "killed by signal " + std::to_string(r.signal)
                                          : "exit status " + std::to_string(r.shell_status());
    reason = reason.empty() ? how : reason + " (" + how + ")";
  }
  return redact_addresses(reason);
}

// Runs under the sync's TerminationScope (clone_or_update_repo): a signal
// ends the Git child of the moment through end_git.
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
      // A server that stops sending, or drips, fails the sync instead of hanging it.
      {"http.lowSpeedLimit", k_low_speed_limit},
      {"http.lowSpeedTime", k_low_speed_time},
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
  spec.output_limit = k_output_kept;
  spec.own_process_group = true;
  const std::chrono::seconds timeout = git_timeout_from(std::getenv(k_timeout_variable));
  std::optional<ChildResult> r;
  {
    std::optional<Child> child;
    {
      SignalMaskScope hold(terminating_signal_set());  // the pid is recorded before a signal can look for it
      try {
        child.emplace(spec);
      } catch (...) {
        for (std::string& entry : spec.extra_env) wipe_secret(entry);
        throw;
      }
      g_git_pid = child->pid();
    }
    struct Forget {
      ~Forget() { g_git_pid = 0; }
    } forget;
    for (std::string& entry : spec.extra_env) wipe_secret(entry);
    r = child->wait_for(timeout);
    if (!r) {
      // The helpers Git started (git-remote-https) would outlive Git alone.
      // SIGTERM first: Git then removes its lock files, and the next run
      // finds a usable working copy.
      child->kill_group(SIGTERM);
      if (!child->wait_for(k_term_grace)) {
        child->kill_group(SIGKILL);
        child->wait();
      }
      throw Failure(git_command_name(call.args) + " did not finish within " + std::to_string(timeout.count()) +
                    " s (" + k_timeout_variable + "); it was ended");
    }
  }
  if (call.secret != nullptr) replace_all(r->output, *call.secret, "***");
  return std::move(*r);
}

std::optional<Credentials> credentials_for(const std::string& url, const std::string& token) {
  if (!uses_https(url)) return std::nullopt;
  return Credentials{address_host(url), &token};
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

// A failed clone leaves the directory it was given, emptied; gone, the next
// run clones again instead of taking the empty directory for a working copy.
// A killed clone may have left files: those are Git's own, and go too.
void remove_failed_clone(const fs::path& dir) {
  std::error_code ec;
  if (::rmdir(dir.c_str()) != 0 && errno == ENOTEMPTY && fs::exists(dir / ".git", ec)) fs::remove_all(dir, ec);
}


// Changes that will run with the playbook: tracked files modified, and
// untracked entries under roles/ or at the top beside all.yml.
bool counts_as_local_change(std::string_view record) {
  // "XY PATH"; anything else is a line of Git's own on its standard error.
  if (record.size() < 4 || record[2] != ' ') return false;
  const std::string_view code = record.substr(0, 2);
  if (code == "!!") return false;
  if (code != "??") return true;
  const std::string_view path = record.substr(3);
  const auto slash = path.find('/');
  return path.rfind("roles/", 0) == 0 || slash == std::string_view::npos || slash + 1 == path.size();
}

bool exists_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// CLONE_DIR made absolute, without "." and ".." or a trailing slash.
fs::path absolute_clone_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec).lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

fs::path parent_of(const fs::path& absolute) {
  const fs::path parent = absolute.parent_path();
  return parent.empty() ? fs::path("/") : parent;
}

// A parent directory may belong to root, and others may write to it when its
// sticky bit keeps them from renaming the working copy (as in /tmp).
void check_parent(const fs::path& dir, const fs::path& parent) {
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0)
    throw Failure("cannot examine " + parent.string() + ", the directory holding CLONE_DIR " + dir.string() + ": " +
                  std::strerror(errno));
  if (std::optional<std::string> reason = untrusted_directory(st, /*root_may_own=*/true, /*sticky_is_enough=*/true))
    throw Failure("refusing the working copy in " + with_setting(dir.string(), "CLONE_DIR") + ": the directory holding it, " + parent.string() +
                  ", cannot be trusted: " + *reason);
}

// Git, the playbook and Ansible run what the working copy holds: nobody but
// the operator may be able to change it. Checked before any Git command
// runs in it. A CLONE_DIR that is a link counts as its target, and the link
// itself must be the operator's (or root's).
void check_working_copy_trust(const fs::path& dir) {
  std::error_code ec;
  const fs::path absolute = absolute_clone_dir(dir);
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0)
    throw Failure("cannot examine CLONE_DIR " + dir.string() + ": " + std::strerror(errno));
  check_parent(dir, parent_of(absolute));
  fs::path real = absolute;
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      throw Failure("refusing the working copy in " + with_setting(dir.string(), "CLONE_DIR") + ": it is a link owned by uid " +
                    std::to_string(st.st_uid));
    real = fs::canonical(absolute, ec);
    if (ec) throw Failure(with_setting(dir.string(), "CLONE_DIR") + " is not a Git working copy: it is a link that leads nowhere (" +
                  ec.message() + ")");
    if (::stat(real.c_str(), &st) != 0)
      throw Failure("cannot examine CLONE_DIR " + dir.string() + ": " + std::strerror(errno));
    check_parent(dir, parent_of(real));
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me)
    throw Failure("refusing the working copy in " + with_setting(dir.string(), "CLONE_DIR") + ": it is owned by uid " + std::to_string(st.st_uid) +
                  ", not by uid " + std::to_string(me) + " running the launcher");
  if (std::optional<std::string> reason = writable_by_others(st))
    throw Failure("refusing the working copy in " + with_setting(dir.string(), "CLONE_DIR") + ": " + *reason);
}

// The clone goes into a directory the launcher has just made itself, private
// to the operator (missing parents as mkdir -p makes them), so it can be
// locked before Git writes into it. False when something appeared there
// meanwhile: another run's clone, or someone else's directory, which is
// never used.
bool make_clone_dir(const fs::path& dir) {
  std::error_code ec;
  const fs::path absolute = absolute_clone_dir(dir);
  const fs::path parent = parent_of(absolute);
  fs::create_directories(parent, ec);
  if (ec) throw Failure("cannot create " + parent.string() + " for CLONE_DIR: " + ec.message());
  check_parent(dir, parent);
  if (::mkdir(absolute.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  throw Failure("cannot create " + with_setting(dir.string(), "CLONE_DIR") + ": " + std::strerror(errno));
}

void clone_repo(const std::string& url, const std::string& branch, const std::string& token, const fs::path& dir) {
  // A full clone: every branch, full history, `branch` checked out tracking
  // origin/<branch>, origin recorded as given (the token is never in it).
  // The directory exists (and is locked) already; Git clones into it empty.
  ChildResult r;
  g_clone_dir = dir.c_str();
  struct Forget {
    ~Forget() { g_clone_dir = nullptr; }
  } forget;
  try {
    r = run_git({{"clone", "--branch=" + branch, "--", url, dir.string()}, credentials_for(url, token), std::nullopt,
                 std::nullopt, &token});
  } catch (...) {
    remove_failed_clone(dir);
    throw;
  }
  if (r.shell_status() != 0) {
    remove_failed_clone(dir);
    std::string message = "git clone of " + with_setting(redact_address(url), "GITLAB_URL") + " failed: " + git_reason(r);
    replace_all(message, token, "***");
    throw Failure(message);
  }
  check_working_copy_trust(dir);  // nothing runs from it before this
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
    warn(*warning);
  // Git sends a password recorded in the address instead of asking the
  // credential helper; the operator's configuration is theirs to change.
  if (address_has_password(origin_url))
    warn((dir / ".git" / "config").string() + " records origin with a password (" +
         redact_address(origin_url) +
         "): Git sends it instead of the GitLab token from Vault; remove it from the address");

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

  const ChildResult changes = in_copy({"status", "--porcelain=v1", "-z", "--untracked-files=normal"});
  if (changes.shell_status() != 0) {
    warn("cannot check the working copy in " + shown + " for local changes: " + git_reason(changes));
    return;
  }
  bool changed = false;
  // A rename's second path; and with the output cut to its end, the first record may be a fragment.
  bool skip_next = changes.output.size() >= k_output_kept;
  for (std::string_view rest = changes.output; !rest.empty() && !changed;) {
    const auto end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (skip_next) {
      skip_next = false;
      continue;
    }
    skip_next = record.size() > 1 && (record[0] == 'R' || record[0] == 'C');
    changed = counts_as_local_change(record);
  }
  if (changed)
    warn("the working copy in " + shown +
         " has local changes (tracked files changed, or untracked files under roles/ or beside all.yml); "
         "they will run with the playbook");
}

}  // namespace

std::chrono::seconds git_timeout_from(const char* value) {
  if (value == nullptr || *value == '\0') return k_default_timeout;
  return whole_seconds_setting(k_timeout_variable, value);
}

std::optional<std::string> origin_warning(const std::string& origin_url, const std::string& url,
                                          const std::string& clone_dir) {
  if (address_for_comparing(origin_url) == address_for_comparing(url)) return std::nullopt;
  std::string warning = "the working copy in " + clone_dir + " pulls from its origin " +
                        redact_address(origin_url) + ", not from " + with_setting(redact_address(url), "GITLAB_URL") +
                        "; the new address takes effect only once " + with_setting(clone_dir, "CLONE_DIR") +
                        " is removed";
  if (uses_https(origin_url) && (!uses_https(url) || address_server(origin_url) != address_server(url)))
    warning += "; the GitLab token goes to " + address_host(origin_url) + ", origin's host";
  return warning;
}

WorkingCopyLock clone_or_update_repo(const std::string& url, const std::string& branch, const std::string& token) {
  // A line break would let the token add lines of its own to the credential answer.
  if (token.find_first_of("\r\n", 0) != std::string::npos || token.find('\0') != std::string::npos)
    throw Failure("the GitLab token holds a line break or NUL character");
  // A clone would record it in CLONE_DIR/.git/config, and Git would send it instead of the token.
  if (address_has_password(url))
    throw Failure("GITLAB_URL " + redact_address(url) +
                  " holds a password: remove it from the address; the GitLab token comes from Vault");
  // Git finds its transports by the scheme as written: "HTTPS://" would end
  // in "'remote-HTTPS' is not a git command".
  if (const std::string scheme = address_scheme(url); url.compare(0, scheme.size(), scheme) != 0)
    throw Failure("GITLAB_URL " + redact_address(url) + ": Git takes the scheme in lower case only: write " + scheme +
                  "://");
  const fs::path dir = settings().CLONE_DIR;
  git_timeout_from(std::getenv(k_timeout_variable));  // a bad setting stops the run before anything starts
  // One scope for the whole sync rather than one per Git command: each
  // costs a pair of system calls for every terminating signal.
  const TerminationScope on_signal(end_git);
  bool update = exists_at(dir);
  std::error_code ec;
  // Anything but a directory is no working copy; the update says so.
  WorkingCopyLock lock = update && fs::is_directory(dir, ec) ? WorkingCopyLock::take(dir) : WorkingCopyLock();
  print_line(update ? "Updating repository..." : "Cloning repository...");
  if (update) check_working_copy_trust(dir);
  check_branch_name(branch);
  if (!update) {
    const bool made = make_clone_dir(dir);
    lock = WorkingCopyLock::take(dir);  // another run's clone: refused, naming that run
    if (!made)
      throw Failure(with_setting(dir.string(), "CLONE_DIR") +
                    " appeared while the launcher was about to clone into it: it was made by someone else; "
                    "nothing was cloned");
    check_working_copy_trust(dir);
  }
  if (update)
    update_repo(url, branch, token, dir);
  else
    clone_repo(url, branch, token, dir);
  return lock;
}
