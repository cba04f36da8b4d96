#pragma once

// Swarms and their nodes over the local database.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/api/model/swarm.h"
#include "agent/internal/api/request/request.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::services::swarm {

// A node with its swarm's manager; absent columns are empty texts.
struct NodeInfo {
  std::string ID;
  std::string PublicKey;
  std::string OrganizationID;
  std::string SwarmID;
  bool IsManager = false;
  std::string ManagerIP;
  std::string NodeIP;
  std::string NodeHostname;
};
QANTO_JSON_RECORD(NodeInfo, (),
                  (ID, "id"),
                  (PublicKey, "publicKey"),
                  (OrganizationID, "organizationId"),
                  (SwarmID, "swarmId"),
                  (IsManager, "isManager"),
                  (ManagerIP, "managerIp"),
                  (NodeIP, "nodeIp"),
                  (NodeHostname, "nodeHostname"))

class Service {
 public:
  explicit Service(std::shared_ptr<const db::Queries> db) : db_(std::move(db)) {}

  Result<std::vector<model::SwarmResponse>> GetAll(const Context& ctx, const std::string& organization_id) const;
  Result<db::SwarmInfo> Get(const Context& ctx, const std::string& swarm_id, const std::string& organization_id) const;
  Result<db::SwarmInfo> CreateSwarm(const Context& ctx, const std::string& organization_id,
                                    const std::string& manager_node_id) const;
  // A node row waiting for registration under `registration_code`; a new
  // random ID unless `node_id` is given.
  Result<db::SwarmNode> CreateNode(const Context& ctx, const std::string& organization_id,
                                   const std::string& registration_code,
                                   const std::optional<std::string>& node_id) const;
  Result<NodeInfo> GetNode(const Context& ctx, const std::string& node_id) const;
  // Whether the ID is that of a stored connection or an approved peer,
  // whose key a swarm node of that ID would stand in for.
  Result<bool> NamesPeer(const Context& ctx, const std::string& node_id) const;
  // Puts the node into the swarm, or out of any swarm for an empty ID.
  Result<void> AssignNode(const Context& ctx, const std::string& node_id, const std::string& swarm_id) const;
  // Puts the node into the swarm only while it is in none: whether it moved.
  Result<bool> AssignOrphanNode(const Context& ctx, const std::string& node_id, const std::string& swarm_id) const;
  // Stores address, host name and key on the not yet registered node of the
  // code, then answers that node as stored; "registration code already
  // used" when the node holds another key.
  Result<model::NodeRegistrationInfo> CompleteNodeRegistration(const Context& ctx,
                                                               const request::RegisterNode& req) const;
  Result<std::vector<db::SwarmNode>> GetOrphanNodes(const Context& ctx) const;
  Result<std::vector<db::SwarmNode>> GetNodesInSwarm(const Context& ctx, const std::string& swarm_id) const;
  Result<void> UpdateNodeAddress(const Context& ctx, const std::string& node_id, const std::string& ip,
                                 const std::string& hostname) const;

 private:
  std::shared_ptr<const db::Queries> db_;
};

}  // namespace qanto::api::services::swarm
