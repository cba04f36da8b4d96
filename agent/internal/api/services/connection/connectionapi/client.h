#pragma once

// The client through which this agent calls another agent's API on behalf
// of a user of its own: every call names this agent ("x-node-id", and
// "x-public-key" with its public key text) and the acting user in a signed
// identity header ("x-identity"); a POST also signs its body
// ("x-signature"). Answers and errors come back as the plain JSON client
// gives them ("API Not Found" for 404, "request failed: ..." for other
// refusals); nothing is retried.

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/api/api_client.h"
#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/api/signable.h"
#include "common/result.h"

namespace qanto::api::services::connection::connectionapi {

// What signs the bodies and identities: this agent's key pair.
using Signable = api::Signable;
using User = server::webservice::User;

// Fixed once made; any number of threads may call it at once.
class Client {
 public:
  Client(ApiClient api_client, std::shared_ptr<const Signable> keypair, std::string node_id, std::string public_key);

  const ApiClient& apiClient() const { return apiClient_; }
  const std::string& nodeID() const { return nodeID_; }

  // The headers of a call for `user`; with `body` (a POST) also its
  // signature. "cannot sign json: %+v", "cannot sign identity: %+v".
  Result<Headers> headers(const User& user, const boost::json::value* body) const;

 private:
  ApiClient apiClient_;
  std::shared_ptr<const Signable> keypair_;
  std::string nodeID_;
  std::string publicKey_;
};

// The client of the agent at `address` (host and port joined by a colon),
// once it answers on /health: at most 10 probes over about 7.6 seconds,
// "unable to connect to api" when none is answered. `sleep` makes the
// pauses between them; a sleep cut short ends the wait with that error.
Result<std::shared_ptr<const Client>> NewClient(const std::string& address, std::string node_id,
                                                std::shared_ptr<const Signable> keypair, std::string public_key,
                                                const Backoff::Sleep& sleep = Backoff::AppSleep());

// GET `path` (beginning with "/", no query) for `user`; the answer decoded
// into Response (an empty body gives the empty answer).
template <typename Response>
Result<Response> GetEndpoint(std::string_view path, const User& user, const Client& client) {
  auto hs = client.headers(user, nullptr);
  if (!hs) return hs.error();
  return ApiClientRequest<Response>(client.apiClient(), path, "GET", std::string(), *hs);
}

// POST of `request` as JSON (EmptyRecord sends {}) to `path` for `user`,
// signed over exactly the body sent.
template <typename Response, typename Request>
Result<Response> PostEndpoint(const Request& request, std::string_view path, const User& user,
                              const Client& client) {
  auto body = utils::json::ToValue(request);
  if (!body) return body.error().Wrap("cannot marshal payload");
  auto hs = client.headers(user, &*body);
  if (!hs) return hs.error();
  // The body is the value that was signed, encoded by the same encoder.
  return ApiClientRequest<Response>(client.apiClient(), path, "POST", *body, *hs);
}

}  // namespace qanto::api::services::connection::connectionapi
