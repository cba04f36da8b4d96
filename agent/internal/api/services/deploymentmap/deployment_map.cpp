/*
 * Answers requests about deployment maps by reading and writing rows through the shared queries
 * object and turning the latest-run rows into API records. Methods that change a map and answer it
 * read the row again afterwards, so the answer carries the latest run's status and deployment id.
 * Construction goes through a factory that first ends whatever an earlier process left running, so
 * it has to come before new runs are started. Stopping is the one path here that leaves the
 * database: it publishes to the broker first and then ends the deployment through the creator.
 * Errors are mostly wrapped with the step that failed, and the first one ends the call.
 */
#include "agent/internal/api/services/deploymentmap/deployment_map.h"

#include <fmt/format.h>

#include "agent/internal/api/services/db/transaction.h"
#include "agent/internal/core/log.h"

namespace qanto::api::services::deploymentmap {

using utils::json::Time;

// The mappings are stored as JSON text and decoded first, so a row that does not decode gives an
// error and no half-filled map. A map that never ran keeps a null deployment id but gets an empty
// string as its status.
Result<DeploymentMap> fromDbDeploymentMap(const db::LatestDeploymentMapRun& row) {
  auto mappings = utils::json::Decode<std::vector<DeploymentMapping>>(row.Mappings);
  if (!mappings) return mappings.error().Wrap("cannot decode mappings");
  return DeploymentMap{row.ID,
                       row.DeployerID,
                       row.OrgID,
                       row.Name,
                       row.Description,
                       std::move(*mappings),
                       row.ProjectID,
                       row.CanvasID,
                       row.CanvasVersionID,
                       row.LatestRuntimeDeploymentID,
                       Time::FromTimePoint(row.CreatedAt),
                       Time::FromTimePoint(row.UpdatedAt),
                       row.IsDraft,
                       row.LatestStatus.value_or("")};
}

std::shared_ptr<Service> Service::NewService(const Context& ctx, std::shared_ptr<const db::Queries> db,
                                             std::shared_ptr<flow::RuntimeDeploymentCreator> creator,
                                             std::shared_ptr<broker::Messager> mqtt,
                                             std::shared_ptr<status::DeploymentStatuses> tracker,
                                             std::shared_ptr<element::Service> element_service) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. Its
  // parameters come in another order than this function's: the messager stands before the creator.
  std::shared_ptr<Service> s(new Service(std::move(db), std::move(mqtt), std::move(creator), std::move(tracker),
                                         std::move(element_service)));
  // A failed reset does not stop the agent from starting: the service is returned all the same,
  // with the rows as they were before the reset.
  if (auto reset = s->stopAllActiveDeployments(ctx); !reset) {
    log::Error("cannot stop active deployments", {{"error", reset.error()}});
  }
  return s;
}

Result<void> Service::stopAllActiveDeployments(const Context& ctx) {
  // The empty context hands a commit error back unchanged. The statements must go through `q`,
  // which is bound to the transaction; sent through `db_` they would not belong to it and a
  // rollback would not undo them.
  return db::InTransaction<void>(*db_, "", [&](const db::Queries& q) -> Result<void> {
    if (auto r = q.ResetAllDeploymentMapStatuses(ctx); !r) return r.error();
    if (auto r = q.StopAllDeploymentMapDeployments(ctx); !r) return r.error();
    // The last step's result decides between commit and rollback: if ending the deployments fails,
    // the two status resets above are undone as well.
    return q.EndAllDeployments(ctx);
  });
}

Result<void> Service::Stop(const Context& ctx, const RedeployDeploymentMapRequest& request,
                           const std::string& cluster_id) {
  for (const auto& id : request.DeploymentMapIDs) {
    auto map = db_->GetLatestDeploymentMap(ctx, {id, cluster_id});
    if (!map) return map.error().Wrap("cannot get deployment map");
    // Tested before the deployment is looked up, because the id is dereferenced there. Skipping
    // with `continue` lets the maps after this one still be stopped.
    if (!map->LatestRuntimeDeploymentID) {
      log::Info("Skipping deployment as no valid run ID", {{"deploymentMap", id}});
      continue;
    }
    auto run = db_->GetDeployment(ctx, *map->LatestRuntimeDeploymentID);
    if (!run) return run.error().Wrap("cannot get deployment run");
    // The swarm comes from the deployment's own row, not from the request: deployment d2 on swarm
    // S gives "stop/swarm/S/d2".
    std::string topic = fmt::format("stop/swarm/{}/{}", run->SwarmID, run->ID);
    // QoS 2, as the manager subscribes: a lost stop would leave the
    // deployment running while its row says it ended.
    if (auto published = broker::HandleToken(mqtt_->Publish(topic, 2, false, kStopPayload),
                                             fmt::format("publish stop swarm topic {}", topic));
        !published) {
      return published;
    }
    // Ended after the publish succeeded, so a failed publish leaves the deployment marked as
    // running and the stop can be asked for again. The status of the map run is not written here.
    if (auto ended = creator_->EndDeployment(ctx, run->SwarmID, run->ID); !ended) {
      return ended.error().Wrap("cannot end deployment run");
    }
  }
  return Ok();
}

Result<DeploymentMap> Service::UpdateDraft(const Context& ctx, const UpdateDraftRequest& request,
                                           const std::string& cluster_id) {
  // The draft is reached through its canvas: the request names no map, and a canvas that cannot be
  // got for this deployer ends the call before the draft is touched.
  auto canvas = db_->GetCanvas(ctx, {request.CanvasID, request.DeployerID});
  if (!canvas) return canvas.error().Wrap("cannot get canvas");
  if (!canvas->DraftDeploymentMapID) {
    return Error::New("cannot update draft deployment map: canvas has no draft deployment map");
  }
  auto mappings = utils::json::Encode(request.Mappings);
  if (!mappings) return mappings.error().Wrap("cannot encode mappings");
  // Name, description and mappings are written together, so a field left out of the request is
  // stored as empty and does not keep its old value.
  auto updated = db_->UpdateDraftDeploymentMap(
      ctx, {request.Name, request.Description, *mappings, *canvas->DraftDeploymentMapID, request.DeployerID});
  if (!updated) return updated.error().Wrap("cannot update draft deployment map");
  // The updated row gives just the id; status and deployment id of the latest run come from this
  // second read.
  auto row = db_->GetLatestDeploymentMap(ctx, {updated->ID, cluster_id});
  if (!row) return row.error().Wrap("get deployment map");
  return fromDbDeploymentMap(*row);
}

Result<DeploymentMap> Service::GetDraft(const Context& ctx, const std::string& canvas_id,
                                        const std::string& user_id, const std::string& cluster_id) {
  auto canvas = db_->GetCanvas(ctx, {canvas_id, user_id});
  if (!canvas) return canvas.error().Wrap("cannot get canvas");
  // A canvas row may carry no draft id. The check gives that case its own message and guards the
  // dereference below.
  if (!canvas->DraftDeploymentMapID) {
    return Error::New("cannot get draft deployment map: canvas has no draft deployment map");
  }
  auto row = db_->GetLatestDeploymentMap(ctx, {*canvas->DraftDeploymentMapID, cluster_id});
  if (!row) return row.error().Wrap("cannot get draft deployment map");
  return fromDbDeploymentMap(*row);
}

Result<DeploymentDetail> Service::GetDetail(const Context& ctx, const std::string& id, const std::string& cluster_id) {
  auto row = db_->GetDeploymentDetail(ctx, {id, cluster_id});
  if (!row) return row.error().Wrap("cannot get deployment detail");
  // One query row holds the map, the canvas and the canvas version. Each half is converted on its
  // own, and a failure in either gives no detail at all.
  auto map = fromDbDeploymentMap(row->LatestDeploymentMapRun);
  if (!map) return map.error().Wrap("cannot get deployment map");
  auto canvas = canvas::FromDbCanvas(row->Canva, row->CanvasVersion);
  if (!canvas) return canvas.error().Wrap("cannot get canvas");
  return DeploymentDetail{std::move(*map), std::move(*canvas)};
}

Result<std::vector<Summary>> Service::GetSummary(const Context& ctx, const std::string& cluster_id) {
  auto rows = db_->GetDeploymentSummaries(ctx, cluster_id);
  if (!rows) return rows.error().Wrap("cannot get deployment summary");
  std::vector<Summary> summaries;
  summaries.reserve(rows->size());
  // Bound by non-const reference because the strings are moved out of the rows, which are not read
  // again.
  for (auto& row : *rows) {
    // The properties are decoded just to count the nodes: an element and a placeholder give 2. One
    // row that does not decode fails the whole list.
    auto properties = utils::json::Decode<canvas::CanvasProperties>(row.CanvasProperties);
    if (!properties) return properties.error().Wrap("cannot decode properties");
    summaries.push_back(Summary{std::move(row.ID), std::move(row.Name), std::move(row.Description),
                                row.LatestStatus.value_or(""), std::move(row.CanvasName),
                                std::move(row.CanvasVersionName), static_cast<std::int64_t>(properties->Nodes.size()),
                                row.RuntimeDeploymentID.value_or("")});
  }
  return summaries;
}

Result<std::optional<std::vector<DeploymentMap>>> Service::GetAllForCanvas(const Context& ctx,
                                                                           const std::string& canvas_id,
                                                                           const std::string& cluster_id) {
  auto rows = db_->GetLatestDeploymentMapsForCanvas(ctx, {canvas_id, cluster_id});
  if (!rows) return rows.error().Wrap("cannot get deployment maps");
  // No rows gives an empty optional, so a list that is present has at least one map in it.
  if (rows->empty()) return std::optional<std::vector<DeploymentMap>>{};
  std::vector<DeploymentMap> maps;
  maps.reserve(rows->size());
  for (const auto& row : *rows) {
    auto map = fromDbDeploymentMap(row);
    // Passed on without a wrap, since the conversion already names the mappings as what failed.
    if (!map) return map.error();
    maps.push_back(std::move(*map));
  }
  return std::optional<std::vector<DeploymentMap>>{std::move(maps)};
}

Result<DeploymentMap> Service::UpdateNameDescription(const Context& ctx, const std::string& id,
                                                     const std::string& name, const std::string& description,
                                                     const std::string& /*user_id*/, const std::string& cluster_id) {
  // The user id is ignored: the row is chosen by map id and cluster. When the update matches no
  // map it can rename, the call ends here and the read below is not reached.
  auto updated = db_->UpdateDeploymentMapNameDescription(ctx, {name, description, id, cluster_id});
  if (!updated) return updated.error().Wrap("cannot update deployment map");
  auto row = db_->GetLatestDeploymentMap(ctx, {id, cluster_id});
  if (!row) return row.error().Wrap("cannot get deployment map");
  return fromDbDeploymentMap(*row);
}

Result<status::DeploymentStatus> Service::GetDeploymentStatuses(const Context& ctx, const std::string& cluster_id,
                                                                const std::string& id) {
  auto map = db_->GetLatestDeploymentMap(ctx, {id, cluster_id});
  if (!map) return map.error().Wrap("cannot get deployment map");
  // A map that never ran has no deployment id, so the tracker is asked about the empty string and
  // its answer, or its error, is passed on.
  auto status = tracker_->GetDeploymentStatus(map->LatestRuntimeDeploymentID.value_or(""));
  if (!status) return status.error().Wrap("cannot get deployment status");
  return status;
}

Result<void> Service::DeleteMany(const Context& ctx, const std::vector<std::string>& ids,
                                 const std::string& /*user_id*/, const std::string& cluster_id) {
  // Both values go to one query, so ids from another cluster are left alone without an error. A
  // database error is returned unwrapped.
  return db_->DeleteDeploymentMaps(ctx, {ids, cluster_id});
}

}  // namespace qanto::api::services::deploymentmap
