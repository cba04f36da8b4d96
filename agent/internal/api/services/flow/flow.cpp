#include "agent/internal/api/services/flow/flow.h"

#include "agent/internal/core/log.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::flow {
namespace json = utils::json;

Result<model::Flow> ToFlow(const db::Flow& row) {
  model::Flow flow;
  auto nodes = json::Decode<std::optional<std::vector<model::FlowNode>>>(row.Nodes);
  if (!nodes) return nodes.error().Wrap("cannot unmarshal nodes");
  auto edges = json::Decode<std::optional<std::vector<model::FlowEdge>>>(row.Edges);
  if (!edges) return edges.error().Wrap("cannot unmarshal edges");
  flow.id = row.ID;
  flow.name = row.Name;
  flow.swarm_id = row.SwarmID.value_or("");
  flow.organization_id = row.OrganizationID;
  flow.nodes = std::move(*nodes);
  flow.edges = std::move(*edges);
  flow.created_at = json::Time::FromTimePoint(row.CreatedAt);
  flow.updated_at = json::Time::FromTimePoint(row.UpdatedAt);
  return flow;
}

Result<model::Flow> Service::Create(const Context& ctx, const std::string& user_id,
                                    const std::string& organization_id, const std::string& swarm_id,
                                    const std::string& name, const std::vector<model::FlowNode>& nodes,
                                    const std::string& forced_id, const std::vector<model::FlowEdge>& edges) const {
  auto nodes_json = json::Encode(nodes);
  if (!nodes_json) return nodes_json.error();
  auto edges_json = json::Encode(edges);
  if (!edges_json) return edges_json.error();
  std::string id = forced_id.empty() ? utils::NewUUID() : forced_id;
  auto row = db_->CreateFlow(ctx, {id, name, user_id, organization_id, swarm_id, *nodes_json, *edges_json});
  if (!row) return row.error();
  return ToFlow(*row);
}

Result<model::Flow> Service::Update(const Context& ctx, const std::string& id, const std::string& organization_id,
                                    const std::string& swarm_id, const std::string& name,
                                    const std::vector<model::FlowNode>& nodes,
                                    const std::vector<model::FlowEdge>& edges) const {
  auto nodes_json = json::Encode(nodes);
  if (!nodes_json) return nodes_json.error();
  auto edges_json = json::Encode(edges);
  if (!edges_json) return edges_json.error();
  auto row = db_->UpdateFlow(ctx, {name, organization_id, swarm_id, *nodes_json, *edges_json, id});
  if (!row) return row.error();
  return ToFlow(*row);
}

Result<model::Flow> Service::Get(const Context& ctx, const std::string& id) const {
  auto row = db_->GetFlowByID(ctx, id);
  if (!row) {
    if (row.error().Is(db::ErrNoRows())) return Error::New("no flow found", ErrorCode::kNotFound);
    return row.error();
  }
  return ToFlow(*row);
}

Result<std::optional<std::vector<model::Flow>>> Service::GetAll(const Context& ctx,
                                                                const std::string& organization_id) const {
  auto rows = db_->GetFlowsForOrganization(ctx, organization_id);
  if (!rows) {
    if (rows.error().Is(db::ErrNoRows())) return std::optional<std::vector<model::Flow>>();
    return rows.error();
  }
  std::optional<std::vector<model::Flow>> flows;
  for (const auto& row : *rows) {
    auto flow = ToFlow(row);
    if (!flow) return flow.error().Wrap("cannot map flow");
    if (!flows) flows.emplace();
    flows->push_back(std::move(*flow));
  }
  return flows;
}

Result<void> Service::Delete(const Context& ctx, const std::string& id) const { return db_->DeleteFlow(ctx, id); }

Result<db::Deployment> Service::CreateDeployment(const Context& ctx, const std::string& flow_id,
                                                 const std::string& swarm_id,
                                                 const std::string& flow_properties) const {
  auto row = db_->CreateDeployment(ctx, {utils::NewUUID(), flow_id, swarm_id, flow_properties, "", "", "", true});
  if (!row) return row.error().Wrap("cannot create deployment");
  return row;
}

Result<std::vector<db::Deployment>> Service::GetDeployments(const Context& ctx, const std::string& swarm_id) const {
  return db_->GetDeployments(ctx, swarm_id);
}

Result<void> Service::EndDeployment(const Context& ctx, const std::string& swarm_id,
                                    const std::string& deployment_id) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(deploymentDetailsMu);
    auto it = deploymentDetails.find(deployment_id);
    if (it != deploymentDetails.end()) {
      channel = it->second;
      deploymentDetails.erase(it);
    }
  }
  if (channel) {
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
    }
    channel->cv.notify_all();
  }
  return db_->EndDeployment(ctx, {swarm_id, deployment_id});
}

void Service::PrepareDeploymentDetails(const std::string& deployment_id) {
  log::Info("Preparing deployment details", {{"deploymentID", deployment_id}});
  std::lock_guard lock(deploymentDetailsMu);
  deploymentDetails[deployment_id] = std::make_shared<Channel>();
}

Result<DeploymentDetails> Service::WaitForDeploymentDetails(const Context& ctx, const std::string& deployment_id) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(deploymentDetailsMu);
    auto it = deploymentDetails.find(deployment_id);
    if (it != deploymentDetails.end()) channel = it->second;
  }
  if (!channel) {
    ctx.Wait();
    return *ctx.Err();
  }
  auto wake = ctx.OnDone([channel] {
    std::lock_guard lock(channel->mutex);
    channel->cv.notify_all();
  });
  std::unique_lock lock(channel->mutex);
  channel->cv.wait(lock, [&] { return channel->value.has_value() || channel->closed || ctx.Done(); });
  ctx.RemoveOnDone(wake);
  if (channel->value) {
    DeploymentDetails details = std::move(*channel->value);
    channel->value.reset();
    return details;
  }
  if (channel->closed) return DeploymentDetails{};
  return *ctx.Err();
}

Result<void> Service::PublishDeploymentDetails(const Context& ctx, const std::string& deployment_id,
                                               const DeploymentDetails& details) {
  auto encoded = json::Encode(details);
  if (!encoded) return encoded.error();
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(deploymentDetailsMu);
    auto it = deploymentDetails.find(deployment_id);
    if (it != deploymentDetails.end()) channel = it->second;
  }
  if (!channel) return Errorf("deployment channel not found for ID: {}", deployment_id);
  bool taken = false;
  {
    std::lock_guard lock(channel->mutex);
    if (!channel->value && !channel->closed) {
      channel->value = details;
      taken = true;
    }
  }
  if (taken) {
    channel->cv.notify_all();
    log::Info("Published deployment details to channel", {{"deploymentID", deployment_id}});
  } else {
    log::Error("Channel full, discarding deployment details", {{"deploymentID", deployment_id}});
  }
  return db_->PublishDeploymentDetails(ctx, {*encoded, deployment_id});
}

}  // namespace qanto::api::services::flow
