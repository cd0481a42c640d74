#pragma once
// One run as the record of runs keeps it, and how it is written and read
// back. Pure: no I/O (run_history.hpp writes and reads the file).
//
// The file holds one JSON object per line: a "start" line when
// ansible-playbook starts and an "end" line, with every field of the start
// and the outcome, when it has ended. Never a token, the vault password or
// a `.env` value: the fields are the ones below.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RunRecord {
  // Filled in by the record itself (RunHistory::started()).
  std::string run{};    // the run's id: 32 hexadecimal digits
  std::string start{};  // UTC, ISO 8601: "2027-01-01T22:50:03Z"
  std::string user{};
  std::string host{};
  long long pid = 0;           // the launcher's process, 0 where not recorded
  long long pid_start = 0;     // its start, in clock ticks after boot (/proc/PID/stat)

  std::string clone_dir;   // absolute
  std::string gitlab_url;  // without user information
  std::string branch;
  std::string commit;  // the full object name
  bool local_changes = false;
  std::string inventory;
  std::vector<std::string> roles;
  std::vector<std::string> skipped_roles;  // --skip-role; absent from older lines: none
  std::vector<std::string> limit;
  std::vector<std::string> extra;  // after "--", as typed
  // With --check-first: "check" for the check run (`extra` without what
  // the check adds), "apply" for the apply, whose `check` is the check's id.
  // Empty for any other run, and left out of its lines.
  std::string mode{};
  std::string check{};

  // The end line's outcome.
  bool ended = false;
  int status = 0;        // the launcher's exit status
  std::string signal{};  // "SIGTERM" when a signal ended the run, else ""
  // Where the run's output went (Ansible's log file), or nothing.
  std::optional<std::string> output{};
  // The hosts that failed or were unreachable (Ansible's retry file), sorted;
  // empty after a clean run; nothing where they are not known.
  std::optional<std::vector<std::string>> failed_hosts{};
  double duration = 0;   // seconds
};

// The record as one line of JSON, without the line end: a start line, or,
// with `record.ended`, an end line. Text that is not UTF-8 (a host name from
// a Latin-1 file) is kept byte for byte: each such byte is written as the
// escape \u00XX of a Latin-1 character, which no UTF-8 text written here
// produces otherwise. parse_record_line() gives the bytes back.
std::string record_line(const RunRecord& record);

// The record a line holds, or nothing for a line that is not one of ours
// (a start or end line with every field).
std::optional<RunRecord> parse_record_line(std::string_view line);

// The end line's fields after the outcome, to be completed by a signal
// handler: the end line of `record` is end_line_head(record) followed by
// `"status":N,"signal":"SIGNAME","failed_hosts":null,"duration":SECONDS}`.
std::string end_line_head(const RunRecord& record);

// Calls `visit` with each line of `text`, without its line end.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    visit(text.substr(at, end - at));
    at = end + 1;
  }
}

// The runs of a record file's text, each as its last line (the end line
// where there is one), in the order they started; lines that are not ours
// are passed over.
std::vector<RunRecord> runs_of(std::string_view text);

// The mode `--history` shows: the recorded one, "check" for a run whose
// arguments ask for a check run, else "-".
std::string mode_text(const RunRecord& record);

// The result `--history` shows: "ok", "2 hosts failed", "status 4",
// "SIGINT", "running" (a start line whose process `running` says is alive)
// or "no end".
std::string result_text(const RunRecord& record, bool running);

// The table `--history` prints for `runs` (oldest first), one line each
// under a heading, every value escaped as terminal_text() escapes it; a run
// with no end is "running" where `running` says its process still is. The
// skipped roles follow the roles: "(all) skip:cache,db".
std::string history_table(const std::vector<RunRecord>& runs,
                          const std::function<bool(const RunRecord&)>& running = {});

// The line after a run whose retry file names `hosts` (at least one):
// "2 of 13 hosts failed or were unreachable: db01, web02; to run them
// again: playbook-launcher --again --failed", "of 13" being `limit_hosts`
// (left out when the limit was not checked), the first 10 names escaped as
// terminal_text() escapes them, then "and N more"; after the check of
// --check-first (`check_first`), the command ends in --check-first.
std::string failed_hosts_line(const std::vector<std::string>& hosts, std::optional<std::size_t> limit_hosts,
                              bool check_first = false);

// The message the system log gets at the start and at the end of a run:
// "start"/"end", then name=value fields, values quoted as render_list()
// quotes them, and the values of -e/--extra-vars as "***".
std::string syslog_message(const RunRecord& record);

// The stored lines of the last `count` runs of `text`: both lines of each,
// as stored, in the file's order.
std::string last_runs_as_stored(std::string_view text, std::size_t count);
