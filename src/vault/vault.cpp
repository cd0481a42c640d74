#include "vault/vault.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "address.hpp"
#include "errors.hpp"
#include "file_trust.hpp"
#include "durations.hpp"
#include "vault/http.hpp"
#include "secret.hpp"
#include "settings.hpp"

namespace {

constexpr const char* k_lookup_self = "/v1/auth/token/lookup-self";

// Every node and string of a parsed answer, and the JSON lexer's own token
// buffer, are wiped as they go, so no copy of a secret outlives the parse.
using json = nlohmann::basic_json<std::map, std::vector, SecretString, bool, std::int64_t, std::uint64_t, double,
                                  WipingAllocator>;

std::string to_std(const SecretString& text) { return std::string(text.data(), text.size()); }

// Owns a response body and its parse; both are wiped when it goes.
struct Answer {
  long status = 0;
  std::string body;
  json document;  // discarded value when the body is not JSON
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { wipe_secret(body); }
};

// The token header line, wiped on every way out.
struct AuthHeaders {
  std::vector<std::string> lines;
  AuthHeaders(const std::string& token, const std::string& vault_namespace) : lines(2) {
    // Built in place: a temporary would leave an unwiped copy of the token.
    lines[0].reserve(16 + token.size());
    lines[0].append("X-Vault-Token: ").append(token);
    lines[1] = "X-Vault-Request: true";
    if (!vault_namespace.empty()) lines.push_back("X-Vault-Namespace: " + vault_namespace);
  }
  AuthHeaders(const AuthHeaders&) = delete;
  AuthHeaders& operator=(const AuthHeaders&) = delete;
  ~AuthHeaders() {
    for (std::string& line : lines) wipe_secret(line);
  }
};

// Vault's "errors" array joined, or "" when the answer has none.
std::string vault_errors(const json& document) {
  std::string out;
  if (!document.is_object()) return out;
  auto it = document.find("errors");
  if (it == document.end() || !it->is_array()) return out;
  for (const json& e : *it) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += "; ";
    out += to_std(e.get_ref<const SecretString&>());
  }
  return out;
}

std::string answered(const Answer& answer, const std::string& request_path) {
  std::string text = "Vault answered " + std::to_string(answer.status) + " to GET " + request_path;
  const std::string errors = vault_errors(answer.document);
  if (!errors.empty()) text += ": " + errors;
  return text;
}

// "Vault at <address> (VAULT_ADDR...)": the setting the address came from,
// a password in the address shown as ***.
std::string vault_at(const VaultClient& client) {
  std::string at = "Vault at " + client.sources.with_setting(redact_address(client.address), "VAULT_ADDR");
  if (!client.vault_namespace.empty())
    at += ", namespace " + client.sources.with_setting(client.vault_namespace, "VAULT_NAMESPACE");
  return at;
}

void parse_answer(Answer& answer) {
  answer.document = json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
}

HttpClient::Ticket vault_send(VaultClient& client, const std::string& request_path) {
  const AuthHeaders headers(client.token, client.vault_namespace);
  return client.http->send(client.address + request_path, headers.lines);
}

// The answer to `ticket`, or to a GET of `request_path` sent now when none.
void vault_get(VaultClient& client, const std::string& request_path, Answer& answer,
               std::optional<HttpClient::Ticket> ticket = std::nullopt) {
  try {
    HttpResponse response = client.http->take(ticket ? *ticket : vault_send(client, request_path));
    answer.status = response.status;
    answer.body = std::move(response.body);
  } catch (const HttpTransportError& e) {
    using Cut = HttpTransportError::Cut;
    if (e.cut() == Cut::too_large)
      throw Failure("refused the answer of " + vault_at(client) + " to GET " + request_path + ": " + e.what());
    if (e.cut() != Cut::none)
      throw Failure("no answer from " + vault_at(client) + " to GET " + request_path + ": " + e.what());
    throw Failure("cannot reach " + vault_at(client) + ": " + redact_addresses(e.what()));
  }
}

bool is_success(long status) { return status >= 200 && status < 300; }

const char* type_name(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  return "not text";
}

}  // namespace

VaultClient::VaultClient(std::string address_, std::string token_, HttpOptions options, SettingSources sources_)
    : address(std::move(address_)), token(std::move(token_)), sources(std::move(sources_)) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  // libcurl would guess plain http for a bare host name.
  if (address_scheme(address).empty())
    throw Failure("cannot reach " + vault_at(*this) + ": the address has no scheme (https://)");
  // A plain-http base may be redirected to https; an https base never to http.
  options.https_only = address_scheme(address) != "http";
  options.user_agent = std::string("playbook-launcher/") + VERSION;
  http = std::make_unique<HttpClient>(options);
}

VaultClient::VaultClient(VaultClient&& other) noexcept
    : address(std::move(other.address)), token(other.token), http(std::move(other.http)),
      sources(std::move(other.sources)),
      kv_mount(std::move(other.kv_mount)),
      vault_namespace(std::move(other.vault_namespace)),
      lookup_sent(std::exchange(other.lookup_sent, std::nullopt)),
      reads_sent(std::move(other.reads_sent)) {
  wipe_secret(other.token);
}

VaultClient& VaultClient::operator=(VaultClient&& other) noexcept {
  if (this != &other) {
    address = std::move(other.address);
    wipe_secret(token);
    token = other.token;
    wipe_secret(other.token);
    http = std::move(other.http);
    sources = std::move(other.sources);
    kv_mount = std::move(other.kv_mount);
    vault_namespace = std::move(other.vault_namespace);
    lookup_sent = std::exchange(other.lookup_sent, std::nullopt);
    reads_sent = std::move(other.reads_sent);
  }
  return *this;
}

VaultClient::~VaultClient() { wipe_secret(token); }

void send_vault_requests(VaultClient& client, const std::vector<std::string>& secret_paths) {
  if (!client.lookup_sent) client.lookup_sent = vault_send(client, k_lookup_self);
  for (const std::string& path : secret_paths) {
    std::string request_path;
    try {
      request_path = kv2_request_path(path, client.kv_mount);
    } catch (const Failure&) {
      continue;
    }
    const bool sent = std::any_of(client.reads_sent.begin(), client.reads_sent.end(),
                                  [&](const auto& read) { return read.first == request_path; });
    if (!sent) client.reads_sent.emplace_back(request_path, vault_send(client, request_path));
  }
}

void check_vault_token(VaultClient& client) {
  Answer answer;  // lookup-self echoes the token back: wiped with the answer
  vault_get(client, k_lookup_self, answer, std::exchange(client.lookup_sent, std::nullopt));
  if (is_success(answer.status)) return;
  parse_answer(answer);  // for Vault's own errors in the diagnostic
  if (answer.status == 400 || answer.status == 403 || answer.status == 404)
    throw FatalStop("Vault authentication failed");
  throw Failure(answered(answer, k_lookup_self));
}

namespace {

// Whoever can change the CA file, or the CA directory or a certificate in it
// (its hashed names are links, often to files elsewhere), chooses the server
// that receives the token.
void check_ca_trust(const Settings& s, const char* setting, const std::string& path, bool directory) {
  auto refuse = [&](const std::string& why) {
    throw Failure("refusing " + s.sources.with_setting(path, setting) + " for Vault's certificate: " + why +
                  "; only you or root may be able to change the CA the launcher trusts");
  };
  if (const std::optional<std::string> why = untrusted_file(path)) refuse(*why);
  if (!directory) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    if (const std::optional<std::string> why = untrusted_file(entry.path())) refuse(*why);
}

}  // namespace

VaultClient get_vault_client(const Settings& s) {
  if (s.VAULT_ADDR.empty() || s.VAULT_TOKEN.empty()) throw FatalStop("Vault config missing in .env");
  HttpOptions options;
  // An empty VAULT_CACERT/VAULT_CAPATH counts as unset, as in Vault's own tools.
  if (s.VAULT_CACERT && !s.VAULT_CACERT->empty()) {
    check_ca_trust(s, "VAULT_CACERT", *s.VAULT_CACERT, /*directory=*/false);
    options.ca_file = s.VAULT_CACERT;
  } else if (s.VAULT_CAPATH && !s.VAULT_CAPATH->empty()) {
    check_ca_trust(s, "VAULT_CAPATH", *s.VAULT_CAPATH, /*directory=*/true);
    options.ca_path = s.VAULT_CAPATH;
  }
  options.total_timeout = s.VAULT_CLIENT_TIMEOUT;
  VaultClient client(s.VAULT_ADDR, s.VAULT_TOKEN, options, s.sources);
  client.kv_mount = s.VAULT_KV_MOUNT;
  client.vault_namespace = s.VAULT_NAMESPACE;
  send_vault_requests(client, {s.VAULT_GITLAB_SECRET, s.VAULT_ANSIBLE_SECRET});
  check_vault_token(client);
  return client;
}

namespace {

std::string strip_kv2_prefix(const std::string& path, const std::string& mount) {
  const std::string k_prefix = mount + "/data/";
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t at = path.find(k_prefix, from);
    if (at == std::string::npos) break;
    out.append(path, from, at - from);
    from = at + k_prefix.size();
  }
  out.append(path, from);
  return out;
}

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// `path` appended to `out` with each segment percent-encoded as UTF-8
// (unreserved characters kept) and the slashes kept. Throws Failure for a "."
// or ".." segment, which URL handling would resolve to another path.
void append_encoded_path(std::string& out, const std::string& path) {
  static const char k_hex[] = "0123456789ABCDEF";
  size_t segment_start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      // Percent-encoding does not stop a URL parser from resolving these.
      const std::string segment = path.substr(segment_start, i - segment_start);
      if (segment == "." || segment == "..")
        throw Failure("secret path '" + path + "' has a '" + segment + "' segment");
      if (i < path.size()) out += '/';
      segment_start = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(path[i]);
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0x0f];
    }
  }
}

}  // namespace

std::string kv2_request_path(const std::string& path, const std::string& mount) {
  std::string out = "/v1/";
  append_encoded_path(out, mount);
  out += "/data/";
  append_encoded_path(out, strip_kv2_prefix(path, mount));
  return out;
}

namespace {

std::string labelled_request_path(const std::string& path, const std::string& mount, const std::string& setting,
                                  const SettingSources& sources) {
  try {
    return kv2_request_path(path, mount);
  } catch (const Failure& e) {
    throw Failure(sources.with_setting(e.what(), setting));
  }
}

}  // namespace

std::string read_kv2_secret(VaultClient& client, const std::string& path, const std::string& field,
                            const SecretSettings& names) {
  Answer answer;
  const std::string request_path = labelled_request_path(path, client.kv_mount, names.path, client.sources);
  std::optional<HttpClient::Ticket> sent;
  auto it = std::find_if(client.reads_sent.begin(), client.reads_sent.end(),
                         [&](const auto& read) { return read.first == request_path; });
  if (it != client.reads_sent.end()) {
    sent = it->second;
    client.reads_sent.erase(it);
  }
  vault_get(client, request_path, answer, sent);
  return kv2_secret_from_answer(answer.status, std::move(answer.body), path, field, names, client.sources,
                                client.kv_mount);
}

std::string kv2_secret_from_answer(long status, std::string body, const std::string& path, const std::string& field,
                                   const SecretSettings& names, const SettingSources& sources,
                                   const std::string& mount) {
  const std::string request_path = labelled_request_path(path, mount, names.path, sources);
  const std::string name = "secret '" + strip_kv2_prefix(path, mount) + "'";
  const std::string secret = sources.with_setting(name, names.path);
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  parse_answer(answer);

  const json& doc = answer.document;
  const json* inner = nullptr;
  bool has_data = false;
  if (doc.is_object()) {
    auto outer = doc.find("data");
    if (outer != doc.end() && outer->is_object()) {
      auto it = outer->find("data");
      if (it != outer->end()) {
        has_data = true;
        inner = &*it;
      }
    }
  }
  // Vault answers a deleted current version with 404 and "data": null.
  if (has_data && inner->is_null())
    throw Failure(secret + " has no current version: it was deleted (Vault answered " +
                  std::to_string(answer.status) + " to GET " + request_path + ")");
  if (answer.status == 404) throw Failure(sources.with_setting(name + " not found", names.path) + " (" + answered(answer, request_path) + ")");
  if (!is_success(answer.status)) throw Failure(answered(answer, request_path));
  if (!has_data || !inner->is_object())
    throw Failure(secret + ": Vault's answer to GET " + request_path + " has no data.data object");

  auto value = inner->find(SecretString(field.data(), field.size()));
  if (value == inner->end()) throw Failure(sources.with_setting(name + " has no field '" + field + "'", names.field));
  if (value->is_string()) return to_std(value->get_ref<const SecretString&>());
  if (value->is_number() || value->is_boolean()) return to_std(value->dump());
  throw Failure(sources.with_setting(name + " field '" + field + "'", names.field) + " is " + type_name(*value) +
                ", not text");
}
