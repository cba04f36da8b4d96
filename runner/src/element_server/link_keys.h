#pragma once

// The keys of the element links as the element knows them: its own key pair
// from ELEMENT_SERVER_KEYS, and the public keys of its deployment's
// elements, which the agent hands over once the deployment begins. Only
// those elements may send frames to the element's input server.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "runner/src/cert/certgen.h"
#include "runner/src/settings/settings.h"

namespace qanto::runner::element_server {

// The "Private" member of the ELEMENT_SERVER_KEYS text (a JSON object with
// "Public" and "Private").
Result<std::string> private_key_text(std::string_view element_server_keys);

// The element's own key pair from the "Private" member: standard base64 of
// at least 32 bytes whose first 32 are the seed. Prints nothing.
Result<cert::Ed25519PrivateKey> element_private_key(std::string_view element_server_keys);

using KeySet = std::vector<cert::Ed25519PublicKey>;

// The public keys of the key map (element key to key text; the entry
// "type" and texts that are no key are skipped). Nothing while the map
// holds no key: the agent has not handed the keys over yet.
std::optional<KeySet> deployment_keys(const settings::StringMap& pubkey_by_key);

// Reads the deployment's keys as they are now.
using KnownKeys = std::function<std::optional<KeySet>()>;

// The keys of the process's runner settings (nothing while the settings
// record cannot be built).
KnownKeys global_deployment_keys();

// The input server's allower: a client key is allowed when it is one of the
// deployment's keys, and provisionally while those are not known yet (the
// connection then decides before it takes a frame).
struct AllowDeploymentKeys {
  KnownKeys known_keys;

  bool allows(const cert::Ed25519PublicKey& key) const;
  std::string debug_string() const { return "AllowDeploymentKeys"; }
};

bool contains(const KeySet& keys, const cert::Ed25519PublicKey& key);

}  // namespace qanto::runner::element_server
