/*
 * Joins, lists and leaves control servers by keeping two lists in step: the saved connections and
 * the runtime's live ones, matched by server address. Joining goes from the remote checks to the
 * saved list and then to the runtime, so a refusal by the server leaves both lists alone. Leaving
 * starts from the live list, since the swarm ID is looked up there, and removes the saved entry
 * before the live connection.
 */
#include "agent/internal/agent/service.h"

#include <algorithm>
#include <utility>

#include "agent/internal/api/client.h"
#include "agent/internal/config/system_info.h"
#include "agent/internal/core/log.h"

namespace qanto::agent {
namespace {

// Whether a failed verify is the server's refusal of a node it does not
// know: an answer (not a transport failure) whose error names "cannot find
// node". Only then may the node register; registering after any other
// failure would give the server a second row for a node it already has.
bool refusedAsUnknownNode(const Error& err) {
  // Walks from the outermost error inwards, and the first link starting with "request failed: "
  // decides; deeper links are not read. A link "request failed: ... cannot find node: no rows"
  // gives true, one that says "busy" gives false, and a chain without such a link gives false.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message().starts_with("request failed: ")) {
      return e->message().find("cannot find node") != std::string::npos;
    }
  }
  return false;
}

// Pre-registers the node in the server's first swarm and registers it with
// the code that gives.
Result<void> registerNode(const api::Client& client, const config::NodeInformation& node_info,
                          const std::string& hostname) {
  // The steps depend on each other: the swarm's ID addresses the pre-registration, whose answer
  // holds the code that the registration must present. The key pair is dereferenced unchecked, so
  // the caller has to make sure there is one.
  auto swarms = client.GetSwarms();
  if (!swarms) return swarms.error();
  if (swarms->empty()) return Error::New("no swarms available");
  api::request::PreRegisterNode preregister;
  preregister.node_id = node_info.node_id;
  preregister.hostname = hostname;
  auto code = client.PreregisterNode(swarms->front().id, preregister);
  if (!code) return code.error();
  auto public_key = node_info.keypair->PublicKeyToString();
  if (!public_key) return public_key.error();
  api::request::RegisterNode registration;
  registration.public_key = *public_key;
  registration.hostname = hostname;
  registration.registration_code = code->reg_code;
  if (auto registered = client.RegisterNode(registration); !registered) return registered.error();
  return Ok();
}

}  // namespace

Service::Service(std::shared_ptr<config::AgentInformation> agent_info, config::NodeInformation node_info,
                 std::shared_ptr<ConnectAgent> element_manager,
                 std::shared_ptr<broker::discovery::DiscoveryService> discovery)
    : agentInfo_(std::move(agent_info)),
      nodeInfo_(std::move(node_info)),
      elementManager_(std::move(element_manager)),
      discovery_(std::move(discovery)) {}

Result<std::vector<ManagerService>> Service::DiscoverConnections(std::uint64_t timeout_seconds) const {
  std::chrono::seconds timeout(timeout_seconds);
  if (timeout_seconds == 0 || timeout > kMaxDiscoveryTime) timeout = kMaxDiscoveryTime;
  if (discovery_) return broker::discovery::FindManagers(*discovery_, timeout, nodeInfo_.node_id);
  return broker::discovery::FindManagers(timeout, nodeInfo_.node_id);
}

std::vector<CurrentConnection> Service::GetConnectionState() const {
  const auto live = elementManager_->GetConnectionState();
  // Saved servers are compared with `live`, not with the growing copy. With c and z live and
  // default, b and c saved, the result is c, z, default, b.
  std::vector<CurrentConnection> state = live;
  for (const auto& saved : agentInfo_->Connections()) {
    bool served = std::any_of(live.begin(), live.end(),
                              [&](const CurrentConnection& c) { return c.serverAddress == saved.server_address; });
    if (served) continue;
    CurrentConnection entry;
    entry.serverAddress = saved.server_address;
    entry.brokerAddress = saved.broker_address;
    entry.connectedAt = utils::json::Time::LocalNow();
    state.push_back(std::move(entry));
  }
  return state;
}

Result<void> Service::Connect(const ConnectRequest& request) const {
  // Requests are signed with the node's key, so without one no client can be made.
  if (!nodeInfo_.keypair) return Error::New("cannot connect to request API");
  auto client = api::NewClientOrError(request.ServerAddress, nodeInfo_.node_id,
                                      api::NewKeyPairSigner(*nodeInfo_.keypair), std::string(api::kDefaultUserID));
  if (!client) return Error::New("cannot connect to request API");

  // The address comes from the server's answer, not from a local interface, and is what the verify
  // reports as the node's IP.
  auto address = client->ReflectRemoteAddress();
  if (!address) {
    return address.error().Rewrap(fmt::format("cannot obtain reflection remote address: {}", address.error().message()));
  }
  const std::string hostname = config::GetHostname();
  api::request::VerifyNode verify;
  verify.organization_id = nodeInfo_.organization_id;
  verify.node_ip = *address;
  verify.node_hostname = hostname;
  if (auto verified = client->VerifyNode(verify); !verified) {
    if (!refusedAsUnknownNode(verified.error())) {
      return verified.error().Rewrap(fmt::format("cannot verify node: {}", verified.error().message()));
    }
    if (auto registered = registerNode(*client, nodeInfo_, hostname); !registered) return registered.error();
  }

  // Only the server address decides whether the entry is new. Joining a saved server again with
  // another broker address or friendly name leaves the saved entry as it was.
  auto saved = agentInfo_->Connections();
  bool known = std::any_of(saved.begin(), saved.end(), [&](const config::ConnectionInfo& c) {
    return c.server_address == request.ServerAddress;
  });
  if (!known) {
    if (auto added = agentInfo_->AddConnection(nodeInfo_.organization_id, request.ServerAddress, request.BrokerAddress,
                                               request.FriendlyName);
        !added) {
      return added.error();
    }
  }

  // This comes after the save, so a server that is live but was not saved gets its entry too.
  // Being listed is enough to skip the connect; the entry's `connected` flag is not consulted.
  for (const auto& live : elementManager_->GetConnectionState()) {
    if (live.serverAddress != request.ServerAddress) continue;
    // Formatting the time can fail; the log line then carries an empty string and the join still
    // succeeds.
    auto since = live.connectedAt.Format();
    log::Info("Already connected to server",
              {{"address", request.ServerAddress}, {"connectedAt", since ? *since : std::string()}});
    return Ok();
  }
  log::Info("Connecting to server", {{"address", request.ServerAddress}});
  // The friendly name belongs to the saved entry alone; the runtime is given an empty one.
  return elementManager_->Connect(
      config::ConnectionInfo{nodeInfo_.organization_id, request.ServerAddress, request.BrokerAddress, ""});
}

Result<void> Service::Disconnect(const std::string& swarm_id) const {
  bool found = false;
  // The loop runs over a returned copy, so disconnecting may shrink the runtime's own list
  // meanwhile. When a removal from the saved list fails, that connection stays live and the loop
  // ends, while servers handled before it are already gone from both lists.
  for (const auto& live : elementManager_->GetConnectionState()) {
    if (live.swarmID != swarm_id) continue;
    found = true;
    if (auto removed = agentInfo_->RemoveConnection(live.serverAddress); !removed) return removed.error();
    elementManager_->Disconnect(live.serverAddress);
  }
  if (!found) return Error::New("not able to find swarm to disconnect");
  return Ok();
}

}  // namespace qanto::agent
