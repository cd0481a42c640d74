#pragma once
// Running Git for the working copy sync: the command, the environment it
// runs in, the token offered through Git's credential interface, each
// command's deadline, and Git's own reason when a command fails.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "scoped_value.hpp"
#include "signals.hpp"

// What a diagnostic can use of a Git command's output: its last 64 KiB. A
// server's endless "remote:" messages cost no more than this.
inline constexpr std::size_t k_git_output_kept = 64 * 1024;

// The token, offered only to https requests for `host`, with the user name
// (GITLAB_USER); both reach the credential helper through its environment,
// never its script or a command line.
struct GitCredentials {
  std::string host;
  std::string user;
  const std::string* token;
};

struct GitCall {
  std::vector<std::string> args;              // after "git"; the first one not an option names the command
  std::optional<GitCredentials> credentials;  // offered to an https address only
  std::optional<std::filesystem::path> ceiling;  // parent directories are never searched
  std::optional<std::string> working_dir;
  const std::string* secret = nullptr;        // replaced by *** in the output
};

// A command in the working copy `dir` (absolute, links resolved): `-C dir`
// before `args`, and the parent of `dir` as ceiling, so Git looks at `dir`
// alone and never at a repository around it.
GitCall working_copy_call(const std::filesystem::path& dir, std::vector<std::string> args);

// Credentials for `url` when it is an https address; none otherwise.
std::optional<GitCredentials> credentials_for(const std::string& url, const std::string& user,
                                              const std::string& token);

// The Git commands of one sync. While it lives, a terminating signal
// (signals.hpp) ends the Git command of the moment and every helper it
// started (git-remote-https holds the token), removes the directory a clone
// was going into when Git left it empty, and then ends the launcher by that
// signal. One per sync rather than one per command: each scope costs a pair
// of system calls for every terminating signal.
class GitSession {
 public:
  // `program` is the git found at start-up; each command has `timeout` to
  // finish (GIT_TIMEOUT, named in the diagnostic when it is exceeded).
  GitSession(std::string program, std::chrono::seconds timeout);
  GitSession(const GitSession&) = delete;
  GitSession& operator=(const GitSession&) = delete;

  // Runs one command with no terminal, no prompt and no editor, none of the
  // variables that would point Git at another repository, no Vault token,
  // configuration through the environment (never `-c` on the command line,
  // so the token is in no process's arguments): every configured credential
  // helper cleared, then the launcher's own when `call` has credentials;
  // transfers slower than 1000 bytes/s for 60 s fail unless Git's own
  // GIT_HTTP_LOW_SPEED_LIMIT/TIME say otherwise. A command that outlives the
  // deadline is ended with its helpers (SIGTERM, then SIGKILL) and Failure
  // says so. Only the last k_git_output_kept bytes of the output are kept,
  // with `call.secret` masked.
  ChildResult run(const GitCall& call) const;

  // While the value lives, a terminating signal also removes `dir` if Git
  // left it empty: a clone Git gave up, which the next run makes again.
  [[nodiscard]] ScopedValue<const char* volatile> clone_target(const std::filesystem::path& dir) const;

 private:
  std::string m_program;
  std::chrono::seconds m_timeout;
  TerminationScope m_on_signal;
};

// Git's own reason in one line: from its first "error:"/"fatal:" line on
// (hints left out), at most the last six lines, with how it ended when it
// said no reason, any address in it redacted.
std::string git_reason(const ChildResult& r);

// The non-empty lines of Git's output, trimmed, each in the last state a
// progress line redrawn after carriage returns reached.
std::vector<std::string> lines_of(const std::string& text);

// Every occurrence of `secret` in `text` replaced by ***.
void mask_secret(std::string& text, const std::string& secret);
