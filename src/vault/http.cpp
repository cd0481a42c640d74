#include "vault/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "address.hpp"
#include "secret.hpp"
#include "utf8.hpp"

void init_http() {
  // Not thread-safe in libcurl itself; a function-local static runs it once.
  static const CURLcode k_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (k_init != CURLE_OK) throw Failure(std::string("cannot initialise libcurl: ") + curl_easy_strerror(k_init));
}

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto count = ms.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

std::string size_text(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The store libcurl was built to use (Debian: /etc/ssl/certs/ca-certificates.crt
// and /etc/ssl/certs).
CaStore libcurl_ca_store() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  CaStore store;
  // The two fields exist from the ninth version of this record on.
  if (info != nullptr && info->age >= CURLVERSION_NINTH) {
    if (info->cainfo != nullptr) store.file = info->cainfo;
    if (info->capath != nullptr) store.directory = info->capath;
  }
  return store;
}

// One request: its own easy handle on the client's multi handle, so that
// requests sent together share the one connection.
struct Transfer {
  HttpClient::Ticket ticket = 0;
  const HttpOptions* options = nullptr;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  bool request_sent = false;  // the idle clock runs only once the request is out
  bool ever_sent = false;     // the total clock runs from the first hop's sending
  bool idle_expired = false;
  bool total_expired = false;
  bool too_large = false;
  bool held = false;          // sent by the caller, not yet handed to libcurl
  bool active = false;        // in the multi handle
  bool sent_this_try = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  Clock::time_point sent_at;
  Clock::time_point last_activity;
  std::string location;
  int status = 0;  // of the response whose headers are arriving

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    wipe_headers();
    if (curl != nullptr) curl_easy_cleanup(curl);
    wipe_secret(body);
  }

  void wipe_headers() noexcept {
    for (curl_slist* item = headers; item != nullptr; item = item->next) wipe_bytes(item->data, std::strlen(item->data));
    curl_slist_free_all(headers);
    headers = nullptr;
    if (curl != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  }

  // Ready to go (again): nothing of an earlier try is kept but the time it was sent.
  void reset() {
    wipe_secret(body);
    error[0] = '\0';
    request_sent = false;
    idle_expired = false;
    total_expired = false;
    too_large = false;
    sent_this_try = false;
    done = false;
    result = CURLE_OK;
    location.clear();
    status = 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    if (self->body.size() + size * count > self->options->max_body) {
      self->too_large = true;
      return 0;  // aborts the transfer
    }
    append_wiping(self->body, data, size * count);
    self->last_activity = Clock::now();
    return size * count;
  }

  // Keeps the last response's Location, for the message when a redirect is refused.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    self->last_activity = Clock::now();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self->location.clear();
      const size_t space = line.find(' ');
      self->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      // A redirect that will be followed: the next hop connects before it
      // sends, and that time belongs to the connect timeout.
      const bool redirect = self->status == 301 || self->status == 302 || self->status == 303 ||
                            self->status == 307 || self->status == 308;
      if (redirect && !self->location.empty()) self->request_sent = false;
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      std::string_view value = line.substr(9);
      while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
      while (!value.empty() && is_ascii_space(value.back())) value.remove_suffix(1);
      self->location.assign(value);
    }
    return size * count;
  }

  // Called on each hop of a redirect chain, once connected, before sending.
  static int on_prereq(void* user, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(user);
    self->request_sent = true;
    self->sent_this_try = true;
    self->last_activity = Clock::now();
    if (!self->ever_sent) {
      self->ever_sent = true;
      self->sent_at = self->last_activity;
    }
    return CURL_PREREQFUNC_OK;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    if (self->ever_sent && now - self->sent_at >= self->options->total_timeout) {
      self->total_expired = true;
      return 1;  // aborts the transfer
    }
    if (self->request_sent && now - self->last_activity >= self->options->idle_timeout) {
      self->idle_expired = true;
      return 1;
    }
    return 0;
  }

  std::string failure_reason(HttpTransportError::Cut& cut) const {
    long response_code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response_code);
    using Cut = HttpTransportError::Cut;
    cut = Cut::none;
    const HttpOptions& o = *options;
    if (too_large) {
      cut = Cut::too_large;
      return "the answer is larger than " + size_text(o.max_body);
    }
    if (total_expired ||
        (result == CURLE_OPERATION_TIMEDOUT && ever_sent && Clock::now() - sent_at >= o.total_timeout)) {
      cut = Cut::total;
      return "no complete answer within " + seconds_text(o.total_timeout);
    }
    if (idle_expired) {
      cut = Cut::idle;
      return "nothing received for " + seconds_text(o.idle_timeout);
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL && response_code >= 300 && response_code < 400)
      return "refused to follow a redirect (" + std::to_string(response_code) + ") to " +
             (location.empty() ? std::string("another protocol") : redact_address(location)) +
             ": only https is followed";
    std::string reason = curl_easy_strerror(result);
    // libcurl's detail often ends by repeating the generic text.
    std::string detail = error;
    const std::string repeated = ": " + reason;
    if (detail.size() > repeated.size() && detail.ends_with(repeated)) detail.resize(detail.size() - repeated.size());
    if (!detail.empty() && detail != reason) reason += " (" + detail + ")";
    return reason;
  }
};

}  // namespace

struct HttpClient::Impl {
  CURLM* multi = nullptr;
  HttpOptions options;
  // The store every request verifies its peer with.
  std::optional<std::string> ca_file;  // nullopt: CAINFO left as libcurl's default
  std::optional<std::string> ca_path;
  // The system's bundle, still to be added should the directory alone not
  // verify a peer; empty once added, or when there is none to add.
  std::string pending_ca_file;
  Ticket next_ticket = 1;
  std::list<Transfer> transfers;  // sent, not yet taken

  bool configure(Transfer& t);
  void start(Transfer& t);
  bool release();
  void collect_finished();
  void retry_with_bundle();
};

namespace {

constexpr long k_poll_ms = 100;  // how often the bounds are checked while waiting

}  // namespace

bool HttpClient::Impl::configure(Transfer& t) {
  CURL* c = t.curl;
  const char* protocols = options.https_only ? "https" : "http,https";
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_PRIVATE, &t));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  // HTTP/2 where the server offers it: the requests then share the one
  // connection at once. Only an optimisation, so a libcurl built without
  // HTTP/2 (which refuses the option) still serves over HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A request handed over while the connection is still being made waits for
  // it rather than open a second one.
  set(curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq));
  set(curl_easy_setopt(c, CURLOPT_PREREQDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress));
  set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t));
  if (!options.user_agent.empty()) set(curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str()));
  if (ca_file) set(curl_easy_setopt(c, CURLOPT_CAINFO, ca_file->empty() ? nullptr : ca_file->c_str()));
  if (ca_path) set(curl_easy_setopt(c, CURLOPT_CAPATH, ca_path->empty() ? nullptr : ca_path->c_str()));
  return ok;
}

void HttpClient::Impl::start(Transfer& t) {
  t.reset();
  t.held = false;
  t.last_activity = Clock::now();
  // libcurl counts both of its timers from when a request is handed to it,
  // waiting for the one ahead on an HTTP/1.1 connection included; that one is
  // bounded by its own, so these backstops leave room for it. The progress
  // callback applies the real bounds, counted from the sending.
  const bool behind = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& o) { return o.active; });
  const long connect = static_cast<long>(options.connect_timeout.count());
  const long each = connect + static_cast<long>(options.total_timeout.count()) + 1000L;
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, behind ? connect + each : connect);
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, behind ? 2 * each : each);
  const CURLMcode rc = curl_multi_add_handle(multi, t.curl);
  t.active = rc == CURLM_OK;
  if (rc != CURLM_OK) {
    t.done = true;
    t.result = CURLE_OUT_OF_MEMORY;
    std::snprintf(t.error, sizeof t.error, "%s", curl_multi_strerror(rc));
  }
}

// Hands libcurl the next request once every one it has is on the wire: on
// HTTP/2 that is at once, on HTTP/1.1 once the one ahead is answered, so the
// requests go in the order they were sent. True when one was handed over.
bool HttpClient::Impl::release() {
  bool released = false;
  for (;;) {
    const bool waiting = std::any_of(transfers.begin(), transfers.end(),
                                     [](const Transfer& t) { return t.active && !t.sent_this_try; });
    auto next = std::find_if(transfers.begin(), transfers.end(), [](const Transfer& t) { return t.held; });
    if (waiting || next == transfers.end()) return released;
    start(*next);
    released = true;
  }
}

// Marks the requests libcurl has finished; the first that the hashed
// directory alone could not verify sends the unanswered ones again.
void HttpClient::Impl::collect_finished() {
  bool retry = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    const CURLcode result = msg->data.result;
    curl_multi_remove_handle(multi, msg->easy_handle);  // msg is invalid from here
    if (t == nullptr) continue;
    t->active = false;
    t->done = true;
    t->result = result;
    if (result == CURLE_PEER_FAILED_VERIFICATION && !pending_ca_file.empty()) retry = true;
  }
  if (retry) retry_with_bundle();
}

// The directory did not verify a peer: every request not yet answered goes
// once more with the bundle as well. The total timeout still counts from
// the first try. When the peer was a redirect's target, the GET goes to the
// earlier hops again.
void HttpClient::Impl::retry_with_bundle() {
  ca_file = pending_ca_file;  // libcurl keeps its own copy
  pending_ca_file.clear();
  for (Transfer& t : transfers) {
    if (t.done && t.result != CURLE_PEER_FAILED_VERIFICATION) continue;
    if (t.active) curl_multi_remove_handle(multi, t.curl);
    t.active = false;
    curl_easy_setopt(t.curl, CURLOPT_CAINFO, ca_file->c_str());
    t.reset();
    t.held = true;
  }
  release();
}

HttpClient::HttpClient(const HttpOptions& options) : m_impl(std::make_unique<Impl>()) {
  init_http();
  Impl& s = *m_impl;
  s.options = options;
  // A named CA replaces the system's store rather than adding to it.
  if (options.ca_file) {
    s.ca_file = *options.ca_file;
    s.ca_path = "";
  } else if (options.ca_path) {
    s.ca_file = "";
    s.ca_path = *options.ca_path;
  } else {
    const CaStore store = options.system_ca ? *options.system_ca : libcurl_ca_store();
    // Without a directory the bundle is all there is: libcurl's own default.
    if (!store.directory.empty()) {
      s.ca_file = "";
      s.ca_path = store.directory;
      s.pending_ca_file = store.file;
    } else if (options.system_ca) {
      s.ca_file = store.file;
      s.ca_path = "";
    }
  }
  s.multi = curl_multi_init();
  if (s.multi == nullptr) throw Failure("cannot initialise libcurl: out of memory");
  bool ok = curl_multi_setopt(s.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK;
  // One connection to a host: HTTP/2 carries the requests side by side,
  // HTTP/1.1 one after another.
  ok = ok && curl_multi_setopt(s.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L) == CURLM_OK;
  // A probe of the options on a handle never sent, so a libcurl that lacks
  // one fails here rather than at the first request.
  Transfer probe;
  probe.options = &s.options;
  probe.curl = curl_easy_init();
  ok = ok && probe.curl != nullptr && s.configure(probe);
  if (!ok) {
    curl_multi_cleanup(s.multi);
    s.multi = nullptr;
    throw Failure("libcurl lacks a required option (version 7.85 or later is needed)");
  }
}

HttpClient::~HttpClient() {
  Impl& s = *m_impl;
  for (Transfer& t : s.transfers)
    if (t.active) curl_multi_remove_handle(s.multi, t.curl);
  s.transfers.clear();  // wipes what arrived and was never taken
  if (s.multi != nullptr) curl_multi_cleanup(s.multi);
}

HttpClient::Ticket HttpClient::send(const std::string& url, const std::vector<std::string>& headers) {
  Impl& s = *m_impl;
  Transfer& t = s.transfers.emplace_back();
  t.ticket = s.next_ticket++;
  t.options = &s.options;
  t.curl = curl_easy_init();
  bool ok = t.curl != nullptr;
  for (const std::string& h : headers) {
    if (!ok) break;
    curl_slist* next = curl_slist_append(t.headers, h.c_str());
    ok = next != nullptr;  // never send a request without one of them
    if (ok) t.headers = next;
  }
  ok = ok && s.configure(t);
  ok = ok && curl_easy_setopt(t.curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, t.headers) == CURLE_OK;
  if (ok) {
    t.held = true;
    s.release();
  } else {
    t.done = true;
    t.result = CURLE_OUT_OF_MEMORY;
  }
  return t.ticket;
}

HttpResponse HttpClient::take(Ticket ticket) {
  Impl& s = *m_impl;
  auto it = std::find_if(s.transfers.begin(), s.transfers.end(), [&](const Transfer& t) { return t.ticket == ticket; });
  if (it == s.transfers.end()) throw Failure("internal error: an HTTP request taken twice");
  Transfer& t = *it;
  while (!t.done) {
    int running = 0;
    CURLMcode rc = curl_multi_perform(s.multi, &running);
    s.collect_finished();
    if (t.done) break;
    if (s.release()) continue;  // on the wire at once, not after the next wait
    if (rc == CURLM_OK) rc = curl_multi_poll(s.multi, nullptr, 0, k_poll_ms, nullptr);
    if (rc != CURLM_OK) {
      if (t.active) curl_multi_remove_handle(s.multi, t.curl);
      t.active = false;
      t.held = false;
      t.done = true;
      t.result = CURLE_OUT_OF_MEMORY;
      std::snprintf(t.error, sizeof t.error, "%s", curl_multi_strerror(rc));
    }
  }
  t.wipe_headers();
  if (t.result != CURLE_OK) {
    HttpTransportError::Cut cut;
    const std::string reason = t.failure_reason(cut);
    s.transfers.erase(it);
    throw HttpTransportError(reason, cut);
  }
  HttpResponse response;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = t.body;  // a copy, so the buffer left behind can be wiped
  s.transfers.erase(it);
  return response;
}
