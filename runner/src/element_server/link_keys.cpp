/*
 * Turns the element's key text into a private key and the deployment's key map into the set that
 * client keys are checked against. Parsing runs from JSON to base64 to seed, each step returning
 * its own error. The key set is looked up anew on each check, and an absent set means undecided,
 * not refused.
 */
#include "runner/src/element_server/link_keys.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

#include "runner/src/cert/base64.h"
#include "runner/src/lib/json.h"

namespace qanto::runner::element_server {

Result<std::string> private_key_text(std::string_view element_server_keys) {
  auto keys = json::parse(element_server_keys);
  if (!keys) return Error::New("ELEMENT_SERVER_KEYS is not JSON: " + keys.error().debug());
  if (!keys->is_object()) return Error::New("ELEMENT_SERVER_KEYS is not a JSON object");
  const auto* text = keys->get_object().if_contains("Private");
  if (text == nullptr || !text->is_string()) return Error::New("ELEMENT_SERVER_KEYS has no \"Private\" text");
  return std::string(text->get_string());
}

Result<cert::Ed25519PrivateKey> element_private_key(std::string_view element_server_keys) {
  auto text = private_key_text(element_server_keys);
  if (!text) return text.error();
  auto decoded = cert::base64_decode(*text);
  // Wiped after decoding has read it but before the result is checked, so a failed decode wipes it
  // too.
  OPENSSL_cleanse(text->data(), text->size());
  if (!decoded) return decoded.error().Wrap("invalid private key text");
  std::vector<std::uint8_t>& bytes = *decoded;
  if (bytes.size() < 32) {
    // Wiping zeroes the contents but not the size, so the message below still gives the real
    // count.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Errorf("invalid private key text: {} bytes are fewer than the 32 of a seed", bytes.size());
  }
  // Of 64 decoded bytes, for example, bytes 0 to 31 make the key and the rest are ignored.
  auto key = cert::Ed25519PrivateKey::from_seed(std::span(bytes).first(32));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

std::optional<KeySet> deployment_keys(const settings::StringMap& pubkey_by_key) {
  KeySet keys;
  for (const auto& [element, text] : pubkey_by_key) {
    if (element == "type") continue;
    auto key = cert::ed25519_public_key_from_pkcs8_base64(text);
    if (key) keys.push_back(*key);
  }
  // A map with just "type" ends here, and `allows` then lets the client through provisionally.
  if (keys.empty()) return std::nullopt;
  return keys;
}

KnownKeys global_deployment_keys() {
  return []() -> std::optional<KeySet> {
    // Fetched inside the lambda, so a caller that polls sees keys that arrive later.
    auto settings = settings::get_global_settings();
    if (!settings) return std::nullopt;
    return deployment_keys(settings->pubkey_by_key);
  };
}

bool contains(const KeySet& keys, const cert::Ed25519PublicKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool AllowDeploymentKeys::allows(const cert::Ed25519PublicKey& key) const {
  auto keys = known_keys();
  return !keys || contains(*keys, key);
}

}  // namespace qanto::runner::element_server
