/*
 * Turns typed calls into HTTP requests on fixed paths, with records for the JSON sent and
 * received. A Client holds an ApiClient, a key pair, a node id and a user id, which its methods
 * read but do not change. Many agent calls write the client's own node id into the request body,
 * and ids given by callers pass through PathSegment before they enter a path. The free functions
 * at the end differ in how they wait for the server before building a Client.
 */
#include "agent/internal/api/client.h"

#include "agent/internal/broker/discovery/addresses.h"

namespace qanto::api {
namespace {
using utils::httpclient::PathSegment;


// Both import calls send this same body and differ only in their paths, so a change here reaches
// /admin/elements/import and /elements/import alike.
request::ElementImport ImportOf(const std::string& package_path) {
  request::ElementImport import;
  import.arch = "any";
  import.os = "any";
  import.path = package_path;
  return import;
}

}  // namespace

// A null key pair is accepted here; it becomes an error only when sign is called.
Client::Client(ApiClient api_client, std::shared_ptr<const Signable> keypair, std::string node_id, std::string user_id)
    : apiClient_(std::move(api_client)),
      keypair_(std::move(keypair)),
      nodeID_(std::move(node_id)),
      userID_(std::move(user_id)) {}

// Builds a new map on each call, so a caller can add to it, as sign does, without touching the
// client. An empty user id leaves the header out instead of sending it blank.
Headers Client::headers() const {
  Headers hs;
  if (!userID_.empty()) hs["X-User-Id"] = userID_;
  return hs;
}

// Adds the signature to `hs`, which stays unchanged on failure. `body` has to be the same value
// that is sent afterwards, or the signature would cover other content.
Result<void> Client::sign(const boost::json::value& body, Headers& hs) const {
  if (!keypair_) return Error::New("cannot sign json no key pair to sign with");
  auto signature = keypair_->SignJSON(body);
  if (!signature) return signature.error().Rewrap(fmt::format("cannot sign json {}", signature.error().message()));
  hs["x-signature"] = *signature;
  return Ok();
}

Result<std::string> Client::postBinaryEndpoint(std::string_view path) const {
  Headers hs = headers();
  boost::json::value body = boost::json::object();
  if (auto r = sign(body, hs); !r) return r.error();
  auto response = ApiClientRequestBytes(apiClient_, path, "POST", body, hs);
  if (!response) {
    // Passed on bare, because a wrapped error has a cause and would no longer satisfy
    // IsErrorAPINotFound further up.
    if (IsErrorAPINotFound(response.error())) return response.error();
    // The doubled braces print as a literal {}, which is the body sent here; only the error text
    // is filled in.
    return response.error().Rewrap(fmt::format("cannot post request: {{}} - err: {}", response.error().message()));
  }
  return response;
}

std::shared_ptr<RegistryApi> Client::CreateRegistryAPI(const std::string& user_id) const {
  // The new client shares the key pair and keeps the server and node id; just the user id differs.
  // With an empty one its headers() leaves out X-User-Id.
  return std::make_shared<Client>(apiClient_, keypair_, nodeID_, user_id);
}

Result<std::string> Client::SyncRegistryElements() const { return postBinaryEndpoint("/elements/sync"); }

Result<std::vector<model::ElementWithLatestVersion>> Client::GetRegistryElements() const {
  return getEndpoint<std::vector<model::ElementWithLatestVersion>>("/elements");
}

Result<std::vector<model::ElementVersion>> Client::GetRegistryElementVersions(const std::string& element_id) const {
  return getEndpoint<std::vector<model::ElementVersion>>(
      fmt::format("/elements/{}/versions", PathSegment(element_id)));
}

Result<model::ElementVersion> Client::GetRegistryElementVersion(const std::string& element_id,
                                                                const std::string& version) const {
  return getEndpoint<model::ElementVersion>(
      fmt::format("/elements/{}/versions/{}", PathSegment(element_id), PathSegment(version)));
}

Result<std::vector<model::ElementVariant>> Client::GetRegistryElementVariants(const std::string& element_id,
                                                                             const std::string& version) const {
  return getEndpoint<std::vector<model::ElementVariant>>(
      fmt::format("/elements/{}/versions/{}/variants", PathSegment(element_id), PathSegment(version)));
}

Result<void> Client::ImportElement(const std::string& package_path) const {
  auto r = postEndpoint<EmptyRecord>("/admin/elements/import", ImportOf(package_path));
  if (!r) return r.error();
  return Ok();
}

Result<void> Client::RegistryImportElement(const std::string& package_path) const {
  auto r = postEndpoint<EmptyRecord>("/elements/import", ImportOf(package_path));
  if (!r) return r.error();
  return Ok();
}

Result<response::DevElementImport> Client::DevImportElement(const std::string& folder_path) const {
  return postEndpoint<response::DevElementImport>("/admin/elements/dev-import",
                                                  request::DevElementImportRequest{folder_path});
}

Result<response::Preregister> Client::PreregisterNode(const std::string& swarm_id,
                                                      const request::PreRegisterNode& request) const {
  return postEndpoint<response::Preregister>(
      fmt::format("/control/swarms/{}/pre-register-node", PathSegment(swarm_id)), request);
}

Result<std::vector<model::SwarmResponse>> Client::GetSwarms() const {
  return getEndpoint<std::vector<model::SwarmResponse>>("/control/swarms");
}

// Sends the record as given: the client's own node id is not filled in here, in contrast to
// VerifyNode.
Result<model::NodeRegistrationInfo> Client::RegisterNode(const request::RegisterNode& request) const {
  return postEndpoint<model::NodeRegistrationInfo>("/agent/nodes", request);
}

Result<response::VerifyNode> Client::VerifyNode(const request::VerifyNode& request) const {
  // Works on a copy since the parameter is const. A node id set by the caller is overwritten with
  // the client's own.
  request::VerifyNode body = request;
  body.contains_node_id.node_id = nodeID_;
  return postEndpoint<response::VerifyNode>("/agent/nodes/verify", body);
}

Result<response::AgentManager> Client::GetAgentManager() const {
  return postEndpoint<response::AgentManager>("/agent/nodes/manager", request::ContainsNodeID{nodeID_});
}

Result<response::NodeDetails> Client::GetNodeDetails(const std::string& node_id) const {
  return postEndpoint<response::NodeDetails>("/agent/nodes/get-details",
                                             request::NodeDetails{node_id, request::ContainsNodeID{nodeID_}});
}

// Takes just variant_id from the caller's record. Values are matched to fields by position, so
// their order must follow the record's declaration; the same holds in GetElementVariants and
// GetElementArtifact.
Result<model::ElementDetails> Client::GetElementDetails(const request::GetElementDetails& request) const {
  return postEndpoint<model::ElementDetails>("/agent/elements/get-details",
                                             request::GetElementDetails{request.variant_id, nodeID_});
}

Result<std::vector<model::ElementVariant>> Client::GetElementVariants(const request::GetElementVariant& request) const {
  return postEndpoint<std::vector<model::ElementVariant>>(
      "/agent/elements/get-variants", request::GetElementVariant{request.element_id, request.version, nodeID_});
}

Result<model::Artifact> Client::CreateDeploymentArtifact(const request::NewArtifactRequest& request) const {
  request::newArtifactRequest body;
  // The cast selects the base part of `body`, so one assignment copies the caller's fields and
  // leaves node_id to be set next. A field added to the base record is carried along without a
  // change here.
  static_cast<request::NewArtifactRequest&>(body) = request;
  body.node_id = nodeID_;
  return postEndpoint<model::Artifact>(
      fmt::format("/agent/control/deployments/{}/artifact", PathSegment(request.runtime_deployment_id)), body);
}

Result<model::Artifact> Client::GetElementArtifact(const request::GetElementArtifact& request) const {
  return postEndpoint<model::Artifact>("/agent/artifact/get-artifact",
                                       request::GetElementArtifact{request.element_id, request.artifact_id, nodeID_});
}

Result<model::ElementException> Client::CreateElementException(const std::string& deployment_id,
                                                               const std::string& element_key,
                                                               const std::string& stack_trace) const {
  request::newElementExceptionRequest body;
  body.deployment_id = deployment_id;
  body.element_key = element_key;
  body.stacktrace = stack_trace;
  body.node_id = nodeID_;
  return postEndpoint<model::ElementException>(
      fmt::format("/agent/control/deployments/{}/element-exception", PathSegment(deployment_id)), body);
}

Result<void> Client::PublishDeploymentDetails(
    const std::string& deployment_id, const std::map<std::string, response::ElementDeploymentDetails>& details) const {
  auto r = postEndpoint<EmptyRecord>(fmt::format("/control/deployments/{}/details", PathSegment(deployment_id)),
                                     publishDeploymentDetailsRequest{nodeID_, details});
  if (!r) return r.error();
  return Ok();
}

Result<config::VersionInfo> Client::GetVersionInfo() const { return getEndpoint<config::VersionInfo>("/version"); }

// Asks the same path as GetVersionInfo but decodes the answer into a record for the remote
// address, which FormatAddress then turns into the returned text.
Result<std::string> Client::ReflectRemoteAddress() const {
  auto answer = getEndpoint<remoteAddress>("/version");
  if (!answer) return answer.error();
  return broker::discovery::FormatAddress(answer->remote_addr);
}

// Does not return when the server stays silent: the process ends with status 1 after the bounded
// wait.
Client NewClient(const std::string& server_address, const std::string& node_id,
                 std::shared_ptr<const Signable> signer, const std::string& user_id) {
  return Client(MustStartApiClient(server_address), std::move(signer), node_id, user_id);
}

// Same wait as NewClient, but a failure comes back as an error and the process goes on.
Result<Client> NewClientOrError(const std::string& server_address, const std::string& node_id,
                                std::shared_ptr<const Signable> signer, const std::string& user_id) {
  auto api_client = NewApiClient(server_address);
  if (!api_client) return api_client.error();
  return Client(std::move(*api_client), std::move(signer), node_id, user_id);
}

// Sets no limit on tries. A `sleep` that returns false ends the wait, and a Client is returned
// then too, although no answer has come.
Client WaitForNewClient(const std::string& server_address, const std::string& node_id,
                        std::shared_ptr<const Signable> signer, const std::string& user_id,
                        const Backoff::Sleep& sleep) {
  return Client(ApiClient::WaitForNewClient(server_address, sleep), std::move(signer), node_id, user_id);
}

}  // namespace qanto::api
