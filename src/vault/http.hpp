#pragma once
// A small HTTP(S) GET client on one libcurl multi handle: requests sent
// together go out at once, multiplexed on one HTTP/2 connection where the
// server offers it, else one after another on one HTTP/1.1 connection (never
// more than one connection to a host).
//
// Rules every request follows:
// - connect timeout (the TCP connect and the TLS handshake together);
// - idle timeout: once the request is sent, giving up when nothing at all has
//   been received for that long;
// - total timeout: the whole request, redirects included, ends by then, so a
//   server that sends a byte now and then cannot hold it for ever; counted
//   from when it is sent, so waiting behind others on the connection is not;
// - body cap: an answer larger than `max_body` bytes is refused, not stored;
// - redirects followed, at most `max_redirects`; a handle made for an https
//   base follows only https redirects, so nothing sent over TLS is replayed in
//   the clear;
// - CA: `ca_file` wins over `ca_path`, else the system's store: its hashed
//   directory alone first, where a certificate is looked up by its subject;
//   only if the peer cannot be verified that way, the requests not yet
//   answered are made again together with the bundle file too, once, as libcurl would use the store by default.
//   Reading the whole bundle costs some 35 ms of CPU at each start, so it is
//   read only when it holds something the directory lacks.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"

// Initialises libcurl, once: every client does so itself, and main does it
// before the `.env` merge, since libcurl reads SSLKEYLOGFILE then and a
// `.env` must not make it write the TLS session keys. Throws Failure.
void init_http();

// The system's CA store: a bundle file and a directory of certificates
// hashed by subject (`openssl rehash`); either may be empty.
struct CaStore {
  std::string file;
  std::string directory;
};

struct HttpOptions {
  bool https_only = true;              // redirects and requests: https only
  std::optional<std::string> ca_file;  // replaces the system's store
  std::optional<std::string> ca_path;  // used when ca_file is unset
  std::optional<CaStore> system_ca;    // the system's store; unset: the one libcurl was built with
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds idle_timeout{30000};   // no data for this long: give up
  std::chrono::milliseconds total_timeout{60000};  // each request, redirects included
  std::size_t max_body = 1 << 20;                  // a larger answer is refused (1 MiB)
  long max_redirects = 10;
  std::string user_agent;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The request got no answer: connection, TLS, timeout, refused redirect.
// The message is libcurl's reason (or ours) and never holds a header value
// other than a refused redirect's Location, its password shown as ***.
class HttpTransportError : public Failure {
 public:
  // Why an answer that had begun did not complete; `None` for the others.
  enum class Cut { none, idle, total, too_large };
  HttpTransportError(const std::string& reason, Cut cut) : Failure(reason), m_cut(cut) {}
  // The server accepted the request and then sent nothing for the idle
  // timeout, did not finish within the total timeout, or sent too much.
  Cut cut() const noexcept { return m_cut; }

 private:
  Cut m_cut;
};

class HttpClient {
 public:
  explicit HttpClient(const HttpOptions& options);  // throws Failure
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  using Ticket = unsigned long;

  // Sends a GET beside the others not yet taken; its answer is kept, wiped
  // with the client if never taken. `headers` are "Name: value" lines; they
  // may hold secrets, and the request's own copies are wiped once it ends.
  Ticket send(const std::string& url, const std::vector<std::string>& headers);
  // Waits for that request's answer, the others advancing meanwhile; each
  // ticket once. Error statuses are returned, not thrown; throws
  // HttpTransportError when no answer came.
  HttpResponse take(Ticket ticket);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
