#pragma once

// The desktop client's canvases: the drawing of a flow (nodes and the edges
// between their slots) in a project. Every canvas has exactly one draft
// version, edited in place, and any number of named versions, snapshots of
// the client's drawing whose content never changes. The first save of a
// canvas also makes its draft deployment map. Running a canvas hands its
// draft version and draft map to the DeploymentRunner.
//
// Everything is scoped by the creator: a user never sees or changes
// another user's canvases. Deletion only flags rows; the lists skip
// deleted canvases and canvases of deleted projects.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/api/model/element.h"
#include "agent/internal/api/model/flow.h"
#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/core/context.h"
#include "common/result.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::services::canvas {

struct CanvasNodePosition {
  double X = 0;
  double Y = 0;
};
QANTO_JSON_RECORD(CanvasNodePosition, (), (X, "x"), (Y, "y"))

struct CanvasNodeData {
  std::string ElementID;
  std::string Version;
};
QANTO_JSON_RECORD(CanvasNodeData, (), (ElementID, "elementId"), (Version, "version"))

struct CanvasPlaceholderData {
  std::string Type;
  std::string Subtype;
};
QANTO_JSON_RECORD(CanvasPlaceholderData, (), (Type, "type"), (Subtype, "subtype"))

struct CanvasData {
  std::string Name;
  std::optional<CanvasNodeData> Element;
  std::optional<CanvasPlaceholderData> Placeholder;
  // The node's form, kept as the client sent it.
  boost::json::value Form;
};
QANTO_JSON_RECORD(CanvasData, (),
                  (Name, "name"),
                  (Element, "element", kOmitEmpty),
                  (Placeholder, "placeholder", kOmitEmpty),
                  (Form, "form"))

struct CanvasNode {
  std::string ID;
  std::string Type;
  CanvasNodePosition Position;
  CanvasData Data;
};
QANTO_JSON_RECORD(CanvasNode, (), (ID, "id"), (Type, "type"), (Position, "position"), (Data, "data"))

// Handles are slot names: of the source's outputs and the target's inputs.
struct CanvasEdge {
  std::string ID;
  std::string Source;
  std::string SourceHandle;
  std::string Target;
  std::string TargetHandle;
  std::string Type;
};
QANTO_JSON_RECORD(CanvasEdge, (),
                  (ID, "id"),
                  (Source, "source"),
                  (SourceHandle, "sourceHandle"),
                  (Target, "target"),
                  (TargetHandle, "targetHandle"),
                  (Type, "type"))

struct CanvasProperties {
  std::vector<CanvasNode> Nodes;
  std::vector<CanvasEdge> Edges;
};
QANTO_JSON_RECORD(CanvasProperties, (), (Nodes, "nodes"), (Edges, "edges"))

// A save or snapshot; the route fills the IDs, never the body.
struct CanvasRequest {
  std::string Name;
  CanvasProperties Properties;
  model::FrameMethodType FrameMethod;
  std::string UserID;
  std::string OrgID;
  std::string CanvasID;
  std::string ProjectID;
};
QANTO_JSON_RECORD(CanvasRequest, (), (Name, "name"), (Properties, "properties"), (FrameMethod, "frameMethod"))

// A canvas seen through one of its versions.
struct Canvas {
  std::string ID;
  std::string ProjectID;
  std::string CreatorID;
  std::string OrgID;
  utils::json::Time CreatedAt;
  utils::json::Time UpdatedAt;
  std::string VersionID;
  std::string Name;
  CanvasProperties Properties;
  model::FrameMethodType FrameMethod;
  std::optional<std::string> DraftDeploymentMapID;
};
QANTO_JSON_RECORD(Canvas, (),
                  (ID, "id"),
                  (ProjectID, "projectId"),
                  (CreatorID, "creatorId"),
                  (OrgID, "orgId"),
                  (CreatedAt, "createdAt"),
                  (UpdatedAt, "updatedAt"),
                  (VersionID, "versionId"),
                  (Name, "name"),
                  (Properties, "properties"),
                  (FrameMethod, "frameMethod"),
                  (DraftDeploymentMapID, "draftDeploymentMapId"))

struct CanvasWithDraftDeploymentUpdatedAt : Canvas {
  utils::json::Time DraftDeploymentMapUpdatedAt;
};
QANTO_JSON_RECORD(CanvasWithDraftDeploymentUpdatedAt, (Canvas),
                  (DraftDeploymentMapUpdatedAt, "draftDeploymentMapUpdatedAt"))

// One runtime deployment of a canvas.
struct CanvasRun {
  std::string RuntimeDeploymentID;
  std::string SwarmID;
  utils::json::Time DeployedAt;
  std::optional<utils::json::Time> EndedAt;
  std::string Status;
  model::Flow FlowProperties;
  std::string Watermark;
};
QANTO_JSON_RECORD(CanvasRun, (),
                  (RuntimeDeploymentID, "runtimeDeploymentId"),
                  (SwarmID, "swarmId"),
                  (DeployedAt, "deployedAt"),
                  (EndedAt, "endedAt"),
                  (Status, "status"),
                  (FlowProperties, "flowProperties"),
                  (Watermark, "watermark"))

// Runs a canvas version through a deployment map (the deployment-map
// service).
class DeploymentRunner {
 public:
  virtual ~DeploymentRunner() = default;
  virtual Result<response::DeploymentRunResponse> RunDeployment(const Context& ctx,
                                                                const db::CanvasVersion& version,
                                                                const db::LatestDeploymentMapRun& map,
                                                                const std::string& user_id,
                                                                const std::string& organization_id,
                                                                const std::string& cluster_id) = 0;
};

// Both decode the version's properties ("cannot decode properties: %v").
Result<Canvas> FromDbCanvas(const db::Canva& canvas, const db::CanvasVersion& version);
Result<CanvasWithDraftDeploymentUpdatedAt> fromDbCanvasWithDraftDeploymentUpdatedAt(const db::Canva& canvas,
                                                                                    const db::CanvasVersion& version,
                                                                                    const db::DeploymentMap& map);

class Service {
 public:
  // `runner` may be null until the deployment-map service exists; running
  // a canvas then fails.
  Service(std::shared_ptr<const db::Queries> db, std::shared_ptr<DeploymentRunner> runner)
      : db_(std::move(db)), runner_(std::move(runner)) {}

  // The project's canvases, each through its draft version.
  Result<std::vector<Canvas>> GetCanvases(const Context& ctx, const std::string& project_id,
                                          const std::string& user_id) const;
  // All the user's canvases, each once, through its draft version and with
  // its draft deployment map's update time.
  Result<std::vector<CanvasWithDraftDeploymentUpdatedAt>> GetAllCanvases(const Context& ctx,
                                                                         const std::string& user_id) const;
  // The named versions, newest first; never the draft.
  Result<std::vector<Canvas>> GetCanvasVersions(const Context& ctx, const std::string& canvas_id,
                                                const std::string& user_id) const;
  // Creates the canvas (when its ID is new) or saves its draft in place;
  // the first save also makes the draft deployment map on `cluster_id`.
  // The project must be the user's and not deleted ("cannot get project").
  // One transaction: a failure leaves the database as it was.
  Result<Canvas> CreateOrUpdateCanvas(const Context& ctx, const std::string& cluster_id,
                                      const CanvasRequest& request) const;
  // A named snapshot of the request's drawing, made the canvas's latest
  // version, in one transaction.
  Result<Canvas> CreateCanvasVersion(const Context& ctx, const CanvasRequest& request) const;
  // Renames a version of that canvas (a version of another canvas is not
  // found: db::ErrNoRows()).
  Result<Canvas> RenameCanvasVersion(const Context& ctx, const std::string& canvas_id,
                                     const std::string& version_id, const std::string& user_id,
                                     const std::string& name) const;
  // Nothing matched is no error.
  Result<void> DeleteCanvasVersion(const Context& ctx, const std::string& version_id,
                                   const std::string& user_id) const;
  // Deletes the canvas with its draft version and draft deployment map, in
  // one transaction; named versions stay.
  Result<void> DeleteCanvas(const Context& ctx, const std::string& canvas_id, const std::string& user_id,
                            const std::string& cluster_id) const;
  // Runs the draft version through the draft deployment map, in the
  // canvas's organisation. A deleted canvas is not found.
  Result<response::DeploymentRunResponse> RunCanvas(const Context& ctx, const std::string& canvas_id,
                                                    const std::string& user_id, const std::string& cluster_id) const;
  // Every run of every map of the canvas, newest first.
  Result<std::vector<CanvasRun>> GetRunHistoryForCanvas(const Context& ctx, const std::string& canvas_id,
                                                        const std::string& user_id) const;
  Result<std::vector<model::ElementException>> GetElementExceptionsForRuntimeDeployment(
      const Context& ctx, const std::string& canvas_id, const std::string& runtime_deployment_id,
      const std::string& user_id) const;

 private:
  std::shared_ptr<const db::Queries> db_;
  std::shared_ptr<DeploymentRunner> runner_;
};

}  // namespace qanto::api::services::canvas
