// Named deployment maps: made for one chosen canvas version and run at
// once, and run again on request.

#include <utility>

#include "agent/internal/api/services/deploymentmap/deployment_map.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::deploymentmap {

namespace {

// Takes the run by value so that its deployment id and details are moved into the answer, while
// the map id is copied, since the callers still own it.
RunningDeploymentMap Running(const std::string& map_id, response::DeploymentRunResponse run) {
  return RunningDeploymentMap{map_id, std::move(run.deployment_id), std::move(run.details)};
}

}  // namespace

Result<RunningDeploymentMap> Service::Create(const Context& ctx, const NewDeploymentMapRequest& request,
                                             const std::string& cluster_id) {
  const std::string id = utils::NewUUID();
  // The canvas row is not used further on. Looking it up for this deployer ends the call before
  // anything is written when the canvas cannot be got.
  auto canvas = db_->GetCanvas(ctx, {request.CanvasID, request.DeployerID});
  if (!canvas) return canvas.error().Wrap("cannot get canvas");
  auto version = db_->GetCanvasVersion(ctx, {request.CanvasID, request.CanvasVersionID, request.DeployerID});
  if (!version) return version.error().Wrap("cannot get canvas version");
  auto mappings = utils::json::Encode(request.Mappings);
  if (!mappings) return mappings.error().Wrap("cannot encode mappings");
  // Stored as "deploying" before the run starts, so a map whose run is cut off by the agent ending
  // is among those that the next start resets to "stopped".
  auto created = db_->CreateDeploymentMap(
      ctx, {id, cluster_id, request.DeployerID, request.OrgID, request.Name, request.Description, *mappings,
            request.ProjectID, request.CanvasID, request.CanvasVersionID, std::nullopt, false, "deploying"});
  if (!created) return created.error().Wrap("cannot create deployment map");
  // Read back because the run takes the latest-run row, which the insert is not used for.
  auto map = db_->GetLatestDeploymentMap(ctx, {id, cluster_id});
  if (!map) return map.error().Wrap("cannot get created deployment map");
  auto run = RunDeployment(ctx, *version, *map, request.DeployerID, request.OrgID, cluster_id);
  if (!run) return run.error().Wrap("cannot create runtime deployment");
  return Running(id, std::move(*run));
}

Result<RunningDeploymentMaps> Service::Redeploy(const Context& ctx, const RedeployDeploymentMapRequest& request,
                                                const std::string& cluster_id) {
  // Lookups and runs are kept in two passes: with maps A and B where B is missing, the call
  // returns in the first pass and A is not started.
  std::vector<std::pair<db::LatestDeploymentMapRun, db::CanvasVersion>> found;
  found.reserve(request.DeploymentMapIDs.size());
  for (const auto& id : request.DeploymentMapIDs) {
    auto map = db_->GetLatestDeploymentMap(ctx, {id, cluster_id});
    if (!map) return map.error().Wrap("cannot get deployment map");
    auto version = db_->GetCanvasVersion(ctx, {map->CanvasID, map->CanvasVersionID, request.DeployerID});
    if (!version) return version.error().Wrap("cannot get canvas version");
    found.emplace_back(std::move(*map), std::move(*version));
  }
  RunningDeploymentMaps running;
  running.reserve(found.size());
  for (const auto& [map, version] : found) {
    auto run = RunDeployment(ctx, version, map, request.DeployerID, request.OrgID, cluster_id);
    // The list built so far is dropped here, so the caller gets the error without the ids of the
    // runs that did start.
    if (!run) return run.error().Wrap("cannot create runtime deployment");
    running.push_back(Running(map.ID, std::move(*run)));
  }
  return running;
}

}  // namespace qanto::api::services::deploymentmap
