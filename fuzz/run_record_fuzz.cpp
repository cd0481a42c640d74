// The record of runs, written and read back: a record of any texts (bytes
// that are not UTF-8 included) is one line of valid UTF-8 that reads back to
// the same record; any file's text, read as a record file, gives runs and a
// table without breaking, the table safe for a terminal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "run_record.hpp"
#include "utf8.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!decode_utf8(s, i)) return false;
  return true;
}

bool same(const RunRecord& a, const RunRecord& b) {
  return a.run == b.run && a.start == b.start && a.user == b.user && a.host == b.host &&
         a.clone_dir == b.clone_dir && a.gitlab_url == b.gitlab_url && a.branch == b.branch &&
         a.commit == b.commit && a.local_changes == b.local_changes && a.inventory == b.inventory &&
         a.roles == b.roles && a.skipped_roles == b.skipped_roles && a.limit == b.limit && a.extra == b.extra && a.mode == b.mode && a.check == b.check && a.pid == b.pid && a.pid_start == b.pid_start && a.ended == b.ended &&
         (!a.ended || (a.status == b.status && a.signal == b.signal && a.failed_hosts == b.failed_hosts && a.output == b.output));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // As a file's text.
  const std::vector<RunRecord> runs = runs_of(text);
  const std::string table = history_table(runs);
  FUZZ_REQUIRE(valid_utf8(table));
  for (char c : table) FUZZ_REQUIRE(static_cast<unsigned char>(c) >= 0x20 || c == '\n');
  for (const RunRecord& run : runs)
    if (run.failed_hosts && !run.failed_hosts->empty()) {
      const std::string line = failed_hosts_line(*run.failed_hosts, run.failed_hosts->size());
      FUZZ_REQUIRE(line.find('\n') == std::string::npos && line.find('\x1b') == std::string::npos);
    }
  (void)last_runs_as_stored(text, data[0] % 4);

  // As the fields of a record: the runs between 0xfe bytes.
  std::vector<std::string> fields;
  for (const std::string_view field : split_at(text, '\xfe')) fields.emplace_back(field);
  fields.resize(15);
  RunRecord r;
  r.run = fields[0].empty() ? "x" : fields[0];
  r.start = fields[1];
  r.user = fields[2];
  r.host = fields[3];
  r.clone_dir = fields[4];
  r.gitlab_url = fields[5];
  r.branch = fields[6];
  r.commit = fields[7];
  r.inventory = fields[8];
  r.roles = {fields[9], fields[10]};
  if (data[0] & 32) r.skipped_roles = {fields[10], fields[6]};
  r.limit = {fields[11]};
  r.extra = {fields[12], fields[0]};
  r.mode = fields[13];
  r.check = fields[14];
  r.local_changes = data[0] & 1;
  r.ended = data[0] & 2;
  r.status = data[0];
  r.signal = fields[3];
  r.pid = data[0];
  r.pid_start = static_cast<long long>(size) << 20;
  if (data[0] & 16) r.output = fields[4];
  if (data[0] & 4) r.failed_hosts = {fields[11], fields[2]};
  else if (data[0] & 8) r.failed_hosts.emplace();
  const std::string line = record_line(r);
  FUZZ_REQUIRE(line.find('\n') == std::string::npos);
  FUZZ_REQUIRE(valid_utf8(line));
  const std::optional<RunRecord> back = parse_record_line(line);
  FUZZ_REQUIRE(back && same(*back, r));
  return 0;
}
