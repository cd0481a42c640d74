/*
 * Keeps a record of playbook runs: appends a start and an end line for a run to a shared file,
 * repeats them in the system log, and reads them back for listing. A RunHistory first gives out
 * playbook_environment(), then started() and ended() fill one RunRecord and pass its line to
 * add_line(), which checks the directory and file, takes the lock, trims and writes. started()
 * also fills the globals from which on_signal() can finish the record when a signal ends the
 * launcher; ended() and the destructor disarm them. Reading goes through read_run_record(), which
 * applies the same file check as the writer.
 */
#include "run_history.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <unordered_set>

#include "console.hpp"
#include "errors.hpp"
#include "fd.hpp"
#include "file_io.hpp"
#include "file_trust.hpp"
#include "process_start.hpp"
#include "run_pruning.hpp"

namespace fs = std::filesystem;

namespace {

// Applies to one lock attempt, not to a whole write: add_line() and on_signal() may take the lock
// again after finding the file replaced.
constexpr int k_lock_wait_ms = 5000;

// Lines are recognised by these exact leading bytes, without parsing JSON, so they must match what
// record_line() writes, key order and spacing included.
constexpr std::string_view k_start_prefix = "{\"event\":\"start\",\"run\":\"";
constexpr std::string_view k_end_prefix = "{\"event\":\"end\",\"run\":\"";

// The one RunHistory's state, for its signal handler: prepared before it
// is armed.
bool g_history_exists = false;
// A fixed buffer, so the handler can open the file without touching a std::filesystem::path.
char g_record_path[PATH_MAX];
// Points into the living RunHistory, so it must be cleared before that object's members are
// destroyed.
const std::string* g_end_head = nullptr;
struct timespec g_started_at {};  // the run's start, for every duration
volatile sig_atomic_t g_end_armed = 0;

// The run id a line of ours names, or "" for another line.
std::string_view run_of_line(std::string_view line) {
  std::string_view rest;
  if (line.starts_with(k_start_prefix)) rest = line.substr(k_start_prefix.size());
  else if (line.starts_with(k_end_prefix)) rest = line.substr(k_end_prefix.size());
  else return {};
  // `rest` begins just after the opening quote of the id, so the next quote ends it. A line cut
  // off before that quote counts as not ours.
  const std::size_t quote = rest.find('"');
  return quote == std::string_view::npos ? std::string_view() : rest.substr(0, quote);
}

std::string random_run_id() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  // getrandom() may return fewer bytes than asked or be interrupted, so the loop goes on from
  // `got`.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string id;
  // High half first, two digits a byte: 0xAF becomes "af", and 16 bytes give a 32-character id.
  for (const unsigned char b : bytes) {
    id += k_hex[b >> 4];
    id += k_hex[b & 15];
  }
  return id;
}

std::string utc_now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

std::string user_name() {
  const uid_t uid = ::geteuid();
  // An effective uid without a passwd entry is recorded as its number.
  if (const struct passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

std::string host_name() {
  // Zeroed and one byte longer than what gethostname() may fill, so the name stays terminated even
  // if it is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// "PATH: REASON (owner uid N, mode M)".
std::string described(const UntrustedDirectory& bad) {
  return bad.path.string() + ": " + bad.reason + " (" + bad.owner_and_mode() + ")";
}

// Why the directory holding the record may not hold it, or nothing; makes
// it (0700, with missing parents) when it is missing.
std::optional<std::string> prepare_directory(const fs::path& dir) {
  // Checked before anything is made, so no directory is created below an ancestor that is refused.
  if (const std::optional<UntrustedDirectory> bad = untrusted_ancestor(dir))
    return described(*bad);
  fs::path made;
  // Makes the path one component at a time: for /a/b/c it tries /, /a, /a/b and /a/b/c. EEXIST is
  // the normal answer for those already there, and it also comes back for a plain file, hence the
  // directory check below.
  for (const fs::path& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot create " + made.string() + ": " + std::strerror(errno);
  }
  struct stat st {};
  // lstat() and not stat(), so a symbolic link as the last component is refused as not a
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) return "cannot examine " + dir.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a directory";
  // The record and its trimmed copies are made there: its default ACL counts.
  if (const std::optional<UntrustedDirectory> bad =
          untrusted_place(dir, /*root_may_own=*/false, /*sticky_is_enough=*/false, /*makes_files=*/true))
    return described(*bad);
  return std::nullopt;
}

// Why the open record file may not be written or trusted, or nothing.
std::optional<std::string> refusal_of(const fs::path& file, int fd) {
  struct stat st {};
  // Examines the open descriptor and not the path, so the file judged is the very one that is read
  // or written afterwards.
  if (::fstat(fd, &st) != 0) return "cannot examine " + file.string() + ": " + std::strerror(errno);
  if (const std::optional<std::string> why = not_private(fd, st, {FileOwner::the_operator, OthersMay::not_write}))
    return file.string() + ": " + *why;
  return std::nullopt;
}

// Whether `fd` is still the file at `path` (another run may have renamed a
// trimmed copy over it).
bool still_at(int fd, const char* path) {
  struct stat open_st {}, path_st {};
  // Device and inode together identify a file. After a rename over the path, `fd` still refers to
  // the old inode while lstat() finds the new one.
  return ::fstat(fd, &open_st) == 0 && ::lstat(path, &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

// Async-signal-safe decimal of a non-negative number.
char* put_number(char* out, long long value, int min_digits = 1) {
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are then copied in reverse. `min_digits` pads with zeros: 34
  // with 3 digits gives "034". The do-while makes zero yield one digit. No terminator is written;
  // the returned pointer is where the next text goes.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < min_digits);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// "SIGTERM" (or "signal N" for one without a name). Async-signal-safe.
char* put_signal_name(char* out, int signal) {
  // The abbreviation comes without its prefix: "TERM" for SIGTERM.
  if (const char* name = ::sigabbrev_np(signal)) return put_text(put_text(out, "SIG"), name);
  return put_number(put_text(out, "signal "), signal);
}

// Milliseconds since `since` on the monotonic clock. Async-signal-safe.
long long elapsed_ms(const struct timespec& since) {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2 * 1000 - 800 =
  // 1200 ms.
  const long long ms = (static_cast<long long>(now.tv_sec) - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
  return ms < 0 ? 0 : ms;
}

// The shortest start line of ours: a file below k_kept_runs of them holds
// no more runs than are kept, and is not read to count them.
std::size_t shortest_start_line() {
  RunRecord empty;
  // A one-character id keeps this a lower bound, as real ids have 32 characters. The added 1 is
  // the newline.
  empty.run = "0";
  return record_line(empty).size() + 1;
}


// The run's line in the system log, as sudo logs.
void log_run(const RunRecord& record) {
  ::openlog("playbook-launcher", LOG_PID, LOG_AUTHPRIV);
  ::syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", syslog_message(record).c_str());
  ::closelog();
}

}  // namespace

std::optional<std::string> read_run_record(const fs::path& file) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO put at this path
  // from blocking the open before refusal_of() can look at it.
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Only a missing file means "no record"; other errors throw, so an unreadable record is not
    // mistaken for an empty one.
    if (errno == ENOENT) return std::nullopt;
    throw Failure("cannot read the record of runs " + file.string() + ": " + std::strerror(errno));
  }
  if (const std::optional<std::string> why = refusal_of(file, fd.get()))
    throw Failure("the record of runs is not read: " + *why);
  if (const std::optional<UntrustedDirectory> bad = untrusted_ancestor(file))
    throw Failure("the record of runs is not read: " + described(*bad));
  std::string text;
  if (read_all(fd.get(), text) != ReadAll::done)
    throw Failure("cannot read the record of runs " + file.string() + ": " + std::strerror(errno));
  return text;
}

std::optional<RunRecord> last_run_of(const fs::path& file, const std::string& clone_dir) {
  const std::optional<std::string> text = read_run_record(file);
  if (!text) return std::nullopt;
  const std::vector<RunRecord> runs = runs_of(*text);
  // New lines are appended, so searching from the back finds the newest matching run first.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it)
    if (it->clone_dir == clone_dir) return *it;
  return std::nullopt;
}

// Works in two passes: the first lists the ids of the start lines in file order, the second copies
// the lines that stay. With starts A, B, C and `kept` 2, A is dropped, along with its end line
// even if that stands after B's start.
std::string trimmed_record(std::string_view text, std::size_t kept) {
  std::vector<std::string_view> starts;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with(k_start_prefix)) starts.push_back(run_of_line(line));
  });
  if (starts.size() <= kept) return std::string(text);
  // The set holds views into `text`, not copies. The subtraction cannot pass the beginning,
  // because the return above handled `kept` at or above the number of starts.
  const std::unordered_set<std::string_view> dropped(starts.begin(), starts.end() - static_cast<long>(kept));
  std::string out;
  bool reached_kept = false;  // lines not ours go with the runs around them
  for_each_line(text, [&](std::string_view line) {
    const std::string_view run = run_of_line(line);
    if (!run.empty() && dropped.count(run)) return;
    if (!run.empty() && line.starts_with(k_start_prefix)) reached_kept = true;
    // Until the first kept start line, foreign lines are left out; after it they are copied
    // unchanged.
    if (!reached_kept && run.empty()) return;
    out.append(line).append("\n");
  });
  return out;
}

// For a record /x/log and run 3f this is /x/runs/3f, so the parent of the result holds the
// directories of all runs, which is what pruning is given.
fs::path run_directory(const fs::path& file, std::string_view run) { return file.parent_path() / "runs" / run; }

std::optional<std::vector<std::string>> retry_file_hosts(const fs::path& file) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // A missing file gives an empty list, which ended() records as "no failed hosts", unlike
    // nullopt, which means "not known".
    if (errno == ENOENT) return std::vector<std::string>();
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || read_all(fd.get(), text) != ReadAll::done) return std::nullopt;
  std::vector<std::string> hosts;
  for_each_line(text, [&](std::string_view line) {
    // The carriage return goes first, so a line holding nothing else counts as blank and is
    // skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) hosts.emplace_back(line);
  });
  return hosts;
}

RunHistory::RunHistory(fs::path file) : m_file(std::move(file)), m_run(random_run_id()), m_terminating(on_signal) {
  // If this throws, the destructor body does not run, so the flag stays set for the RunHistory
  // that is still alive.
  if (g_history_exists) throw std::logic_error("a record of this run already exists");
  g_history_exists = true;
}

// Must run before started(), which copies m_output into the record; ended() later relies on
// m_retry_file.
std::vector<std::string> RunHistory::playbook_environment(const AnsibleSettings& site) {
  const fs::path dir = run_directory(m_file, m_run);
  if (const std::optional<std::string> why = prepare_directory(dir)) {
    warn("the run keeps nothing in a directory of its own, and its failed hosts are not known: " + *why);
    return {};
  }
  // Held before pruning starts, so other runs pruning at the same time leave this directory alone.
  m_held = hold_run_directory(dir);
  if (const std::optional<std::string> warning = prune_run_directories(dir.parent_path(), m_run)) warn(*warning);
  std::vector<std::string> environment;
  // The environment would beat the site's ansible.cfg: a site's own retry settings stay as they are.
  if (!site.get("ANSIBLE_RETRY_FILES_ENABLED", "retry_files_enabled") &&
      !site.get("ANSIBLE_RETRY_FILES_SAVE_PATH", "retry_files_save_path")) {
    environment.push_back("ANSIBLE_RETRY_FILES_ENABLED=true");
    environment.push_back("ANSIBLE_RETRY_FILES_SAVE_PATH=" + dir.string());
    // Set only when our own variables are passed on. Left empty, it tells ended() that the failed
    // hosts are not known.
    m_retry_file = dir / k_retry_file;
  }
  if (const std::optional<SiteSetting> log = site.get("ANSIBLE_LOG_PATH", "log_path"); log && !log->value.empty()) {
    // An empty setting with `file` set takes neither branch: nothing is added to the environment
    // and the record names no output.
    m_output = site.path("ANSIBLE_LOG_PATH", "log_path")->string();
  } else if (!log || !log->file) {
    m_output = (dir / k_output_file).string();
    environment.push_back("ANSIBLE_LOG_PATH=" + *m_output);
  }
  return environment;
}

RunHistory::~RunHistory() {
  // Disarmed before the pointer is cleared, and both before m_end_head is destroyed after this
  // body.
  g_end_armed = 0;
  g_end_head = nullptr;
  g_history_exists = false;
}

void RunHistory::add_line(const std::string& line, bool trim) {
  if (!m_usable) return;
  // Clearing m_usable makes later calls return at once, so a run warns at most once about its
  // record.
  const auto give_up = [this](const std::string& why) {
    warn("the run is not recorded in " + m_file.string() + ": " + why);
    m_usable = false;
  };
  if (const std::optional<std::string> why = prepare_directory(m_file.parent_path())) return give_up(*why);
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Read access is needed for trimming. O_APPEND sends writes to the current end of the file,
    // whatever was read before.
    const Fd fd(::open(m_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                       0600));
    if (!fd) return give_up(std::string("cannot open it: ") + std::strerror(errno));
    if (const std::optional<std::string> why = refusal_of(m_file, fd.get())) return give_up(*why);
    // The checks that follow depend on the lock: the size read below is used both to decide on
    // trimming and to undo a partial write.
    if (!lock_exclusive(fd.get(), k_lock_wait_ms)) return give_up("another run holds its lock");
    if (!still_at(fd.get(), m_file.c_str())) continue;  // replaced while we waited: the new one
    struct stat st {};
    ::fstat(fd.get(), &st);
    // Compares sizes first to spare most starts from reading the whole file. Only start lines
    // trim, as end lines add no run.
    static const std::size_t trim_check_bytes = k_kept_runs * shortest_start_line();
    if (trim && static_cast<std::size_t>(st.st_size) > trim_check_bytes) {
      std::string text;
      if (read_all(fd.get(), text) != ReadAll::done)
        return give_up(std::string("cannot read it: ") + std::strerror(errno));
      // One fewer than the limit leaves room for the new line: 9999 kept runs plus this one make
      // 10000.
      std::string kept = trimmed_record(text, k_kept_runs - 1);
      // Equal sizes mean nothing was dropped, so the line is simply appended below.
      if (kept.size() != text.size()) {
        const fs::path fresh = m_file.string() + "." + std::to_string(::getpid()) + ".new";
        const Fd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        kept += line + "\n";
        // The copy, new line included, is flushed to disk before the rename puts it in place, so
        // the path goes from the old complete file to the new complete one. Runs waiting for the
        // old file's lock then notice through still_at() and open the new one.
        if (!out || !write_all(out.get(), kept) || ::fsync(out.get()) != 0 ||
            ::rename(fresh.c_str(), m_file.c_str()) != 0) {
          // Saved because unlink() may overwrite errno.
          const int error = errno;
          ::unlink(fresh.c_str());
          return give_up(std::string("cannot replace it with the newest runs: ") + std::strerror(error));
        }
        return;
      }
    }
    const std::string whole = line + "\n";
    if (!write_all(fd.get(), whole)) {
      const int error = errno;
      // A line cut short would spoil the next one.
      const int undone = ::ftruncate(fd.get(), st.st_size);
      (void)undone;
      return give_up(std::string("cannot write it: ") + std::strerror(error));
    }
    return;
  }
  give_up("it keeps being replaced");
}

void RunHistory::started(RunRecord record) {
  record.run = m_run;
  record.start = utc_now_iso();
  record.user = user_name();
  record.host = host_name();
  record.pid = ::getpid();
  // 0 stands for an unknown start time, which run_is_alive() treats as not alive.
  record.pid_start = process_start_ticks(static_cast<pid_t>(record.pid)).value_or(0);
  record.output = m_output;
  record.ended = false;
  m_record = std::move(record);
  m_started = true;
  ::clock_gettime(CLOCK_MONOTONIC, &g_started_at);

  // The handler's end line, ready before it is armed.
  m_end_head = end_line_head(m_record);
  const std::string path = m_file.string();
  // Strictly less leaves room for the terminating zero. With a longer path the handler stays
  // unarmed, while ended() still writes the end line.
  if (path.size() < sizeof g_record_path) {
    std::memcpy(g_record_path, path.c_str(), path.size() + 1);
    g_end_head = &m_end_head;
    // Keeps the compiler from moving the stores above past the arming, so a handler that sees
    // g_end_armed set also sees the path, the head and the start time.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_end_armed = 1;
  }
  add_line(record_line(m_record), /*trim=*/true);
  log_run(m_record);
}

void RunHistory::ended(int status, int signal) {
  if (!m_started) return;
  // Disarmed before the end line is built, so a signal arriving from here on does not add a second
  // one.
  g_end_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  m_started = false;
  m_record.ended = true;
  m_record.status = status;
  if (signal > 0) {
    char name[32];
    m_record.signal.assign(name, put_signal_name(name, signal));
  }
  // Not known where Ansible did not finish, or kept its retry file elsewhere.
  m_record.failed_hosts.reset();
  // Status 0 means no failed hosts without looking at the file; another status reads the retry
  // file.
  if (signal == 0 && m_retry_file)
    m_record.failed_hosts = status == 0 ? std::vector<std::string>() : retry_file_hosts(*m_retry_file);
  m_record.duration = static_cast<double>(elapsed_ms(g_started_at)) / 1000;
  add_line(record_line(m_record), /*trim=*/false);
  log_run(m_record);
}

void RunHistory::on_signal(int signal) {
  // Works once: the flag is cleared right after this test, so a further signal returns here.
  if (!g_end_armed || !g_end_head) return;
  g_end_armed = 0;
  const long long ms = elapsed_ms(g_started_at);
  // Holds the rest of the JSON object that g_end_head begins. For SIGTERM (15) after 12034 ms it
  // reads "status":143, "signal":"SIGTERM", and ends in "duration":12.034.
  char tail[128];
  char* p = put_text(tail, "\"status\":");
  p = put_number(p, 128 + signal);
  p = put_text(p, ",\"signal\":\"");
  p = put_signal_name(p, signal);
  p = put_text(p, "\",\"failed_hosts\":null,\"duration\":");
  p = put_number(p, ms / 1000);
  *p++ = '.';
  // Padded to three digits, or 12034 ms would come out as 12.34.
  p = put_number(p, ms % 1000, 3);
  p = put_text(p, "}\n");
  for (int attempt = 0; attempt < 10; ++attempt) {
    // No O_CREAT: if the record file is gone, no end line is written.
    const int fd = ::open(g_record_path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    bool written = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        lock_exclusive(fd, k_lock_wait_ms)) {
      if (still_at(fd, g_record_path)) {
        // One writev() joins the prepared head and the tail into a single append. The const_cast
        // is needed because iovec takes a non-const pointer; the data is only read.
        struct iovec parts[2] = {{const_cast<char*>(g_end_head->data()), g_end_head->size()},
                                 {tail, static_cast<std::size_t>(p - tail)}};
        (void)::writev(fd, parts, 2);
        written = true;
      }
    } else {
      written = true;  // not ours to write: give up
    }
    ::close(fd);
    // Tries again only when the file was replaced while waiting for the lock; a refused file or a
    // failed lock also ends the loop.
    if (written) return;
  }
}

bool run_is_alive(const RunRecord& record) {
  // A pid means something only on the host that gave it out, so records from another host count as
  // not alive.
  if (record.pid <= 0 || record.pid_start == 0 || record.host != host_name()) return false;
  // Comparing start times tells the recorded process from a later one that was given the same pid.
  // If the process is gone, the empty optional compares unequal.
  return process_start_ticks(static_cast<pid_t>(record.pid)) == record.pid_start;
}

int print_history(const fs::path& file, std::size_t count, bool json) {
  const std::optional<std::string> text = read_run_record(file);
  if (json) {
    if (text) std::cout << last_runs_as_stored(*text, count);
  } else {
    std::vector<RunRecord> runs = text ? runs_of(*text) : std::vector<RunRecord>();
    if (runs.size() > count)
      runs.erase(runs.begin(), runs.end() - static_cast<long>(count));
    std::cout << history_table(runs, run_is_alive);
  }
  // Flushed before the note, so the table comes first where both streams share a terminal, and so
  // that a failed write shows in the exit status below.
  std::cout.flush();
  if (!text) note("no run is recorded in " + file.string() + ": set RUN_HISTORY=on to record runs");
  return std::cout ? 0 : 1;
}
