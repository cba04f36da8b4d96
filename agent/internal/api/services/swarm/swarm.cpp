/*
 * Answers questions about swarms and their nodes by handing each call to the queries in db_ and
 * reshaping the rows where callers need another form. The service keeps no state beyond that
 * handle. A new manager goes through CreateNode, CreateSwarm with the node's ID, AssignNode and
 * then CompleteNodeRegistration, which finds the node by its code. Query errors are passed on
 * unchanged, except that NamesPeer and AssignOrphanNode read ErrNoRows as an answer.
 */
#include "agent/internal/api/services/swarm/swarm.h"

#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::swarm {

Result<std::vector<model::SwarmResponse>> Service::GetAll(const Context& ctx,
                                                          const std::string& organization_id) const {
  auto rows = db_->GetSwarmsForOrganization(ctx, organization_id);
  if (!rows) return rows.error();
  std::vector<model::SwarmResponse> out;
  for (const auto& row : *rows) {
    // Only an absent address becomes "Unknown". A stored empty text stays as it is and gives the
    // label "IP: ".
    out.push_back({row.ID, fmt::format("IP: {}", row.SwarmNode.Ip.value_or("Unknown"))});
  }
  return out;
}

Result<db::SwarmInfo> Service::Get(const Context& ctx, const std::string& swarm_id,
                                   const std::string& organization_id) const {
  return db_->GetSwarm(ctx, {swarm_id, organization_id});
}

Result<db::SwarmInfo> Service::CreateSwarm(const Context& ctx, const std::string& organization_id,
                                           const std::string& manager_node_id) const {
  // The manager's ID is an input, so its node has to exist first; AssignNode then makes the node a
  // member.
  return db_->CreateSwarmInfo(ctx, {utils::NewUUID(), organization_id, manager_node_id});
}

Result<db::SwarmNode> Service::CreateNode(const Context& ctx, const std::string& organization_id,
                                          const std::string& registration_code,
                                          const std::optional<std::string>& node_id) const {
  // Only nullopt draws a new ID; an empty string counts as given and is passed on.
  return db_->CreateSwarmNode(ctx, {node_id.value_or(utils::NewUUID()), organization_id, registration_code});
}

Result<NodeInfo> Service::GetNode(const Context& ctx, const std::string& node_id) const {
  auto row = db_->GetSwarmNode(ctx, node_id);
  if (!row) return row.error();
  return NodeInfo{row->ID,
                  row->PublicKey.value_or(""),
                  row->OrganizationID,
                  row->SwarmID.value_or(""),
                  row->IsManager,
                  row->ManagerIp.value_or(""),
                  row->Ip.value_or(""),
                  row->Hostname.value_or("")};
}

Result<bool> Service::NamesPeer(const Context& ctx, const std::string& node_id) const {
  // ErrNoRows merely moves the search on to the approved peers. Any other error is returned, so a
  // failed lookup is not mistaken for "no such peer".
  auto connection = db_->GetConnection(ctx, node_id);
  if (connection) return true;
  if (!connection.error().Is(db::ErrNoRows())) return connection.error();
  auto peer = db_->GetApprovedPeer(ctx, node_id);
  if (peer) return true;
  if (!peer.error().Is(db::ErrNoRows())) return peer.error();
  return false;
}

Result<void> Service::AssignNode(const Context& ctx, const std::string& node_id, const std::string& swarm_id) const {
  // nullopt clears the column, while an empty text would be written as if it were a swarm's ID.
  std::optional<std::string> swarm;
  if (!swarm_id.empty()) swarm = swarm_id;
  return db_->AssignSwarmNode(ctx, {swarm, node_id});
}

Result<bool> Service::AssignOrphanNode(const Context& ctx, const std::string& node_id,
                                       const std::string& swarm_id) const {
  // The query answers a row only when it moved the node, so ErrNoRows means "not moved" and not a
  // failure.
  auto moved = db_->AssignOrphanSwarmNode(ctx, {swarm_id, node_id});
  if (moved) return true;
  if (moved.error().Is(db::ErrNoRows())) return false;
  return moved.error();
}

Result<model::NodeRegistrationInfo> Service::CompleteNodeRegistration(const Context& ctx,
                                                                      const request::RegisterNode& req) const {
  if (auto stored = db_->RegisterSwarmNode(ctx, {req.ip, req.hostname, req.public_key, req.registration_code});
      !stored) {
    return stored.error();
  }
  // The write does not tell whether this caller's key was stored, so the node is read back and
  // compared. With "key-1" stored, a call with "key-2" reads "key-1" and is refused, while a
  // repeat with "key-1" gets the node.
  auto node = db_->GetSwarmNodeWithSwarm(ctx, req.registration_code);
  if (!node) return node.error();
  // Only the key that registered under the code gets its node again.
  if (node->PublicKey != req.public_key) return Error::New("registration code already used");
  return model::NodeRegistrationInfo{node->ID, node->OrganizationID, node->SwarmID.value_or(""), node->IsManager};
}

Result<std::vector<db::SwarmNode>> Service::GetOrphanNodes(const Context& ctx) const {
  return db_->GetOrphanNodes(ctx);
}

Result<std::vector<db::SwarmNode>> Service::GetNodesInSwarm(const Context& ctx, const std::string& swarm_id) const {
  return db_->GetNodesInSwarm(ctx, swarm_id);
}

Result<void> Service::UpdateNodeAddress(const Context& ctx, const std::string& node_id, const std::string& ip,
                                        const std::string& hostname) const {
  // The values are positional and all texts: a swapped order would still compile.
  return db_->UpdateSwarmNodeAddress(ctx, {ip, hostname, node_id});
}

}  // namespace qanto::api::services::swarm
