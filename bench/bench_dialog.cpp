// Dialog responsiveness: time from start to the first frame and per key, for
// 10, 100, 1,000 and 10,000 entries, drawn by the real renderer into a
// pseudo-terminal. Exits 1 when a key with 10,000 entries costs more than twice
// one with 100 (both fill the screen) or over 2 ms, or the first frame takes
// longer than 100 ms.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curses.h>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialog/dialog_screen.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A pseudo-terminal whose output is read away as fast as it comes, as a
// terminal emulator would.
class Pty {
 public:
  Pty() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
      std::perror("posix_openpt");
      std::exit(2);
    }
    m_slave_path = ptsname(m_master);
    // Held open so the master does not see a hangup between two dialogs.
    m_slave = open(m_slave_path.c_str(), O_RDWR | O_NOCTTY);
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = 120;
    ioctl(m_master, TIOCSWINSZ, &ws);
    m_drain = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0) break;
        m_bytes += static_cast<std::size_t>(n);
      }
    });
  }
  ~Pty() {
    close(m_slave);
    close(m_master);  // ends the drain thread's read
    m_drain.join();
  }
  const std::string& slave_path() const { return m_slave_path; }
  void type(const std::string& keys) const {
    if (write(m_master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::exit(2);
  }
  std::size_t bytes() const { return m_bytes; }

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_slave_path;
  std::thread m_drain;
  std::atomic<std::size_t> m_bytes{0};
};

std::shared_ptr<const DialogContent> roles(std::size_t n) {
  auto c = std::make_shared<DialogContent>();
  c->mode = DialogMode::multi;
  c->title = "Role Selection";
  c->text = "Select roles to execute (for info/log only):";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "role_" + std::to_string(100000 + i).substr(1) + (i % 7 == 0 ? "_db" : "_web");
    c->entries.push_back({name, name});
  }
  return c;
}

std::string cap(const char* name, const char* fallback) {
  const char* s = tigetstr(name);
  return s && s != reinterpret_cast<const char*>(-1) ? s : fallback;
}

struct Figures {
  double first_frame_us;
  double per_key_us;
  std::size_t bytes_per_key;
};

Figures measure(const Pty& pty, std::size_t entries, int rounds, int keys_per_round) {
  std::vector<double> starts, keys;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto content = roles(entries);
    const Clock::time_point t0 = Clock::now();
    TerminalSession session(pty.slave_path());
    DialogScreen screen(session, content);
    DialogState state = open_dialog(content, screen.list_rows());
    screen.draw(state);
    starts.push_back(micros(Clock::now() - t0));

    // A mix of moves: down, page down, space (tick), end, home, a letter no label starts with (a scan of every entry).
    const std::string k_keys[] = {cap("kcud1", "\033OB"), cap("knp", "\033[6~"), " ",
                                  cap("kend", "\033OF"),  cap("khome", "\033OH"), "x"};
    const std::size_t before = pty.bytes();
    for (int i = 0; i < keys_per_round; ++i) {
      const Clock::time_point k0 = Clock::now();
      pty.type(k_keys[static_cast<std::size_t>(i) % std::size(k_keys)]);
      state = apply(std::move(state), screen.next_key());
      screen.draw(state);
      keys.push_back(micros(Clock::now() - k0));
    }
    bytes += pty.bytes() - before;
  }
  return {median(starts), median(keys), bytes / static_cast<std::size_t>(rounds * keys_per_round)};
}

}  // namespace

int main() {
  setenv("TERM", "xterm-256color", 1);
  Pty pty;
  measure(pty, 10, 2, 12);  // warm up: terminfo, locale, page cache
  std::printf("dialog on a 120x40 pseudo-terminal (medians; keys: Down, PgDn, Space, End, Home, a letter no label has)\n");
  std::printf("%8s %16s %12s %14s\n", "entries", "first frame us", "per key us", "bytes per key");
  std::vector<std::pair<std::size_t, Figures>> rows;
  for (std::size_t n : {10u, 100u, 1000u, 10000u}) {
    const Figures f = measure(pty, n, 15, 300);
    rows.emplace_back(n, f);
    std::printf("%8zu %16.0f %12.1f %14zu\n", n, f.first_frame_us, f.per_key_us, f.bytes_per_key);
  }
  const Figures& ten = rows.front().second;
  const Figures& hundred = rows[1].second;
  const Figures& large = rows.back().second;
  std::printf("ratio 10000/10 entries:  first frame %.2f, per key %.2f\n", large.first_frame_us / ten.first_frame_us,
              large.per_key_us / ten.per_key_us);
  // 100 entries already fill the list, so this ratio isolates the cost of the list's length.
  std::printf("ratio 10000/100 entries: first frame %.2f, per key %.2f\n",
              large.first_frame_us / hundred.first_frame_us, large.per_key_us / hundred.per_key_us);
  const bool ok = large.per_key_us <= 2 * hundred.per_key_us && large.per_key_us <= 2000 &&
                  large.first_frame_us <= 100000;
  if (!ok)
    std::fprintf(stderr, "dialog target missed: 10000 entries need per key <= 2 x 100 entries and <= 2 ms, first frame <= 100 ms\n");
  return ok ? 0 : 1;
}
