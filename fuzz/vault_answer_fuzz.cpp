// Vault's answers to a KV v2 read, behind the HTTP seam: a success with the
// field gives exactly its value; anything else is a Failure that names the
// secret and never holds a value from the secret's data.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "errors.hpp"
#include "vault/vault.hpp"

namespace {

constexpr const char* k_marker = "pl4nted-s3cret-value";
const char* const k_fields[] = {"token", "password", "planted", "", "ansible_vault_password", "a"};
const long k_statuses[] = {200, 204, 301, 400, 403, 404, 412, 429, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long status = data[0] < 0xf0 ? k_statuses[data[0] % std::size(k_statuses)] : 100 + data[0] * 2;
  const std::string field = k_fields[data[1] % std::size(k_fields)];
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool planted = body.find(k_marker) == std::string::npos;

  // A value the answer's data holds and no message may show.
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  nlohmann::json* secret = nullptr;
  if (document.is_object() && document.contains("data") && document["data"].is_object() &&
      document["data"].contains("data") && document["data"]["data"].is_object()) {
    secret = &document["data"]["data"];
    if (planted) {
      (*secret)["planted"] = k_marker;
      body = document.dump();
    }
  }

  const bool success = status >= 200 && status < 300;
  const nlohmann::json* value = nullptr;
  if (secret && secret->contains(field)) value = &(*secret)[field];
  try {
    const std::string got = kv2_secret_from_answer(status, body, "secret/data/app", field);
    FUZZ_REQUIRE(success && value);
    if (value->is_string()) FUZZ_REQUIRE(got == value->get<std::string>());
    else FUZZ_REQUIRE((value->is_number() || value->is_boolean()) && got == value->dump());
  } catch (const Failure& e) {
    const std::string message = e.what();
    FUZZ_REQUIRE(message.find("'app'") != std::string::npos || message.find("/v1/secret/data/app") != std::string::npos);
    if (planted) FUZZ_REQUIRE(message.find(k_marker) == std::string::npos);
    FUZZ_REQUIRE(!(success && value && (value->is_string() || value->is_number() || value->is_boolean())));
  }
  return 0;
}
