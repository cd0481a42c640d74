/*
 * Lets a playbook's apply start only after its check run passed, the operator said yes on the
 * terminal and the working copy stayed the same. check_then_apply() drives that order through
 * callbacks: state, check, question, answer, state again, apply. The compared state is HEAD plus
 * one stamp per local change, gathered by working_copy_state() and compared by state_change(). A
 * changed copy ends in Failure, a refusal in QuietExit, and a failed check in its own status.
 */
#include "check_first.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "console.hpp"
#include "errors.hpp"
#include "fd.hpp"
#include "file_io.hpp"
#include "git_command.hpp"
#include "playbook_args.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace {

// An answer longer than this is no yes; the rest of its line is read and dropped.
constexpr std::size_t k_answer_kept = 64;
// Entries stamped under one untracked directory: beyond them a change goes unseen.
constexpr std::size_t k_stamped_entries = 10000;

// File contents are not read: a rewrite shows in the size, inode or times. ctime is part of it
// because a program can set mtime back, and doing so moves ctime.
std::string stamp_of(const struct stat& st) {
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The entry at `path` as it is now: gone, or its stamp; an untracked
// directory with every entry under it.
std::string stamp_at(const fs::path& path) {
  struct stat st {};
  // lstat() stamps a symbolic link itself, not its target. A deleted file gets a stamp too, so one
  // that stays deleted compares equal in both states.
  if (::lstat(path.c_str(), &st) != 0) return std::string("gone: ") + std::strerror(errno);
  std::string stamp = stamp_of(st);
  if (!S_ISDIR(st.st_mode)) return stamp;
  std::error_code ec;
  std::size_t entries = 0;
  // directory_options::none keeps the walk from entering links to directories, so it stays below
  // `path` and cannot loop.
  for (fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (++entries > k_stamped_entries) break;
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) == 0)
      stamp += "\n" + it->path().lexically_relative(path).string() + " " + stamp_of(entry);
  }
  return stamp;
}

// The paths of `changes` (of either state) whose presence or stamp differs.
std::vector<std::string> changed_paths(const WorkingCopyState& before, const WorkingCopyState& after) {
  std::vector<std::string> changed;
  // Relies on stamps[i] belonging to paths[i]; both vectors must have the same length.
  const auto stamp_in = [](const WorkingCopyState& state, const std::string& path) -> const std::string* {
    for (std::size_t i = 0; i < state.changes.paths.size(); ++i)
      if (state.changes.paths[i] == path) return &state.stamps[i];
    return nullptr;
  };
  // The first pass names paths that left the list or got another stamp, the second those that are
  // new. Before {a: s1, b: s2} and after {b: s9, c: s3} give a, b, c, each once.
  for (std::size_t i = 0; i < before.changes.paths.size(); ++i) {
    const std::string* now = stamp_in(after, before.changes.paths[i]);
    if (now == nullptr || *now != before.stamps[i]) changed.push_back(before.changes.paths[i]);
  }
  for (const std::string& path : after.changes.paths)
    if (stamp_in(before, path) == nullptr) changed.push_back(path);
  return changed;
}

// Canonical input with echo and the terminal's signals, for one line.
class LineMode {
 public:
  // When tcgetattr() fails, m_set stays false and the destructor leaves the terminal alone, as
  // there are no settings to restore.
  explicit LineMode(int fd) : m_fd(fd), m_saved(), m_set(::tcgetattr(fd, &m_saved) == 0) {
    if (!m_set) return;
    struct termios line = m_saved;
    line.c_lflag |= ICANON | ECHO | ISIG;
    ::tcsetattr(fd, TCSANOW, &line);
  }
  ~LineMode() {
    if (m_set) ::tcsetattr(m_fd, TCSANOW, &m_saved);
  }
  LineMode(const LineMode&) = delete;
  LineMode& operator=(const LineMode&) = delete;

 private:
  int m_fd;
  // Must stay declared before m_set: members are initialised in declaration order, and m_set's
  // initialiser fills this one. The other way round, the saved settings would be zeroed again.
  struct termios m_saved;
  bool m_set;
};

}  // namespace

WorkingCopyState working_copy_state(const Settings& settings, const fs::path& dir, const Programs& programs) {
  const GitSession git(programs.git, settings.GIT_TIMEOUT);
  const auto in_copy = [&](std::vector<std::string> args) { return git.run(working_copy_call(dir, std::move(args))); };
  const std::string shown = settings.CLONE_DIR.string();
  WorkingCopyState state;
  // Prints the full and the abbreviated name with a NUL between them. --no-show-signature keeps a
  // log.showSignature setting from adding lines before them, and the final "--" makes Git read
  // HEAD as a revision, not a path.
  const ChildResult head = in_copy({"log", "-1", "--no-show-signature", "--no-color", "--format=%H%x00%h", "HEAD", "--"});
  // The parts are views into head.output, so they are copied into `state` below.
  const std::vector<std::string_view> ids = split_at(std::string_view(head.output).substr(0, head.output.find('\n')), '\0');
  if (head.shell_status() != 0 || ids.size() != 2 || ids[0].empty())
    throw Failure("cannot read the checked-out commit of the working copy in " + shown + ": " + git_reason(head));
  state.commit = ids[0];
  state.short_id = ids[1];
  // With -z Git leaves names unquoted, so they can be joined to `dir` as they are. "normal"
  // reports a wholly untracked directory as one entry, which is why stamp_at() walks directories.
  const ChildResult status = in_copy({"status", "--porcelain=v1", "-z", "--untracked-files=normal"});
  if (status.shell_status() != 0)
    throw Failure("cannot check the working copy in " + shown + " for local changes: " + git_reason(status));
  state.changes = local_changes_in(status.output);
  for (const std::string& path : state.changes.paths) state.stamps.push_back(stamp_at(dir / path));
  return state;
}

std::optional<std::string> state_change(const WorkingCopyState& before, const WorkingCopyState& after) {
  // A moved HEAD is reported alone; file differences are then not looked at.
  if (before.commit != after.commit) return "HEAD moved from " + before.short_id + " to " + after.short_id;
  LocalChanges changed{changed_paths(before, after), false};
  // Equal paths and stamps are not enough: a differing `cut` counts as a change too, and is then
  // passed on to the text.
  if (changed.paths.empty() && before.changes.cut == after.changes.cut) return std::nullopt;
  if (changed.paths.empty()) changed.cut = true;
  return "changed since the check: " + changed_paths_text(changed);
}

std::string apply_question(std::optional<std::size_t> hosts, const std::vector<std::string>& limit,
                           const std::string& branch, const std::string& short_id) {
  std::string whose = "the hosts of ";
  if (hosts) whose = "the " + std::to_string(*hosts) + (*hosts == 1 ? " host of " : " hosts of ");
  return "Apply to " + whose + terminal_text(join(limit)) + " at " + terminal_text(branch) + " " + short_id +
         "? [y/N] ";
}

bool is_yes(std::string_view answer) {
  // The cast matters: std::isspace() is undefined for negative values, which bytes above 0x7F are
  // where char is signed.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!answer.empty() && space(answer.front())) answer.remove_prefix(1);
  while (!answer.empty() && space(answer.back())) answer.remove_suffix(1);
  const std::string lower = ascii_lower(answer);
  return lower == "y" || lower == "yes";
}

void check_question_terminal(const std::string& who, const std::string& hint, const std::string& tty_path) {
  // Only a probe: the descriptor closes on return. O_NOCTTY keeps the open from making this the
  // controlling terminal.
  const Fd fd(::open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  std::string why;
  if (!fd) why = "cannot open " + tty_path + " (" + std::strerror(errno) + ")";
  else if (!::isatty(fd.get())) why = tty_path + " is not a terminal";
  if (!why.empty())
    throw Failure(who + " asks before the apply, and there is no terminal to ask on: " + why + hint);
}

std::optional<std::string> ask_on_terminal(const std::string& question, const std::string& tty_path) {
  // The question goes out through another descriptor, so output still buffered here would
  // otherwise appear after it.
  std::cout.flush();
  const Fd fd(::open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw Failure("cannot ask before the apply: cannot open " + tty_path + " (" + std::strerror(errno) + ")");
  // Declared after `fd`, so destroyed before it: the old settings are restored while the
  // descriptor is still open.
  const LineMode line_mode(fd.get());
  // Keys pressed during the check answer nothing.
  ::tcflush(fd.get(), TCIFLUSH);
  if (!write_all(fd.get(), question))
    throw Failure("cannot ask before the apply: cannot write to " + tty_path + " (" + std::strerror(errno) + ")");
  std::string answer;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("cannot read the answer from " + tty_path + ": " + std::strerror(errno));
    // End of input drops what was typed so far: a "y" without Enter is no answer.
    if (n == 0) {
      write_all(fd.get(), "\n");  // the next line starts on a line of its own
      return std::nullopt;
    }
    if (c == '\n') return answer;
    // Cutting the line at 64 would not do: "y", 63 spaces and then "no" would be trimmed to "y".
    // So the 65th character replaces the answer with 65 x's, and its length keeps later characters
    // on this branch.
    if (answer.size() < k_answer_kept) answer += c;
    else answer = std::string(k_answer_kept + 1, 'x');  // no yes
  }
}

int check_then_apply(const std::vector<std::string>& extra, const CheckThenApply& steps) {
  // Read before the check starts, so that an edit made while it runs is noticed too.
  const WorkingCopyState checked = steps.state();
  const int status = steps.play(with_check_options(extra), true);
  if (status != 0) {
    // 130 is 128 + SIGINT (2), the status of a run ended by the interrupt key.
    print_error(status == 130 ? "the check was interrupted: nothing applied" : "the check failed: nothing applied");
    return status;
  }
  const std::optional<std::string> answer = steps.ask(steps.question(checked));
  if (!answer || !is_yes(*answer)) {
    print_error("not applied");
    throw QuietExit(0);
  }
  // Read again only after the answer, since the operator may take any length of time to give it.
  if (const std::optional<std::string> change = state_change(checked, steps.state()))
    throw Failure("the working copy changed after the check (" + *change + "): nothing applied");
  return steps.play(extra, false);
}
