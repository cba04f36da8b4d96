#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/api/model/element.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::model {

// How frames travel to a node.
using FrameMethodType = std::string;
inline constexpr std::string_view FrameMethodTypeLossless = "lossless";
inline constexpr std::string_view FrameMethodTypeLossy = "lossy";

// A node's settings form as the drawing tool holds it: a JSON value kept as
// it came, or nothing at all (a node data read without "form"). A form with
// nothing in it has no JSON form, so writing a record that holds one fails.
class NodeForm {
 public:
  NodeForm() = default;
  explicit NodeForm(boost::json::value value) : value_(std::move(value)) {}

  bool HasValue() const { return value_.has_value(); }
  const std::optional<boost::json::value>& value() const { return value_; }

  // The stored JSON text; an error when the form holds nothing.
  Result<std::string> MarshalJSON() const;
  // The form's member "type" as text: empty when the member is absent or
  // the form is null; an error when the form is not an object or holds
  // nothing.
  Result<std::string> GetElementType() const;

 private:
  std::optional<boost::json::value> value_;
};
Result<void> JsonEncode(const NodeForm& form, boost::json::value& out);
Result<void> JsonDecode(const boost::json::value& in, NodeForm& form);

struct Placement {
  std::string node_id;
};
QANTO_JSON_RECORD(Placement, (), (node_id, "nodeId"))

// On which nodes an element runs.
struct Distribution {
  std::int64_t min_instances = 0;
  std::int64_t max_instances = 0;
  std::string manager_node_id;
  std::optional<std::vector<Placement>> placements;
};
QANTO_JSON_RECORD(Distribution, (),
                  (min_instances, "minInstances"),
                  (max_instances, "maxInstances"),
                  (manager_node_id, "managerNodeId"),
                  (placements, "placements"))

// One instance on the given node, which also manages it.
Distribution NewSingleNodeDistribution(const std::string& node_id);

// What a node runs and where. Reading accepts the older form with a single
// "nodeId" in place of "distribution" (see UnmarshalJSON); writing never
// writes "nodeId".
struct NodeData {
  std::string element_id;
  std::string version;
  NodeForm form;
  FrameMethodType frame_method;
  std::optional<Distribution> distribution;

  // Fills every member from the JSON text: "frameMethod" is lossless only
  // when it is exactly "lossless"; without "distribution" (or with null)
  // one instance is placed on the older "nodeId", with no manager. A reading
  // error sets nothing.
  Result<void> UnmarshalJSON(std::string_view text);
};
QANTO_JSON_RECORD(NodeData, (),
                  (element_id, "elementId"),
                  (version, "version"),
                  (form, "form"),
                  (frame_method, "frameMethod"),
                  (distribution, "distribution", kOmitEmpty))
Result<void> JsonDecode(const boost::json::value& in, NodeData& data);

struct FlowNodePosition {
  double x = 0;
  double y = 0;
};
QANTO_JSON_RECORD(FlowNodePosition, (), (x, "x"), (y, "y"))

// One node of a flow; its ID is the element key of the element it becomes.
struct FlowNode {
  std::string id;
  std::optional<std::string> type;
  NodeData data;
  std::optional<FlowNodePosition> position;
};
QANTO_JSON_RECORD(FlowNode, (),
                  (id, "id"),
                  (type, "type", kOmitEmpty),
                  (data, "data"),
                  (position, "position", kOmitEmpty))

// One link from a node's output slot to another node's input slot; an empty
// handle means "default".
struct FlowEdge {
  std::string id;
  std::string source;
  std::string source_handle;
  std::string target;
  std::string target_handle;
};
QANTO_JSON_RECORD(FlowEdge, (),
                  (id, "id"),
                  (source, "source"),
                  (source_handle, "sourceHandle"),
                  (target, "target"),
                  (target_handle, "targetHandle"))

struct Flow {
  std::string id;
  std::string name;
  std::string swarm_id;
  std::string organization_id;
  std::optional<std::vector<FlowNode>> nodes;
  std::optional<std::vector<FlowEdge>> edges;
  utils::json::Time created_at;
  utils::json::Time updated_at;
};
QANTO_JSON_RECORD(Flow, (),
                  (id, "id"),
                  (name, "name"),
                  (swarm_id, "swarmId"),
                  (organization_id, "organizationId"),
                  (nodes, "nodes"),
                  (edges, "edges"),
                  (created_at, "createdAt"),
                  (updated_at, "updatedAt"))

// A flow with the details of every element version and variant it uses.
struct FlowWithElements : Flow {
  std::optional<std::vector<ElementDetails>> elements;

  // The record's JSON text.
  Result<std::string> JSON() const;
};
QANTO_JSON_RECORD(FlowWithElements, (Flow), (elements, "elements"))

// The payload of "deploy/swarm/%s": one flat object with the flow's keys,
// then "elements", then "deploymentId".
struct RunFlowMessage : FlowWithElements {
  std::string deployment_id;
};
QANTO_JSON_RECORD(RunFlowMessage, (FlowWithElements), (deployment_id, "deploymentId"))

}  // namespace qanto::api::model
