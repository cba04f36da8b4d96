#pragma once

// Deployment maps: where each node of one canvas version runs, on the
// computers (runtime nodes) of a cluster or, for a placeholder, on one of
// its devices. Every canvas has one draft map, edited while the canvas is
// drawn; every run of a map is recorded as a map run (the map and the
// runtime deployment it started, with the run's status).
//
// A map is only ever seen within its own cluster, and every status the
// service answers is that of the map's latest run.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/api/model/flow.h"
#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/api/services/canvas/canvas.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/flow/flow.h"
#include "agent/internal/api/services/status/status.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::services::element {
class Service;
}

namespace qanto::api::services::deploymentmap {

struct PlaceholderMapping {
  std::string DeviceID;
};
QANTO_JSON_RECORD(PlaceholderMapping, (), (DeviceID, "deviceId"))

struct ElementMapping {
  // Runtime node IDs (deprecated in favour of the distribution).
  std::vector<std::string> NodeIDs;
  // Stored and answered, never interpreted.
  std::string Method;
  std::optional<model::Distribution> Distribution;
};
QANTO_JSON_RECORD(ElementMapping, (),
                  (NodeIDs, "nodeIds"),
                  (Method, "method"),
                  (Distribution, "distribution", kOmitEmpty))

// Where one canvas node runs: an element on computers, or a placeholder on
// a device.
struct DeploymentMapping {
  std::string ID;
  std::optional<ElementMapping> Element;
  std::optional<PlaceholderMapping> Placeholder;
};
QANTO_JSON_RECORD(DeploymentMapping, (),
                  (ID, "id"),
                  (Element, "element", kOmitEmpty),
                  (Placeholder, "placeholder", kOmitEmpty))

struct DeploymentMap {
  std::string ID;
  std::string DeployerID;
  std::string OrgID;
  std::string Name;
  std::string Description;
  std::vector<DeploymentMapping> Mappings;
  std::string ProjectID;
  std::string CanvasID;
  std::string CanvasVersionID;
  // The latest run's deployment; null for a map that never ran.
  std::optional<std::string> RuntimeDeploymentID;
  utils::json::Time CreatedAt;
  utils::json::Time UpdatedAt;
  bool IsDraft = false;
  // The latest run's status; empty for a map that never ran.
  std::string Status;
};
QANTO_JSON_RECORD(DeploymentMap, (),
                  (ID, "id"),
                  (DeployerID, "deployerId"),
                  (OrgID, "orgId"),
                  (Name, "name"),
                  (Description, "description"),
                  (Mappings, "mappings"),
                  (ProjectID, "projectId"),
                  (CanvasID, "canvasId"),
                  (CanvasVersionID, "canvasVersionId"),
                  (RuntimeDeploymentID, "runtimeDeploymentId"),
                  (CreatedAt, "createdAt"),
                  (UpdatedAt, "updatedAt"),
                  (IsDraft, "isDraft"),
                  (Status, "status"))

// The draft's new content; the route fills the canvas and the deployer.
// A body may leave out the name and the description (both then empty).
struct UpdateDraftRequest {
  std::string Name;
  std::string Description;
  std::vector<DeploymentMapping> Mappings;
  std::string CanvasID;
  std::string DeployerID;
};
QANTO_JSON_RECORD(UpdateDraftRequest, (),
                  (Name, "name", kOmitEmpty),
                  (Description, "description", kOmitEmpty),
                  (Mappings, "mappings"))

// The maps to redeploy or stop; the route fills the deployer and the
// organisation.
struct RedeployDeploymentMapRequest {
  std::vector<std::string> DeploymentMapIDs;
  std::string DeployerID;
  std::string OrgID;
};
QANTO_JSON_RECORD(RedeployDeploymentMapRequest, (), (DeploymentMapIDs, "deploymentMapIds"))

// A named map made for one chosen canvas version and run at once; the route
// fills the canvas, the deployer and the organisation.
struct NewDeploymentMapRequest {
  std::string Name;
  std::string Description;
  std::vector<DeploymentMapping> Mappings;
  std::string CanvasVersionID;
  std::string ProjectID;
  std::string CanvasID;
  std::string DeployerID;
  std::string OrgID;
};
QANTO_JSON_RECORD(NewDeploymentMapRequest, (),
                  (Name, "name"),
                  (Description, "description"),
                  (Mappings, "mappings"),
                  (CanvasVersionID, "canvasVersionId"),
                  (ProjectID, "projectId"))

// One run started by a create or a redeploy.
struct RunningDeploymentMap {
  std::string DeploymentMapID;
  std::string RuntimeDeploymentID;
  // Element key to what the runtime reported of it.
  std::map<std::string, response::ElementDeploymentDetails> Details;
};
QANTO_JSON_RECORD(RunningDeploymentMap, (),
                  (DeploymentMapID, "deploymentMapId"),
                  (RuntimeDeploymentID, "runtimeDeploymentId"),
                  (Details, "details"))
using RunningDeploymentMaps = std::vector<RunningDeploymentMap>;

// A named map in the cluster's list.
struct Summary {
  std::string ID;
  std::string Name;
  std::string Description;
  // The latest run's; empty for a map that never ran.
  std::string Status;
  // The name of the project that holds the canvas.
  std::string CanvasName;
  std::string CanvasVersionName;
  // Every node of the canvas version, placeholders included.
  std::int64_t ElementCount = 0;
  // The latest run's; empty when none.
  std::string RuntimeDeploymentID;
};
QANTO_JSON_RECORD(Summary, (),
                  (ID, "id"),
                  (Name, "name"),
                  (Description, "description"),
                  (Status, "status"),
                  (CanvasName, "canvasName"),
                  (CanvasVersionName, "canvasVersionName"),
                  (ElementCount, "elementCount"),
                  (RuntimeDeploymentID, "runtimeDeploymentId"))

// A map with its canvas seen through the map's canvas version; the keys are
// the field names.
struct DeploymentDetail {
  deploymentmap::DeploymentMap DeploymentMap;
  canvas::Canvas Canvas;
};
QANTO_JSON_RECORD(DeploymentDetail, (), (DeploymentMap, "DeploymentMap"), (Canvas, "Canvas"))

// The payload of a stop request.
inline constexpr char kStopPayload[] = "{}";

// One row of the latest-run view as the service answers it; "cannot decode
// mappings: %v" when its mappings do not decode.
Result<DeploymentMap> fromDbDeploymentMap(const db::LatestDeploymentMapRun& row);

// The node data of a canvas element node, placed by its mapping on the
// cluster's computers: "cannot get element settings" without an element
// mapping, "mapping names no node" with neither a distribution nor a node
// ID, "cannot find mapped computer" for a placement on no computer.
Result<model::NodeData> mapElementData(const std::optional<ElementMapping>& mapping,
                                       const canvas::CanvasData& data,
                                       const std::vector<db::GetComputersRow>& computers,
                                       const std::string& frame_method);
// The node data of a placeholder: its device's element with the device's
// form, on the runtime node of the device's computer.
Result<model::NodeData> mapPlaceholderData(const std::optional<PlaceholderMapping>& mapping,
                                           const std::vector<db::Device>& devices,
                                           const std::vector<db::GetComputersRow>& computers,
                                           const std::string& frame_method);

class Service : public canvas::DeploymentRunner {
 public:
  // Stores the references, then resets what a previous run of the agent
  // left running (stopAllActiveDeployments); a failed reset is logged.
  static std::shared_ptr<Service> NewService(const Context& ctx, std::shared_ptr<const db::Queries> db,
                                             std::shared_ptr<flow::RuntimeDeploymentCreator> creator,
                                             std::shared_ptr<broker::Messager> mqtt,
                                             std::shared_ptr<status::DeploymentStatuses> tracker,
                                             std::shared_ptr<element::Service> element_service);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Publishes the stop of each map's latest run (QoS 2) and ends its
  // deployment, which wakes a run still waiting for its details; a map that
  // never ran is skipped. The first failure ends the
  // call, keeping what was done before it.
  Result<void> Stop(const Context& ctx, const RedeployDeploymentMapRequest& request, const std::string& cluster_id);
  // Sets name, description and mappings of the deployer's canvas's draft.
  Result<DeploymentMap> UpdateDraft(const Context& ctx, const UpdateDraftRequest& request,
                                    const std::string& cluster_id);
  Result<DeploymentMap> GetDraft(const Context& ctx, const std::string& canvas_id, const std::string& user_id,
                                 const std::string& cluster_id);

  // Any map of the cluster, draft or not, with its canvas version.
  Result<DeploymentDetail> GetDetail(const Context& ctx, const std::string& id, const std::string& cluster_id);
  // The cluster's named maps, newest latest run first, maps that never ran
  // last.
  Result<std::vector<Summary>> GetSummary(const Context& ctx, const std::string& cluster_id);
  // The canvas's named maps in the cluster; none at all (not an empty list)
  // for a canvas without them.
  Result<std::optional<std::vector<DeploymentMap>>> GetAllForCanvas(const Context& ctx,
                                                                    const std::string& canvas_id,
                                                                    const std::string& cluster_id);
  // Renames a named map of the cluster, whoever made it.
  Result<DeploymentMap> UpdateNameDescription(const Context& ctx, const std::string& id, const std::string& name,
                                              const std::string& description, const std::string& user_id,
                                              const std::string& cluster_id);
  // The tracker's status of the map's latest run.
  Result<status::DeploymentStatus> GetDeploymentStatuses(const Context& ctx, const std::string& cluster_id,
                                                         const std::string& id);
  // Flags the listed maps of the cluster deleted, whoever made them; their
  // running deployments go on.
  Result<void> DeleteMany(const Context& ctx, const std::vector<std::string>& ids, const std::string& user_id,
                          const std::string& cluster_id);

  // Stores a named map for the deployer's canvas version and runs it; a
  // failed run leaves the stored map.
  Result<RunningDeploymentMap> Create(const Context& ctx, const NewDeploymentMapRequest& request,
                                      const std::string& cluster_id);
  // Runs the maps again, in order, after every map and its canvas version
  // was found; earlier runs are not stopped, and the first failed run ends
  // the call, leaving the runs already started.
  Result<RunningDeploymentMaps> Redeploy(const Context& ctx, const RedeployDeploymentMapRequest& request,
                                         const std::string& cluster_id);

  // Turns the canvas version and the map's mappings into a flow on the
  // organisation's first swarm, records its runtime deployment and the map
  // run, publishes it and waits (watching its statuses) until the swarm's
  // manager reports the element details, or the deployment stops or fails
  // first ("context canceled"), or `ctx` ends. Once the deployment is
  // recorded nothing is undone.
  Result<response::DeploymentRunResponse> RunDeployment(const Context& ctx, const db::CanvasVersion& version,
                                                        const db::LatestDeploymentMapRun& map,
                                                        const std::string& user_id,
                                                        const std::string& organization_id,
                                                        const std::string& cluster_id) override;

  // The runtime deployments, through the creator.
  Result<db::Deployment> CreateDeployment(const Context& ctx, const std::string& flow_id,
                                          const std::string& swarm_id, const std::string& flow_properties) const {
    return creator_->CreateDeployment(ctx, flow_id, swarm_id, flow_properties);
  }
  void PrepareDeploymentDetails(const std::string& deployment_id) {
    creator_->PrepareDeploymentDetails(deployment_id);
  }
  Result<flow::DeploymentDetails> WaitForDeploymentDetails(const Context& ctx, const std::string& deployment_id) {
    return creator_->WaitForDeploymentDetails(ctx, deployment_id);
  }

 private:
  Service(std::shared_ptr<const db::Queries> db, std::shared_ptr<broker::Messager> mqtt,
          std::shared_ptr<flow::RuntimeDeploymentCreator> creator,
          std::shared_ptr<status::DeploymentStatuses> tracker, std::shared_ptr<element::Service> element_service)
      : db_(std::move(db)),
        mqtt_(std::move(mqtt)),
        creator_(std::move(creator)),
        tracker_(std::move(tracker)),
        element_service_(std::move(element_service)) {}

  // At start: maps and runs left "active" or "deploying" become "stopped",
  // and every runtime deployment still running is ended, in one
  // transaction.
  Result<void> stopAllActiveDeployments(const Context& ctx);

  // The name of the first input (`input`) or output slot of the element of
  // the placeholder's device: the handle of an edge end at a placeholder.
  Result<std::string> mapPlaceholderHandle(const Context& ctx, const canvas::CanvasNode& node,
                                           const std::vector<DeploymentMapping>& mappings,
                                           const std::vector<db::Device>& devices, bool input) const;

  const std::shared_ptr<const db::Queries> db_;
  const std::shared_ptr<broker::Messager> mqtt_;
  const std::shared_ptr<flow::RuntimeDeploymentCreator> creator_;
  const std::shared_ptr<status::DeploymentStatuses> tracker_;
  const std::shared_ptr<element::Service> element_service_;
};

}  // namespace qanto::api::services::deploymentmap
