#pragma once
// The record of runs (RUN_HISTORY=on): the file of run_record.hpp's lines
// (its place: run_record_file(), settings.hpp), and the same run in the
// system log.
//
// - The directory is made 0700 and the file 0600 when missing. Both must be
//   the operator's and writable by nobody else, and the directories on the
//   way must pass untrusted_ancestor(), as for `.env`; otherwise nothing is
//   written.
// - A line is appended whole, with one write, under an exclusive lock on the
//   file, so runs writing at once never mix; a file replaced meanwhile (by
//   another run's trimming) is opened again.
// - The file keeps the newest k_kept_runs runs: a start line beyond them
//   rewrites the file without the oldest, in a new file renamed over it.
// - The system log gets each line through syslog(3), ident
//   "playbook-launcher", facility authpriv, as sudo logs.
// - Failing to write is one warning, never a failed run.
// - Each run has a private directory beside the file, runs/RUN-ID (made and
//   checked as the file's directory), where Ansible keeps its retry file
//   and its output; those of older runs are pruned as a run starts
//   (run_pruning.hpp).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ansible_config.hpp"
#include "fd.hpp"
#include "run_record.hpp"
#include "signals.hpp"

inline constexpr std::size_t k_kept_runs = 10000;
// What Ansible names the retry file of all.yml.
inline constexpr const char* k_retry_file = "all.retry";
// Where the run's output is kept in its directory (ANSIBLE_LOG_PATH).
inline constexpr const char* k_output_file = "output.log";

// The directory of the run `run` recorded in `file`.
std::filesystem::path run_directory(const std::filesystem::path& file, std::string_view run);

// The hosts of a retry file, one a line: empty when there is no such file,
// nothing when it cannot be read or is not a regular file.
std::optional<std::vector<std::string>> retry_file_hosts(const std::filesystem::path& file);

// The record file's text, for reading it back: nothing when there is no
// file; Failure naming the file when it cannot be read or is not the
// operator's alone to write.
std::optional<std::string> read_run_record(const std::filesystem::path& file);

// The last run recorded in `file` whose CLONE_DIR is `clone_dir`, or
// nothing; throws as read_run_record().
std::optional<RunRecord> last_run_of(const std::filesystem::path& file, const std::string& clone_dir);

// The text with the oldest runs left out so that `kept` remain, each run's
// lines (start and end) kept or left out together; the text itself when it
// holds no more.
std::string trimmed_record(std::string_view text, std::size_t kept);

// One run's record, from the start of the playbook to its end. One at a
// time: it owns the record's signal path. While it lives, a terminating
// signal that ends the launcher writes the end line of a started run, after
// the cleanups of the scopes inside it (the playbook's end) have run.
class RunHistory {
 public:
  // Throws std::logic_error while another one lives.
  explicit RunHistory(std::filesystem::path file);
  RunHistory(const RunHistory&) = delete;
  RunHistory& operator=(const RunHistory&) = delete;
  ~RunHistory();

  // Before started(): what the playbook's environment gains so that Ansible
  // keeps its results in the run's directory, made here. Its retry file
  // (all.retry), unless the `site` sets retry_files_enabled or
  // retry_files_save_path itself; its output (output.log), unless the site
  // logs itself (ANSIBLE_LOG_PATH not empty, or log_path), whose file the
  // record then names. Nothing, with one warning, when the directory cannot
  // be made. The directories of older runs are pruned here, and this one is
  // held while the record lives.
  std::vector<std::string> playbook_environment(const AnsibleSettings& site);

  // The start line of `record` (its id, start time, user and host filled in
  // here) in the file and the system log; from now on a terminating signal
  // that ends the launcher writes the end line through on_signal().
  void started(RunRecord record);
  // The end line: the launcher's exit `status`, and the signal that ended
  // the run (0: none); with the failed hosts of the retry file when Ansible
  // finished and the file is the run's own.
  void ended(int status, int signal);
  // The run's id, known from the start.
  const std::string& run() const { return m_run; }
  // After ended(): the failed and unreachable hosts it recorded.
  const std::optional<std::vector<std::string>>& failed_hosts() const { return m_record.failed_hosts; }

  // What the record's own signal handling runs: writes the end line of the
  // run in progress ("status" 128+N, "signal" SIGNAME). Async-signal-safe;
  // the system log gets no end line then.
  static void on_signal(int signal);

 private:
  void add_line(const std::string& line, bool trim);

  std::filesystem::path m_file;
  std::string m_run;  // the run's id, known before its start
  std::optional<std::filesystem::path> m_retry_file;  // the run's own
  std::optional<std::string> m_output;
  Fd m_held;  // the run's directory, kept from pruning by other runs
  RunRecord m_record;
  bool m_started = false;
  bool m_usable = true;
  std::string m_end_head;  // end_line_head(), for on_signal()
  TerminationScope m_terminating;
};

// Whether the run of a start line is still going: recorded on this host, by
// a process that is still there with the same start time.
bool run_is_alive(const RunRecord& record);

// --history: the last `count` runs of the record `file` as a table on
// standard output (with `json`, their lines as stored); without a record, an
// empty table and a line on standard error saying how to turn it on. The
// exit status; throws as read_run_record().
int print_history(const std::filesystem::path& file, std::size_t count, bool json);
