/*
 * Builds the client for one agent's API, handing it out only once that API has answered, and makes
 * the signed headers that identify this node and user to it.
 */
#include "agent/internal/api/services/connection/connectionapi/client.h"

namespace qanto::api::services::connection::connectionapi {
namespace {

constexpr std::uint64_t kHealthTries = 10;

// The key pair as the identity header's signer.
class IdentitySigner : public server::webservice::Signable {
 public:
  // Keeps only a reference, so the key pair must outlive the signer. headers() uses it as a
  // temporary while keypair_ holds the key pair.
  explicit IdentitySigner(const api::Signable& keypair) : keypair_(keypair) {}
  Result<std::string> SignJSON(const boost::json::value& value) const override { return keypair_.SignJSON(value); }

 private:
  const api::Signable& keypair_;
};

}  // namespace

Client::Client(ApiClient api_client, std::shared_ptr<const Signable> keypair, std::string node_id,
               std::string public_key)
    : apiClient_(std::move(api_client)),
      keypair_(std::move(keypair)),
      nodeID_(std::move(node_id)),
      publicKey_(std::move(public_key)) {}

Result<Headers> Client::headers(const User& user, const boost::json::value* body) const {
  // Checked before either signature, since both dereference the key pair.
  if (!keypair_) return Error::New("cannot sign json: no key pair to sign with");
  Headers hs;
  // A null body means a request without one, which gets no x-signature but still carries the
  // identity headers.
  if (body != nullptr) {
    auto signature = keypair_->SignJSON(*body);
    if (!signature) return signature.error().Wrap("cannot sign json");
    hs["x-signature"] = std::move(*signature);
  }
  auto identity = user.SerializeIdentity(nodeID_, IdentitySigner(*keypair_));
  if (!identity) return identity.error().Wrap("cannot sign identity");
  hs["x-identity"] = std::move(*identity);
  hs["x-node-id"] = nodeID_;
  hs["x-public-key"] = publicKey_;
  return hs;
}

Result<std::shared_ptr<const Client>> NewClient(const std::string& address, std::string node_id,
                                                std::shared_ptr<const Signable> keypair, std::string public_key,
                                                const Backoff::Sleep& sleep) {
  std::string base_url = "http://" + address;
  // Waiting comes first, so an API that does not come up yields the wait's error and no client.
  if (auto up = waitForStart(base_url, kHealthTries, false, sleep); !up) return up.error();
  return std::make_shared<const Client>(ApiClient(base_url), std::move(keypair), std::move(node_id),
                                        std::move(public_key));
}

}  // namespace qanto::api::services::connection::connectionapi
