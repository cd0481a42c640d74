#include "vault/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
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

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  HttpOptions options;
  // The system's bundle, still to be added should the directory alone not
  // verify a peer; empty once added, or when there is none to add.
  std::string pending_ca_file;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  bool request_sent = false;  // the idle clock runs only once the request is out
  bool idle_expired = false;
  bool total_expired = false;
  bool too_large = false;
  Clock::time_point started;
  Clock::time_point last_activity;
  std::string location;
  int status = 0;  // of the response whose headers are arriving

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->body.size() + size * count > self->options.max_body) {
      self->too_large = true;
      return 0;  // aborts the transfer
    }
    append_wiping(self->body, data, size * count);
    self->last_activity = Clock::now();
    return size * count;
  }

  // Keeps the last response's Location, for the message when a redirect is refused.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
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
    auto* self = static_cast<Impl*>(user);
    self->request_sent = true;
    self->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(user);
    const Clock::time_point now = Clock::now();
    if (now - self->started >= self->options.total_timeout) {
      self->total_expired = true;
      return 1;  // aborts the transfer
    }
    if (self->request_sent && now - self->last_activity >= self->options.idle_timeout) {
      self->idle_expired = true;
      return 1;
    }
    return 0;
  }
};

HttpClient::HttpClient(const HttpOptions& options) : m_impl(std::make_unique<Impl>()) {
  init_http();
  Impl& s = *m_impl;
  s.options = options;
  s.curl = curl_easy_init();
  if (s.curl == nullptr) throw Failure("cannot initialise libcurl: out of memory");
  CURL* c = s.curl;
  const char* protocols = options.https_only ? "https" : "http,https";
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));
  // The progress callback ends the request at the total timeout with its own
  // reason; libcurl's timer, a little later, is only a backstop.
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()) + 1000L));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.error));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &s));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &s));
  set(curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Impl::on_prereq));
  set(curl_easy_setopt(c, CURLOPT_PREREQDATA, &s));
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress));
  set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s));
  if (!options.user_agent.empty()) set(curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str()));
  // A named CA replaces the system's store rather than adding to it.
  if (options.ca_file) {
    set(curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str()));
    set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
  } else if (options.ca_path) {
    set(curl_easy_setopt(c, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(c, CURLOPT_CAPATH, options.ca_path->c_str()));
  } else {
    const CaStore store = options.system_ca ? *options.system_ca : libcurl_ca_store();
    // Without a directory the bundle is all there is: libcurl's own default.
    if (!store.directory.empty()) {
      set(curl_easy_setopt(c, CURLOPT_CAINFO, nullptr));
      set(curl_easy_setopt(c, CURLOPT_CAPATH, store.directory.c_str()));
      s.pending_ca_file = store.file;
    } else if (options.system_ca) {
      set(curl_easy_setopt(c, CURLOPT_CAINFO, store.file.empty() ? nullptr : store.file.c_str()));
      set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
    }
  }
  if (!ok) {
    curl_easy_cleanup(c);
    s.curl = nullptr;
    throw Failure("libcurl lacks a required option (version 7.85 or later is needed)");
  }
}

HttpClient::~HttpClient() {
  if (m_impl->curl != nullptr) curl_easy_cleanup(m_impl->curl);
  wipe_secret(m_impl->body);
}

HttpResponse HttpClient::get(const std::string& url, const std::vector<std::string>& headers) {
  Impl& s = *m_impl;
  curl_slist* list = nullptr;
  bool all_headers = true;  // never send a request without one of them
  for (const std::string& h : headers) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      all_headers = false;
      break;
    }
    list = next;
  }
  auto perform = [&s] {
    wipe_secret(s.body);
    s.error[0] = '\0';
    s.request_sent = false;
    s.idle_expired = false;
    s.total_expired = false;
    s.too_large = false;
    s.location.clear();
    return curl_easy_perform(s.curl);
  };
  s.started = s.last_activity = Clock::now();
  curl_easy_setopt(s.curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(s.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(s.curl, CURLOPT_HTTPHEADER, list);
  CURLcode rc = all_headers ? perform() : CURLE_OUT_OF_MEMORY;
  // The directory did not verify a peer: once more with the bundle as well.
  // The total timeout still counts from the first try. When the peer was a
  // redirect's target, the GET goes to the earlier hops again.
  if (rc == CURLE_PEER_FAILED_VERIFICATION && !s.pending_ca_file.empty()) {
    curl_easy_setopt(s.curl, CURLOPT_CAINFO, s.pending_ca_file.c_str());  // libcurl keeps its own copy
    s.pending_ca_file.clear();
    rc = perform();
  }
  curl_easy_setopt(s.curl, CURLOPT_HTTPHEADER, nullptr);
  for (curl_slist* item = list; item != nullptr; item = item->next) wipe_bytes(item->data, std::strlen(item->data));
  curl_slist_free_all(list);

  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    wipe_secret(s.body);
    std::string reason;
    using Cut = HttpTransportError::Cut;
    Cut cut = Cut::none;
    if (s.too_large) {
      cut = Cut::too_large;
      reason = "the answer is larger than " + size_text(s.options.max_body);
    } else if (s.total_expired || (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() - s.started >= s.options.total_timeout)) {
      cut = Cut::total;
      reason = "no complete answer within " + seconds_text(s.options.total_timeout);
    } else if (s.idle_expired) {
      cut = Cut::idle;
      reason = "nothing received for " + seconds_text(s.options.idle_timeout);
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
      reason = "refused to follow a redirect (" + std::to_string(status) + ") to " +
               (s.location.empty() ? std::string("another protocol") : redact_address(s.location)) +
               ": only https is followed";
    } else {
      reason = curl_easy_strerror(rc);
      // libcurl's detail often ends by repeating the generic text.
      std::string detail = s.error;
      const std::string repeated = ": " + reason;
      if (detail.size() > repeated.size() && detail.ends_with(repeated)) detail.resize(detail.size() - repeated.size());
      if (!detail.empty() && detail != reason) reason += " (" + detail + ")";
    }
    throw HttpTransportError(reason, cut);
  }
  HttpResponse response;
  response.status = status;
  response.body = s.body;  // a copy, so the buffer left behind can be wiped
  wipe_secret(s.body);
  return response;
}
