#pragma once

// The agent's signed client of a control API (an agent's HTTP API) or of
// the element registry: one method per remote operation. POST bodies are
// signed ("x-signature"); GETs are not. Where a request has "nodeId" the
// client fills in its own node ID. The client never falls back from one path
// to another: callers test for errAPINotFound and call the other method.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/api/api_client.h"
#include "agent/internal/api/client_records.h"
#include "agent/internal/api/format.h"
#include "agent/internal/api/model/artifact.h"
#include "agent/internal/api/model/element.h"
#include "agent/internal/api/model/swarm.h"
#include "agent/internal/api/registry_api.h"
#include "agent/internal/api/request/request.h"
#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/api/response/response.h"
#include "agent/internal/api/signable.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/config/version.h"

namespace qanto::api {

// The user on whose behalf the agent calls other APIs for itself.
inline constexpr std::string_view kDefaultUserID = config::kDefaultUserID;

// Fixed once made; any number of threads may call it at once.
class Client : public RegistryApi {
 public:
  Client(ApiClient api_client, std::shared_ptr<const Signable> keypair, std::string node_id, std::string user_id);

  const std::string& GetNodeID() const { return nodeID_; }
  const ApiClient& apiClient() const { return apiClient_; }

  // RegistryApi.
  std::shared_ptr<RegistryApi> CreateRegistryAPI(const std::string& user_id) const override;
  void WaitForConnect() const override {}
  Result<std::string> SyncRegistryElements() const override;
  Result<std::vector<model::ElementWithLatestVersion>> GetRegistryElements() const override;
  Result<std::vector<model::ElementVersion>> GetRegistryElementVersions(const std::string& element_id) const override;
  Result<model::ElementVersion> GetRegistryElementVersion(const std::string& element_id,
                                                          const std::string& version) const override;
  Result<std::vector<model::ElementVariant>> GetRegistryElementVariants(const std::string& element_id,
                                                                       const std::string& version) const override;

  // Element packages: the agent's import, then the registry-style path that
  // callers try when the first answers errAPINotFound.
  Result<void> ImportElement(const std::string& package_path) const;
  Result<void> RegistryImportElement(const std::string& package_path) const;
  Result<response::DevElementImport> DevImportElement(const std::string& folder_path) const;

  // Joining a manager.
  Result<response::Preregister> PreregisterNode(const std::string& swarm_id,
                                                const request::PreRegisterNode& request) const;
  Result<std::vector<model::SwarmResponse>> GetSwarms() const;
  Result<model::NodeRegistrationInfo> RegisterNode(const request::RegisterNode& request) const;
  Result<response::VerifyNode> VerifyNode(const request::VerifyNode& request) const;
  Result<response::AgentManager> GetAgentManager() const;
  Result<response::NodeDetails> GetNodeDetails(const std::string& node_id) const;

  // Elements and artifacts on behalf of the runtime.
  Result<model::ElementDetails> GetElementDetails(const request::GetElementDetails& request) const;
  Result<std::vector<model::ElementVariant>> GetElementVariants(const request::GetElementVariant& request) const;
  Result<model::Artifact> CreateDeploymentArtifact(const request::NewArtifactRequest& request) const;
  Result<model::Artifact> GetElementArtifact(const request::GetElementArtifact& request) const;
  Result<model::ElementException> CreateElementException(const std::string& deployment_id,
                                                         const std::string& element_key,
                                                         const std::string& stack_trace) const;
  Result<void> PublishDeploymentDetails(
      const std::string& deployment_id,
      const std::map<std::string, response::ElementDeploymentDetails>& details) const;

  // The server's "/version" answer.
  Result<config::VersionInfo> GetVersionInfo() const;
  // This node's address as the server saw it, without port (FormatAddress);
  // empty with the error when the request fails.
  Result<std::string> ReflectRemoteAddress() const;

 private:
  Headers headers() const;

  // Signed POST of `request`, the answer read into a Response.
  template <typename Response, typename Request>
  Result<Response> postEndpoint(std::string_view path, const Request& request) const;
  // Unsigned GET, no "input" parameter.
  template <typename Response>
  Result<Response> getEndpoint(std::string_view path) const;
  // Signed POST of {}, the answer returned undecoded.
  Result<std::string> postBinaryEndpoint(std::string_view path) const;

  // Signs the encoded request and sets the signature header.
  Result<void> sign(const boost::json::value& body, Headers& headers) const;

  ApiClient apiClient_;
  std::shared_ptr<const Signable> keypair_;
  std::string nodeID_;
  std::string userID_;
};

// The client of the API at `server_address`: waits up to 10 tries for it and
// ends the process when it never answers (start-up and the builder).
Client NewClient(const std::string& server_address, const std::string& node_id,
                 std::shared_ptr<const Signable> signer, const std::string& user_id);
// The same, with "unable to connect to api" in place of ending the process.
Result<Client> NewClientOrError(const std::string& server_address, const std::string& node_id,
                                std::shared_ptr<const Signable> signer, const std::string& user_id);
// The same, waiting as long as it takes; a shutdown (or `sleep` cut short)
// ends the wait early, with a client of an API that may not answer.
Client WaitForNewClient(const std::string& server_address, const std::string& node_id,
                        std::shared_ptr<const Signable> signer, const std::string& user_id,
                        const Backoff::Sleep& sleep = Backoff::AppSleep());

template <typename Response, typename Request>
Result<Response> Client::postEndpoint(std::string_view path, const Request& request) const {
  Headers hs = headers();
  auto body = utils::json::ToValue(request);
  if (!body) return body.error().Rewrap(fmt::format("cannot sign json {}", body.error().message()));
  if (auto r = sign(*body, hs); !r) return r.error();
  // The body is the value that was signed, encoded by the same encoder.
  auto response = ApiClientRequest<Response>(apiClient_, path, "POST", *body, hs);
  if (!response) {
    if (IsErrorAPINotFound(response.error())) return response.error();
    return response.error().Rewrap(
        fmt::format("cannot post request: {} - err: {}", FormatRecord(request), response.error().message()));
  }
  return response;
}

template <typename Response>
Result<Response> Client::getEndpoint(std::string_view path) const {
  return ApiClientRequest<Response>(apiClient_, path, "GET", std::string(), headers());
}

}  // namespace qanto::api
