/*
 * Turns a run into a line of JSON and back, and into the texts shown for it: the table, the hint
 * on failed hosts and the syslog message. A run has a start line and later an end line that
 * repeats its fields; runs_of() joins the two by id. Names and arguments may hold bytes that are
 * not UTF-8, so writing escapes them and parse_record_line() restores them through carrier
 * characters. The writer builds its JSON by hand, the parser uses nlohmann::json.
 */
#include "run_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "console.hpp"
#include "playbook_args.hpp"
#include "utf8.hpp"

namespace {

using nlohmann::ordered_json;


// Whether a terminal or a reader that splits lines would act on `c`: C1
// (U+0085 ends a line for some) and the invisible characters, which a JSON
// string carries as escapes instead.
bool needs_json_escape(char32_t c) { return (c >= 0x80 && c <= 0x9f) || is_invisible_format_character(c); }

// `c` as \uXXXX, a surrogate pair past U+FFFF.
void append_json_escape(char32_t c, std::string& out) {
  char escape[16];
  if (c > 0xFFFF)
    std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + ((c - 0x10000) >> 10)),
                  static_cast<unsigned>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  else
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
  out += escape;
}

// A JSON string of `text`: valid UTF-8 as it is, a byte that is not part of
// it as \udcXX, the lone surrogate Python's surrogate escape gives it (so
// json.loads() and os.fsencode() give the bytes back).
void append_json_string(std::string_view text, std::string& out) {
  out += '"';
  // There is no step in the loop head: decode_utf8() moves `i` past what it read, and start to `i`
  // are the bytes of this character or of the malformed piece.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::optional<char32_t> c = decode_utf8(text, i);
    char escape[8];
    // U+10FF80-U+10FFFF is how the reader carries an escaped byte through
    // nlohmann::json (with_byte_escapes_decodable): such a character is
    // written as its bytes, each escaped, and comes back the same.
    if (!c || *c >= k_first_byte_carrier) {
      for (std::size_t b = start; b < i; ++b) {
        std::snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned char>(text[b]));
        out += escape;
      }
    } else if (*c == '"' || *c == '\\') {
      out += '\\';
      out += static_cast<char>(*c);
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\t') {
      out += "\\t";
    } else if (*c < 0x20 || *c == 0x7f || needs_json_escape(*c)) {
      append_json_escape(*c, out);
    } else {
      // Anything else is copied as its own bytes, so ordinary names stay readable in the file.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
}

// Starts with a comma, so a field has to stand before it. The name is written unescaped and must
// be plain text.
void append_field(std::string_view name, std::string_view value, std::string& out) {
  out += ",\"";
  out += name;
  out += "\":";
  append_json_string(value, out);
}

void append_list(std::string_view name, const std::vector<std::string>& items, std::string& out) {
  out += ",\"";
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(items[i], out);
  }
  out += ']';
}

// Everything a start and an end line have in common. The object is left open: the caller adds the
// closing brace, or more fields first. Since an end line repeats all of this, it is complete even
// without its start line.
std::string head_of(const RunRecord& r, bool end) {
  std::string out = end ? "{\"event\":\"end\"" : "{\"event\":\"start\"";
  append_field("run", r.run, out);
  append_field("start", r.start, out);
  append_field("user", r.user, out);
  append_field("host", r.host, out);
  out += ",\"pid\":" + std::to_string(r.pid) + ",\"pid_start\":" + std::to_string(r.pid_start);
  append_field("clone_dir", r.clone_dir, out);
  append_field("gitlab_url", r.gitlab_url, out);
  append_field("branch", r.branch, out);
  append_field("commit", r.commit, out);
  out += r.local_changes ? ",\"local_changes\":true" : ",\"local_changes\":false";
  append_field("inventory", r.inventory, out);
  append_list("roles", r.roles, out);
  append_list("skipped_roles", r.skipped_roles, out);
  append_list("limit", r.limit, out);
  append_list("extra", r.extra, out);
  // Left out when empty; the parser takes a missing field as empty.
  if (!r.mode.empty()) append_field("mode", r.mode, out);
  if (!r.check.empty()) append_field("check", r.check, out);
  return out;
}

// `line` with each \udcXX escape (a byte that was not UTF-8) written as the
// pair for U+10FFXX, the byte's carrier (utf8.hpp), which nlohmann::json
// decodes; bytes_from_carriers() gives the bytes back.
std::string with_byte_escapes_decodable(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool after_high_surrogate = false;  // a \udcXX next is the second half of a character
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash as the very last character begins no escape. It is copied, and the JSON parser
    // then rejects the line.
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i];
      after_high_surrogate = false;
      continue;
    }
    // Shorter than six near the end of the line, so the size is tested before any of its
    // characters are.
    const std::string_view escape = line.substr(i, 6);
    const bool high = escape.size() == 6 && (escape[1] == 'u') && (escape[2] == 'd' || escape[2] == 'D') &&
                      std::string_view("89abAB").find(escape[3]) != std::string_view::npos;
    // Only 80 to ff can be an escaped byte: anything lower is ASCII and is never written this way.
    const bool byte = !after_high_surrogate && escape.size() == 6 &&
                      (escape.substr(0, 4) == "\\udc" || escape.substr(0, 4) == "\\uDC") &&
                      std::string_view("89abcdefABCDEF").find(escape[4]) != std::string_view::npos;
    // Holds for the very next escape only; a plain character in between clears it.
    after_high_surrogate = high;
    if (byte) {
      out += "\\udbff\\udf";
      out += escape.substr(4, 2);
      // Five here and one from the loop pass the six characters of the escape.
      i += 5;
      continue;
    }
    out += line.substr(i, 2);  // any other escape, a backslash's pair included, as it is
    ++i;
  }
  return out;
}

// False when the field is missing or is not a string; `out` is then unchanged.
bool read_string(const ordered_json& doc, const char* name, std::string& out) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return false;
  out = bytes_from_carriers(it->get_ref<const std::string&>());
  return true;
}

// Appends to `out`, and may have added some items before it meets a bad one and returns false.
// Callers drop the record in that case.
bool read_list(const ordered_json& doc, const char* name, std::vector<std::string>& out) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_array()) return false;
  for (const ordered_json& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(bytes_from_carriers(item.get_ref<const std::string&>()));
  }
  return true;
}

// A list of one value without its first and last character, the brackets, so a single value is
// quoted just as it is inside a list.
std::string quoted(const std::string& value) {
  const std::string list = render_list({value});
  return list.substr(1, list.size() - 2);
}

std::string joined(const std::vector<std::string>& items, const char* none) {
  return items.empty() ? std::string(none) : join(items);
}

std::string duration_text(double seconds) {
  // Rounded before the unit is chosen, so 59.6 seconds shows as 1m00s and not as 60s. 3725.2
  // seconds shows as 1h02m05s.
  const long long s = static_cast<long long>(seconds + 0.5);
  char out[32];
  if (s < 60) std::snprintf(out, sizeof out, "%llds", s);
  else if (s < 3600) std::snprintf(out, sizeof out, "%lldm%02llds", s / 60, s % 60);
  else std::snprintf(out, sizeof out, "%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
  return out;
}

}  // namespace

// The recorded mode comes first. A run without one is judged by its own arguments.
std::string mode_text(const RunRecord& r) {
  if (!r.mode.empty()) return r.mode;
  return asks_for_check(r.extra) ? "check" : "-";
}

// The first that applies wins: a signal comes before the status, and the hosts before the bare
// number. `running` matters only without an end line. Unknown or empty failed hosts both fall
// through to the status.
std::string result_text(const RunRecord& r, bool running) {
  if (!r.ended) return running ? "running" : "no end";
  if (!r.signal.empty()) return r.signal;
  if (r.status == 0) return "ok";
  if (r.failed_hosts && !r.failed_hosts->empty())
    return std::to_string(r.failed_hosts->size()) + (r.failed_hosts->size() == 1 ? " host failed" : " hosts failed");
  return "status " + std::to_string(r.status);
}

// The end line up to and with the comma before "status": the part that does not depend on how the
// run ended. What is added must begin with a field and close the object.
std::string end_line_head(const RunRecord& record) {
  std::string out = head_of(record, true);
  if (record.output) append_field("output", *record.output, out);
  else out += ",\"output\":null";
  return out + ",";
}

// With no end, the start line; otherwise the end line, its fields in a fixed order. Unknown failed
// hosts are written as null, and an empty list as [], so the two stay apart when read back.
std::string record_line(const RunRecord& record) {
  if (!record.ended) return head_of(record, false) + "}";
  std::string out = end_line_head(record);
  out += "\"status\":" + std::to_string(record.status) + ",\"signal\":";
  append_json_string(record.signal, out);
  if (record.failed_hosts) append_list("failed_hosts", *record.failed_hosts, out);
  else out += ",\"failed_hosts\":null";
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", record.duration);
  out += ",\"duration\":";
  out += duration;
  out += '}';
  return out;
}

// Nothing for a line that is not one of ours or is damaged, so readers can skip it and go on.
// Fields that not every line has may be missing, but one that is there with the wrong type makes
// the whole line invalid.
std::optional<RunRecord> parse_record_line(std::string_view line) {
  // The false turns exceptions off: broken JSON, such as a line cut short, gives a discarded
  // value, which is no object.
  const ordered_json doc = ordered_json::parse(with_byte_escapes_decodable(line), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  RunRecord r;
  std::string event;
  if (!read_string(doc, "event", event) || (event != "start" && event != "end")) return std::nullopt;
  r.ended = event == "end";
  const auto changes = doc.find("local_changes");
  if (changes == doc.end() || !changes->is_boolean()) return std::nullopt;
  r.local_changes = changes->get<bool>();
  if (!read_string(doc, "run", r.run) || !read_string(doc, "start", r.start) || !read_string(doc, "user", r.user) ||
      !read_string(doc, "host", r.host) || !read_string(doc, "clone_dir", r.clone_dir) ||
      !read_string(doc, "gitlab_url", r.gitlab_url) || !read_string(doc, "branch", r.branch) ||
      !read_string(doc, "commit", r.commit) || !read_string(doc, "inventory", r.inventory) ||
      !read_list(doc, "roles", r.roles) || !read_list(doc, "limit", r.limit) || !read_list(doc, "extra", r.extra))
    return std::nullopt;
  // The id is what joins a start to its end; lines without one would all fall into one run.
  if (r.run.empty()) return std::nullopt;
  // Only on the lines of --check-first's runs.
  for (const auto& [name, field] : {std::pair{"mode", &r.mode}, std::pair{"check", &r.check}})
    if (doc.contains(name) && !read_string(doc, name, *field)) return std::nullopt;
  if (doc.contains("skipped_roles") && !read_list(doc, "skipped_roles", r.skipped_roles)) return std::nullopt;
  // Absent from older lines.
  for (const auto& [name, field] : {std::pair{"pid", &r.pid}, std::pair{"pid_start", &r.pid_start}}) {
    const auto it = doc.find(name);
    if (it == doc.end()) continue;
    if (!it->is_number_integer()) return std::nullopt;
    *field = it->get<long long>();
  }
  if (const auto output = doc.find("output"); output != doc.end() && !output->is_null()) {
    // emplace() sets the field before it is read, which does no harm: if reading fails, the whole
    // record is dropped.
    if (!read_string(doc, "output", r.output.emplace())) return std::nullopt;
  }
  if (r.ended) {
    const auto status = doc.find("status");
    const auto duration = doc.find("duration");
    // An end line must have its status, duration and signal. The signal is an empty string when
    // there was none.
    if (status == doc.end() || !status->is_number_integer() || duration == doc.end() || !duration->is_number() ||
        !read_string(doc, "signal", r.signal))
      return std::nullopt;
    r.status = status->get<int>();
    r.duration = duration->get<double>();
    // Absent from the lines of launchers that did not know them.
    if (const auto failed = doc.find("failed_hosts"); failed != doc.end() && !failed->is_null()) {
      if (!read_list(doc, "failed_hosts", r.failed_hosts.emplace())) return std::nullopt;
    }
  }
  return r;
}

// One record for each run, in the order in which the runs first appear, so the last is the newest
// even when an older run ended after it started.
std::vector<RunRecord> runs_of(std::string_view text) {
  std::vector<RunRecord> runs;
  std::unordered_map<std::string, std::size_t> index;
  for_each_line(text, [&](std::string_view line) {
    std::optional<RunRecord> r = parse_record_line(line);
    if (!r) return;
    // emplace() leaves an id it already has alone, so `it` gives the run's first position. An end
    // line then replaces the record there, and a second start line is ignored. An end line without
    // a start stands for itself.
    const auto [it, added] = index.emplace(r->run, runs.size());
    if (added) runs.push_back(std::move(*r));
    else if (r->ended) runs[it->second] = std::move(*r);
  });
  return runs;
}

namespace {

// `line` (JSON) with each raw C1 or invisible character written as its
// escape: outside a string JSON has none, so it is the same JSON.
std::string with_invisible_escaped(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t start = i;
    const std::optional<char32_t> c = decode_utf8(line, i);
    // A malformed byte decodes to nothing and is copied unchanged, as ordinary text is.
    if (c && needs_json_escape(*c)) append_json_escape(*c, out);
    else out.append(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// The lines of the newest `count` runs, copied and not written anew, so fields this program does
// not know survive. Lines that do not parse are left out.
std::string last_runs_as_stored(std::string_view text, std::size_t count) {
  // The views point into `text`, which outlives them here.
  std::vector<std::pair<std::string_view, std::string>> lines;  // each line of ours, with its run
  std::vector<std::string> order;
  std::unordered_map<std::string, std::size_t> seen;
  for_each_line(text, [&](std::string_view line) {
    const std::optional<RunRecord> r = parse_record_line(line);
    if (!r) return;
    // A run's number is its place by first appearance; its later lines do not change it.
    if (seen.emplace(r->run, order.size()).second) order.push_back(r->run);
    lines.emplace_back(line, r->run);
  });
  // With 5 runs and a count of 2, `first` is 3 and the runs numbered 3 and 4 stay. The comparison
  // keeps the unsigned subtraction from wrapping when there are fewer runs than asked for.
  const std::size_t first = order.size() > count ? order.size() - count : 0;
  std::string out;
  // In the order of the file, so an end line may follow the start lines of later runs.
  for (const auto& [line, run] : lines)
    if (seen[run] >= first) out.append(with_invisible_escaped(line)).append("\n");
  return out;
}

// `running` may be empty. It is asked only about runs without an end line, and without it such a
// run shows "no end".
std::string history_table(const std::vector<RunRecord>& runs, const std::function<bool(const RunRecord&)>& running) {
  const std::vector<std::string> heading = {"ID",    "START",     "USER", "COMMIT", "INVENTORY", "ROLES",
                                            "LIMIT", "ARGUMENTS", "MODE", "RESULT", "DURATION"};
  std::vector<std::vector<std::string>> rows = {heading};
  for (const RunRecord& r : runs) {
    // The first 16 characters go down to the minute; the T between date and time becomes a blank.
    std::string start = r.start.substr(0, 16);
    std::replace(start.begin(), start.end(), 'T', ' ');
    // Values of extra variables are masked before the arguments reach the terminal.
    const std::string arguments = join(masked_extra_vars(r.extra), " ");
    std::string roles = joined(r.roles, "(all)");
    if (!r.skipped_roles.empty()) roles += " skip:" + join(r.skipped_roles);
    rows.push_back({r.run.substr(0, 8), start, r.user, r.commit.substr(0, 10), r.inventory, roles,
                    joined(r.limit, "-"), arguments.empty() ? "-" : arguments, mode_text(r),
                    result_text(r, !r.ended && running && running(r)), r.ended ? duration_text(r.duration) : "-"});
  }
  // Columns counted in characters: a name may hold UTF-8 beyond ASCII.
  const auto characters = [](const std::string& text) {
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so a two-byte letter takes one
    // column.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  std::vector<std::size_t> widths(heading.size(), 0);
  for (auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Must come before the measuring, since making a text fit for the terminal can change its
      // length.
      row[i] = terminal_text(row[i]);
      widths[i] = std::max(widths[i], characters(row[i]));
    }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two blanks beyond the widest cell. The width is the maximum over the column, heading
      // included, so the subtraction cannot go below zero. The last column gets no blanks at its
      // end.
      if (i + 1 < row.size()) line += std::string(widths[i] - characters(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// With 12 hosts and a limit of 40: "12 of 40 hosts failed or were unreachable:", ten names, "and 2
// more", and the command that runs them again.
std::string failed_hosts_line(const std::vector<std::string>& hosts, std::optional<std::size_t> limit_hosts,
                              bool check_first) {
  constexpr std::size_t k_named = 10;
  const bool one = hosts.size() == 1;
  std::string out = std::to_string(hosts.size());
  if (limit_hosts) out += " of " + std::to_string(*limit_hosts);
  // The noun follows the total when there is one, the verb the failed hosts: "1 host failed or
  // was", but "1 of 5 hosts failed or was".
  out += one && !limit_hosts ? " host" : " hosts";
  out += one ? " failed or was unreachable: " : " failed or were unreachable: ";
  for (std::size_t i = 0; i < hosts.size() && i < k_named; ++i) out += (i > 0 ? ", " : "") + terminal_text(hosts[i]);
  if (hosts.size() > k_named) out += " and " + std::to_string(hosts.size() - k_named) + " more";
  out += one ? "; to run it again: " : "; to run them again: ";
  return out + (check_first ? "playbook-launcher --again --failed --check-first" : "playbook-launcher --again --failed");
}

// One message for each event, start or end. Free text goes through quoted() or render_list(), so a
// blank in a name does not look like the next field, and extra variables are masked as in the
// table. Skipped roles, mode, check and signal appear only when set.
std::string syslog_message(const RunRecord& r) {
  std::string out = r.ended ? "end" : "start";
  out += " run=" + r.run + " user=" + quoted(r.user) + " clone_dir=" + quoted(r.clone_dir) +
         " url=" + quoted(r.gitlab_url) + " branch=" + quoted(r.branch) + " commit=" + quoted(r.commit) +
         " local_changes=" + (r.local_changes ? "yes" : "no") + " inventory=" + quoted(r.inventory) +
         " roles=" + render_list(r.roles) +
         (r.skipped_roles.empty() ? "" : " skipped_roles=" + render_list(r.skipped_roles)) +
         " limit=" + render_list(r.limit) +
         " extra=" + render_list(masked_extra_vars(r.extra));
  if (!r.mode.empty()) out += " mode=" + r.mode;
  if (!r.check.empty()) out += " check=" + r.check;
  if (r.ended) {
    // Only an end has a status and a duration, the latter in seconds with three decimals.
    out += " status=" + std::to_string(r.status);
    if (!r.signal.empty()) out += " signal=" + r.signal;
    char duration[32];
    std::snprintf(duration, sizeof duration, " duration=%.3fs", r.duration);
    out += duration;
  }
  return out;
}
