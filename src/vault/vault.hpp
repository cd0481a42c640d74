#pragma once
// Client for the Vault HTTP API: token self-lookup and reads of a key/value
// version 2 secret (the engine mounted at `secret` unless VAULT_KV_MOUNT
// names another), in a Vault namespace when VAULT_NAMESPACE names one.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/http.hpp"
#include "settings.hpp"

// The client handle: base address, token and one reused HTTP connection.
// Every request carries X-Vault-Token and X-Vault-Request: true, and
// X-Vault-Namespace when `vault_namespace` is not empty. The
// constructor makes no request; it throws Failure for an address without a
// scheme. `options` are the connection's (CA from VAULT_CACERT or
// VAULT_CAPATH, timeouts, body cap); the client sets https_only from the
// address's scheme, so an https address is never followed to plain http,
// and its own user agent. Diagnostics show the address with a password
// written into it as ***, and name the settings behind the values as
// `sources` says.
struct VaultClient {
  std::string address;
  std::string token;
  std::unique_ptr<HttpClient> http;
  SettingSources sources;
  std::string kv_mount = "secret";  // where the key/value engine is mounted
  std::string vault_namespace;      // none when empty
  // Requests already sent, their answers not yet judged: the self-lookup,
  // and secret reads by request path.
  std::optional<HttpClient::Ticket> lookup_sent;
  std::vector<std::pair<std::string, HttpClient::Ticket>> reads_sent;

  VaultClient(std::string address, std::string token, HttpOptions options, SettingSources sources = {});
  VaultClient(VaultClient&&) noexcept;
  VaultClient& operator=(VaultClient&&) noexcept;
  ~VaultClient();  // wipes the token
};

// Sends the self-lookup and the reads of `secret_paths` at once, to be
// judged later by check_vault_token and read_kv2_secret, each in its turn.
// A path that cannot become a request is left for read_kv2_secret to refuse.
void send_vault_requests(VaultClient& client, const std::vector<std::string>& secret_paths);

// Checks the token with lookup-self (the one already sent, if any). Throws FatalStop("Vault authentication
// failed") on 400/403/404 and Failure on anything else that is not a success.
void check_vault_token(VaultClient& client);

// From the settings: FatalStop("Vault config missing in .env") when the
// address or the token is empty (no request made); else a client whose token
// has been checked. The reads of both secrets the settings name leave with
// the self-lookup, so a denied token is denied them too. VAULT_CLIENT_TIMEOUT
// is each request's total timeout.
VaultClient get_vault_client(const Settings& settings);

// "/v1/<mount>/data/<path>": every "<mount>/data/" removed from `path` (one
// pass, left to right), each segment of both percent-encoded as UTF-8
// (unreserved characters kept), the slashes kept. Throws Failure for a "."
// or ".." segment, which URL handling would resolve to another path.
std::string kv2_request_path(const std::string& path, const std::string& mount = "secret");

// The settings a secret's path and field came from, named in diagnostics.
struct SecretSettings {
  std::string path;   // "VAULT_GITLAB_SECRET"
  std::string field;  // "VAULT_GITLAB_FIELD"
};

// The field's value (from the answer to a read already sent, if any): a string as is, a number or boolean as its JSON text.
// Throws Failure naming the path and field (never a value) and the settings
// behind them on an error answer, a missing or null `data`/`data`/field, or
// a value of another type.
std::string read_kv2_secret(VaultClient& client, const std::string& path, const std::string& field,
                            const SecretSettings& names = {});

// What read_kv2_secret makes of Vault's answer (`status`, `body`) to its GET
// for `path`, without the request: the value, or the same Failure, naming the
// settings as `sources` says. The body is wiped before returning.
std::string kv2_secret_from_answer(long status, std::string body, const std::string& path, const std::string& field,
                                   const SecretSettings& names = {}, const SettingSources& sources = {},
                                   const std::string& mount = "secret");
