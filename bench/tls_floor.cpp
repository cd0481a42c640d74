// The least a libcurl program must do before the launcher's first dialog can
// appear: load libcurl with its libraries, initialise it, and make one HTTPS
// request to Vault with the named CA (the token lookup the launcher starts
// with). Then it prints the first dialog's title and waits, so the start-up
// benchmark measures it exactly as it measures the launcher.
//
// Environment: VAULT_ADDR, VAULT_TOKEN, VAULT_CACERT. Exits 1 unless Vault
// answers 200.

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

const char* required(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "bench_tls_floor: %s is not set\n", name);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main() {
  const std::string url = std::string(required("VAULT_ADDR")) + "/v1/auth/token/lookup-self";
  const std::string header = std::string("X-Vault-Token: ") + required("VAULT_TOKEN");
  const char* ca_file = required("VAULT_CACERT");
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 1;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    std::fprintf(stderr, "bench_tls_floor: %s: %s (status %ld)\n", url.c_str(), curl_easy_strerror(rc), status);
    return 1;
  }
  std::fputs("Inventory Selection\n", stdout);
  std::fflush(stdout);
  ::pause();
  return 0;
}
