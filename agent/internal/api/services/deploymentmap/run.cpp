// Running a deployment map: a canvas version becomes a flow whose nodes are
// placed on the cluster's computers, recorded as a runtime deployment and a
// map run, and published to the organisation's swarm.

#include <fmt/format.h>

#include "agent/internal/api/services/deploymentmap/deployment_map.h"
#include "agent/internal/api/services/device/device.h"
#include "agent/internal/api/services/element/cache.h"
#include "agent/internal/api/services/flow/deploy.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::deploymentmap {

using utils::json::Time;

namespace {

// Scans rows in order and returns the address of the first one whose key equals id, or nullptr
// when none does. The pointer refers into the caller's container, so it holds only while that
// container lives and is not resized. Empty rows are fine: front() in the return type sits inside
// decltype and is never evaluated. The lambdas passed as key spell out a const reference return
// type, because a plain lambda would copy the string for every row compared.
template <typename Rows, typename Key>
auto FindByID(const Rows& rows, const Key& key, const std::string& id) -> decltype(&rows.front()) {
  for (const auto& row : rows) {
    if (key(row) == id) return &row;
  }
  return nullptr;
}

// The result points into mappings; if two entries carry the same ID, the first one wins.
const DeploymentMapping* MappingFor(const std::vector<DeploymentMapping>& mappings, const std::string& node_id) {
  return FindByID(mappings, [](const DeploymentMapping& m) -> const std::string& { return m.ID; }, node_id);
}

const db::Device* DeviceFor(const std::vector<db::Device>& devices, const std::string& id) {
  return FindByID(devices, [](const db::Device& d) -> const std::string& { return d.ID; }, id);
}

}  // namespace

// Turns an element node and its mapping into flow node data. An explicit Distribution takes
// precedence; otherwise the first of NodeIDs becomes a single-node distribution, so NodeIDs {"a",
// "b"} without a Distribution places the element on "a" alone. A mapping with neither is an error.
Result<model::NodeData> mapElementData(const std::optional<ElementMapping>& mapping, const canvas::CanvasData& data,
                                       const std::vector<db::GetComputersRow>& computers,
                                       const std::string& frame_method) {
  if (!mapping) return Error::New("cannot get element settings");
  model::Distribution distribution;
  if (mapping->Distribution) {
    distribution = *mapping->Distribution;
  } else if (!mapping->NodeIDs.empty()) {
    distribution = model::NewSingleNodeDistribution(mapping->NodeIDs.front());
  } else {
    return Error::New("mapping names no node");
  }
  // Each placement has to name the RuntimeNodeID of one of the given computers, not its database
  // ID. A distribution without placements skips the loop and passes. The loop reads a copy, so
  // distribution is still whole when it is moved into the result below.
  for (const auto& placement : distribution.placements.value_or(std::vector<model::Placement>{})) {
    auto computer = FindByID(
        computers, [](const db::GetComputersRow& c) -> const std::string& { return c.Computer.RuntimeNodeID; },
        placement.node_id);
    if (computer == nullptr) return Error::New("cannot find mapped computer");
  }
  const canvas::CanvasNodeData element = data.Element.value_or(canvas::CanvasNodeData{});
  return model::NodeData{element.ElementID, element.Version, model::NodeForm(data.Form), frame_method,
                         std::move(distribution)};
}

// Resolves a placeholder through three lookups: the mapping names a device, the device's stored
// settings name a computer, and that computer gives the runtime node. Element, version and form
// come from the device, not from the canvas node. A failed lookup ends the chain with its own
// error.
Result<model::NodeData> mapPlaceholderData(const std::optional<PlaceholderMapping>& mapping,
                                           const std::vector<db::Device>& devices,
                                           const std::vector<db::GetComputersRow>& computers,
                                           const std::string& frame_method) {
  if (!mapping) return Error::New("deployment mapping has no placeholder settings");
  const db::Device* device = DeviceFor(devices, mapping->DeviceID);
  if (device == nullptr) return Error::New("cannot find device");
  auto settings = utils::json::Decode<device::DeviceSettings>(device->Settings);
  if (!settings) return settings.error().Wrap("cannot decode device settings");
  // Device settings hold the computer's database ID, while a distribution needs its RuntimeNodeID.
  // The row found here translates one into the other, so the two IDs must not be swapped.
  auto computer = FindByID(
      computers, [](const db::GetComputersRow& c) -> const std::string& { return c.Computer.ID; },
      settings->ComputerID);
  if (computer == nullptr) return Error::New("computer doesnt exist");
  return model::NodeData{device->ElementID, device->ElementVersion, model::NodeForm(std::move(settings->Form)),
                         frame_method, model::NewSingleNodeDistribution(computer->Computer.RuntimeNodeID)};
}

// Gives the slot name an edge should use at a placeholder node, by following node to mapping to
// device to element version and taking the first slot. input selects the inputs, for the target
// end of an edge; false selects the outputs, for the source end. Each call reads the element
// version through db_, so an edge between two placeholders costs two reads.
Result<std::string> Service::mapPlaceholderHandle(const Context& ctx, const canvas::CanvasNode& node,
                                                  const std::vector<DeploymentMapping>& mappings,
                                                  const std::vector<db::Device>& devices, bool input) const {
  const DeploymentMapping* mapping = MappingFor(mappings, node.ID);
  if (mapping == nullptr) return Error::New("cannot find deployment mapping");
  // A mapping without placeholder settings leaves device null and so ends in the same error as a
  // device ID that is not in the list.
  const db::Device* device =
      mapping->Placeholder ? DeviceFor(devices, mapping->Placeholder->DeviceID) : nullptr;
  if (device == nullptr) return Error::New("cannot find device");
  auto row = db_->GetElementVersion(ctx, {device->ElementID, device->ElementVersion});
  if (!row) return row.error().Wrap("cannot get element version details for");
  auto version = element::ElementVersionFromDB(0, *row);
  if (!version) return version.error().Wrap("cannot decode element version");
  const auto& slots = input ? version->inputs : version->outputs;
  // Slots that are absent and slots that are present but empty are both refused, since front()
  // below needs at least one.
  if (!slots || slots->empty()) {
    return Error::New(input ? "cannot retrieve element inputs as no inputs exist"
                            : "cannot retrieve element outputs as no outputs exist");
  }
  return slots->front().name;
}

// Works in two phases. First everything is read, checked and mapped, so a bad mapping, a missing
// computer or an unresolved edge returns before any deployment is created. Then the deployment is
// created, linked to the map, recorded as a run and published, in that order, because each later
// step needs the deployment's ID. An error in the second phase returns at once, and this function
// does not undo the steps before it. The unnamed string parameter is not used.
Result<response::DeploymentRunResponse> Service::RunDeployment(const Context& ctx, const db::CanvasVersion& version,
                                                               const db::LatestDeploymentMapRun& map,
                                                               const std::string&, const std::string& organization_id,
                                                               const std::string& cluster_id) {
  auto properties = utils::json::Decode<canvas::CanvasProperties>(version.Properties);
  if (!properties) return properties.error().Wrap("cannot decode properties");
  auto mappings = utils::json::Decode<std::vector<DeploymentMapping>>(map.Mappings);
  if (!mappings) return mappings.error().Wrap("cannot decode mappings");
  auto devices = db_->GetDevices(ctx, cluster_id);
  if (!devices) return devices.error().Wrap("cannot get devices");
  auto computers = db_->GetComputers(ctx, cluster_id);
  if (!computers) return computers.error().Wrap("cannot get computers");
  auto swarms = db_->GetSwarmsForOrganization(ctx, organization_id);
  if (!swarms) return swarms.error().Wrap("cannot get swarms");
  // Guards the front() below: the flow goes to the first swarm returned for the organization.
  if (swarms->empty()) return Error::New("organization has no deployment servers");
  if (properties->Nodes.empty()) return Error::New("this canvas has no elements");

  model::RunFlowMessage flow;
  flow.id = utils::NewUUID();
  flow.name = version.Name;
  flow.swarm_id = swarms->front().ID;
  flow.organization_id = organization_id;
  flow.created_at = Time::Now();
  flow.updated_at = Time::Now();

  std::vector<model::FlowNode> nodes;
  for (const auto& node : properties->Nodes) {
    const DeploymentMapping* mapping = MappingFor(*mappings, node.ID);
    if (mapping == nullptr) return Error::New(fmt::format("cannot find deployment mapping for {}", node.ID));
    // Starts as a success holding empty data, so a node that is neither element nor placeholder
    // passes the error check with that default. Such a node still needs a mapping entry.
    Result<model::NodeData> data = model::NodeData{};
    if (node.Data.Element) {
      data = mapElementData(mapping->Element, node.Data, *computers, version.FrameMethod);
    } else if (node.Data.Placeholder) {
      data = mapPlaceholderData(mapping->Placeholder, *devices, *computers, version.FrameMethod);
    }
    if (!data) return data.error().Wrap(fmt::format("cannot map deployment mapping for {}", node.ID));
    // Placeholders also become "element" nodes, as their data now names the device's element. The
    // canvas node ID is kept because the edges refer to nodes by it; the canvas position is not
    // carried over.
    nodes.push_back(model::FlowNode{node.ID, "element", std::move(*data), model::FlowNodePosition{0, 0}});
  }
  // Has to run before nodes is moved into the flow further down.
  auto elements = flow::ElementsOf(ctx, *element_service_, nodes);
  if (!elements) return elements.error();
  flow.elements = std::move(*elements);

  // An end at a placeholder takes the device element's first slot.
  auto node_of = [&](const std::string& id) {
    // The loop does not stop at a match, so of several nodes with the same ID the last is
    // returned; null means that none matched.
    const canvas::CanvasNode* found = nullptr;
    for (const auto& node : properties->Nodes) {
      if (node.ID == id) found = &node;
    }
    return found;
  };
  // Created on the first edge only, so a canvas without edges leaves the flow's edges unset
  // instead of holding an empty list.
  std::optional<std::vector<model::FlowEdge>> edges;
  for (const auto& edge : properties->Edges) {
    const canvas::CanvasNode* source = node_of(edge.Source);
    if (source == nullptr) return Error::New(fmt::format("cannot find node for edge source: {}", edge.Source));
    const canvas::CanvasNode* target = node_of(edge.Target);
    if (target == nullptr) return Error::New(fmt::format("cannot find node for edge target: {}", edge.Target));
    // The canvas handle stands unless this end is a placeholder. For an edge from a placeholder to
    // an element, the source handle becomes the name of the device element's first output, and the
    // target handle stays as drawn.
    std::string source_handle = edge.SourceHandle;
    if (source->Data.Placeholder) {
      auto handle = mapPlaceholderHandle(ctx, *source, *mappings, *devices, false);
      if (!handle) return handle.error().Wrap(fmt::format("cannot map placeholder source for {}", source->ID));
      source_handle = std::move(*handle);
    }
    std::string target_handle = edge.TargetHandle;
    if (target->Data.Placeholder) {
      auto handle = mapPlaceholderHandle(ctx, *target, *mappings, *devices, true);
      if (!handle) return handle.error().Wrap(fmt::format("cannot map placeholder target for {}", target->ID));
      target_handle = std::move(*handle);
    }
    if (!edges) edges.emplace();
    edges->push_back(model::FlowEdge{edge.ID, edge.Source, std::move(source_handle), edge.Target,
                                     std::move(target_handle)});
  }
  flow.nodes = std::move(nodes);
  flow.edges = std::move(edges);

  // The cast picks the JSON of the FlowWithElements base for the stored text. It is made before
  // the deployment exists, so deployment_id is not yet set at this point.
  auto flow_json = static_cast<const model::FlowWithElements&>(flow).JSON();
  if (!flow_json) return flow_json.error();
  auto deployment = creator_->CreateDeployment(ctx, flow.id, flow.swarm_id, *flow_json);
  if (!deployment) return deployment.error();
  // Recorded before the publish, so that every status of the deployment
  // finds its map run.
  if (auto set = db_->SetDeploymentMapDeployment(ctx, {deployment->ID, map.ID}); !set) return set.error();
  if (auto run = db_->CreateDeploymentMapDeployment(ctx, {map.ID, deployment->ID, ""}); !run) return run.error();
  // Must be set before the publish, since the message handed to DeployAndWait is this same flow
  // object.
  flow.deployment_id = deployment->ID;
  auto details = flow::DeployAndWait(ctx, *creator_, *mqtt_, tracker_, flow.swarm_id, flow);
  if (!details) return details.error();
  return response::DeploymentRunResponse{deployment->ID, std::move(*details)};
}

}  // namespace qanto::api::services::deploymentmap
