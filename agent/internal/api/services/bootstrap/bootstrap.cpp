/*
 * Answers the one bootstrap flow, building and storing it when it is not there yet. The swarm is
 * resolved first and is needed even if the flow is already stored; then comes the look-up by the
 * fixed flow ID, and only a "not found" leads on to building nodes, then edges, then storing them.
 * The fixed ID is what makes repeated calls meet the same flow.
 */
#include "agent/internal/api/services/bootstrap/bootstrap.h"

#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>

#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::bootstrap {
namespace {

// The API element's key setting, to be filled in by its user.
std::string PlaceholderAPIKey() { return std::string("API") + "_KEY"; }

// The node gets a new ID on each call, while element_id and version say which element it runs. The
// form must be valid JSON, as parse throws on malformed text.
model::FlowNode Node(const std::string& element_id, const std::string& version, double x, double y,
                     const std::string& form, const std::string& manager_node_id) {
  // The forms are written as text so that their members keep this order.
  return model::FlowNode{
      utils::NewUUID(), std::nullopt,
      model::NodeData{element_id, version, model::NodeForm(boost::json::parse(form)),
                      std::string(model::FrameMethodTypeLossless), model::NewSingleNodeDistribution(manager_node_id)},
      model::FlowNodePosition{x, y}};
}

// Copies the IDs of both nodes, so the nodes must exist before their edges.
model::FlowEdge Edge(const model::FlowNode& source, const std::string& source_handle, const model::FlowNode& target,
                     const std::string& target_handle) {
  return model::FlowEdge{utils::NewUUID(), source.id, source_handle, target.id, target_handle};
}

}  // namespace

Result<model::Flow> Service::CreateFlowIfNotExists(const Context& ctx, const std::string& user_id,
                                                   const std::string& organization_id) const {
  // Only the ID of the first entry is used; the swarm itself is then read by that ID. An empty
  // list counts as a failure, because there would be no manager node to place the elements on.
  auto all = swarms_->GetAll(ctx, organization_id);
  if (!all || all->empty()) return Error::New("failed to get swarms");
  auto swarm = swarms_->Get(ctx, all->front().id, organization_id);
  if (!swarm) return Error::New("failed to find default swarm");

  auto stored = flows_->Get(ctx, kBootstrapFlowID);
  if (stored) return stored;
  // Absence is recognised by the text of the error, so this must stay equal to the flow service's
  // message. With any other text a missing flow would be reported as a failure and never created.
  if (stored.error().message() != "no flow found") {
    return Error::New("failed to get bootstrap flow: " + stored.error().message());
  }

  const std::string& manager = swarm->ManagerNodeID;
  std::vector<model::FlowNode> nodes{
      Node("68f81646-53de-4952-b171-6ee7cdbd9fb0", "0.0.17", 697.0, 370.0,
           R"({"name":"API","api_key":")" + PlaceholderAPIKey() + R"("})", manager),
      Node("6ba45b39-e227-4dee-9d3e-5711b543cfc9", "0.7.14", 691.5, 717.0,
           R"({"name":"Large Language Model Chat","base_model_arch":"mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",)"
           R"("save_history":true,"banned_threshold":"0.9","max_tokens":512,"rank":"4","safeguard_prompt":false,)"
           R"("ban_topics":""})",
           manager),
      Node("402f6ce8-4b7a-469c-b167-7b596b49910a", "0.0.4", 334.5, 449.0, R"({"name":"Initiator"})", manager),
  };
  // These names are references into the vector in the order of its entries: keep both orders in
  // step and do not grow the vector while they are used.
  const auto& [api, chat, initiator] = std::tie(nodes[0], nodes[1], nodes[2]);
  // The edges form a loop: the initiator feeds the API's "in1", the API's "out1" feeds the chat,
  // and the chat's answer returns to the API's "in2".
  std::vector<model::FlowEdge> edges{
      Edge(initiator, "default", api, "in1"),
      Edge(api, "out1", chat, "default"),
      Edge(chat, "default", api, "in2"),
  };
  auto created = flows_->Create(ctx, user_id, organization_id, swarm->ID, kBootstrapFlowName, nodes,
                                kBootstrapFlowID, edges);
  if (!created) {
    // A call at the same time may have stored it since the look-up.
    if (auto again = flows_->Get(ctx, kBootstrapFlowID)) return again;
    return Error::New("failed to create bootstrap flow");
  }
  return created;
}

}  // namespace qanto::api::services::bootstrap
