#include "git_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include "address.hpp"
#include "errors.hpp"
#include "secret.hpp"

namespace fs = std::filesystem;

namespace {

// The token and the host it is meant for are in the environment of the one
// Git child of a network operation, and so of everything it starts: the
// credential helper, the transport helpers and the hooks of the working copy
// (which is why nobody else may change .git); never in the launcher's own.
constexpr const char* k_token_variable = "PLAYBOOK_LAUNCHER_GIT_TOKEN";
constexpr const char* k_host_variable = "PLAYBOOK_LAUNCHER_GIT_HOST";
constexpr const char* k_user_variable = "PLAYBOOK_LAUNCHER_GIT_USER";

// Git appends the action ("get", "store", "erase") and runs this with sh.
// Only `get` is answered, only for https and the host of the address in use
// (a redirect elsewhere gets nothing); printf and test are shell builtins, so
// the token never shows in any process's argument list.
std::string credential_helper() {
  return std::string("!f() { test \"$1\" = get || exit 0; p=; h=;"
                     " while IFS= read -r l; do case $l in protocol=*) p=${l#protocol=};; host=*) h=${l#host=};;"
                     " '') break;; esac; done;"
                     " if test \"$p\" = https && test \"$h\" = \"$") +
         k_host_variable + "\"; then printf 'username=%s\\npassword=%s\\n' \"$" + k_user_variable + "\" \"$" +
         k_token_variable + "\"; fi; }; f";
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

// Unless the user set Git's own GIT_HTTP_LOW_SPEED_LIMIT/TIME (which win over
// this configuration), a transfer slower than this for that long fails.
constexpr const char* k_low_speed_limit = "1000";  // bytes per second
constexpr const char* k_low_speed_time = "60";     // seconds

// The Git child of the moment, for the handler of a terminating signal.
volatile sig_atomic_t g_git_pid = 0;
static_assert(sizeof(sig_atomic_t) >= sizeof(pid_t), "a pid must fit the handler's state");
// The directory a first clone goes into, while it does.
const char* volatile g_clone_dir = nullptr;

// Git and the helpers it started end with the launcher, instead of finishing
// the transfer on their own. A clone Git gave up leaves its directory empty:
// removed, the next run clones again.
void end_git(int) {
  end_child(g_git_pid, SIGTERM, static_cast<int>(k_term_grace.count()), /*group=*/true);
  if (g_clone_dir != nullptr) ::rmdir(g_clone_dir);
}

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

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

ChildSpec git_spec(const std::string& program, const GitCall& call) {
  ChildSpec spec;
  spec.program = program;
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
    spec.extra_env.push_back(std::string(k_user_variable) + "=" + call.credentials->user);
    spec.extra_env.push_back(std::string(k_token_variable) + "=" + *call.credentials->token);
  } else {
    spec.extra_env.push_back(k_token_variable);
    spec.extra_env.push_back(k_host_variable);
    spec.extra_env.push_back(k_user_variable);
  }
  spec.extra_env.push_back("GIT_CONFIG_COUNT=" + std::to_string(config.size()));
  for (std::size_t i = 0; i < config.size(); ++i) {
    spec.extra_env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config[i].first);
    spec.extra_env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config[i].second);
  }
  spec.output_limit = k_git_output_kept;
  spec.own_process_group = true;
  return spec;
}

}  // namespace

std::optional<GitCredentials> credentials_for(const std::string& url, const std::string& user,
                                              const std::string& token) {
  if (address_scheme(url) != "https") return std::nullopt;
  return GitCredentials{address_host(url), user, &token};
}

GitSession::GitSession(std::string program, std::chrono::seconds timeout)
    : m_program(std::move(program)), m_timeout(timeout), m_on_signal(end_git) {}

ScopedValue<const char* volatile> GitSession::clone_target(const fs::path& dir) const {
  return ScopedValue<const char* volatile>(g_clone_dir, dir.c_str());
}

GitCall working_copy_call(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  GitCall call;
  call.args = std::move(args);
  call.ceiling = dir.has_relative_path() ? dir.parent_path() : dir;
  return call;
}

ChildResult GitSession::run(const GitCall& call) const {
  ChildSpec spec = git_spec(m_program, call);
  std::optional<ChildResult> r;
  {
    std::optional<Child> child;
    std::optional<ScopedValue<volatile sig_atomic_t>> current;  // ends before the child is reaped
    {
      SignalMaskScope hold(terminating_signal_set());  // the pid is recorded before a signal can look for it
      // What Git makes is the operator's alone, whatever the operator's umask.
      const mode_t umask_before = ::umask(077);
      try {
        child.emplace(spec);
      } catch (...) {
        ::umask(umask_before);
        for (std::string& entry : spec.extra_env) wipe_secret(entry);
        throw;
      }
      ::umask(umask_before);
      current.emplace(g_git_pid, child->pid());
    }
    for (std::string& entry : spec.extra_env) wipe_secret(entry);
    r = child->wait_for(m_timeout);
    if (!r) {
      // The helpers Git started (git-remote-https) would outlive Git alone.
      // SIGTERM first: Git then removes its lock files, and the next run
      // finds a usable working copy.
      child->kill_group(SIGTERM);
      if (!child->wait_for(k_term_grace)) {
        child->kill_group(SIGKILL);
        child->wait();
      }
      throw Failure(git_command_name(call.args) + " did not finish within " + std::to_string(m_timeout.count()) +
                    " s (GIT_TIMEOUT); it was ended");
    }
  }
  if (call.secret != nullptr) mask_secret(r->output, *call.secret);
  return std::move(*r);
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

void mask_secret(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
    text.replace(pos, secret.size(), "***");
}
