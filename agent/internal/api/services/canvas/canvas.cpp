/*
 * Keeps each canvas as one row that points to its draft version and draft deployment map, with the
 * drawing itself stored as JSON text in version rows. Reads fetch the rows for the given user and
 * join canvas and version into one Canvas through FromDbCanvas. Operations that write several rows
 * run inside InTransaction and return at the first error. Saving edits the draft in place, a
 * snapshot adds a version beside it, and running hands the draft on to the runner.
 */
#include "agent/internal/api/services/canvas/canvas.h"

#include "agent/internal/api/services/db/transaction.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::canvas {

using db::InTransaction;
using utils::json::Time;

// Joins two rows: ID, project and draft map come from the canvas, while creator, organisation,
// times, name and drawing come from the version. CreatedAt is therefore when the version was made,
// not the canvas.
Result<Canvas> FromDbCanvas(const db::Canva& canvas, const db::CanvasVersion& version) {
  auto properties = utils::json::Decode<CanvasProperties>(version.Properties);
  if (!properties) return properties.error().Wrap("cannot decode properties");
  // The values are matched to the fields by position, and many are strings, so a changed order
  // could compile and still mix them up.
  return Canvas{canvas.ID,
                canvas.ProjectID,
                version.CreatorID,
                version.OrgID,
                Time::FromTimePoint(version.CreatedAt),
                Time::FromTimePoint(version.UpdatedAt),
                version.ID,
                version.Name,
                std::move(*properties),
                version.FrameMethod,
                canvas.DraftDeploymentMapID};
}

Result<CanvasWithDraftDeploymentUpdatedAt> fromDbCanvasWithDraftDeploymentUpdatedAt(const db::Canva& canvas,
                                                                                    const db::CanvasVersion& version,
                                                                                    const db::DeploymentMap& map) {
  auto base = FromDbCanvas(canvas, version);
  if (!base) return base.error();
  CanvasWithDraftDeploymentUpdatedAt out;
  // Assigns only the Canvas part of the derived struct; the map's time is added on its own below.
  static_cast<Canvas&>(out) = std::move(*base);
  out.DraftDeploymentMapUpdatedAt = Time::FromTimePoint(map.UpdatedAt);
  return out;
}

Result<std::vector<Canvas>> Service::GetCanvases(const Context& ctx, const std::string& project_id,
                                                 const std::string& user_id) const {
  auto rows = db_->GetCanvases(ctx, {user_id, project_id});
  if (!rows) return rows.error().Wrap("cannot get canvases");
  std::vector<Canvas> out;
  for (const auto& row : *rows) {
    auto canvas = FromDbCanvas(row.Canva, row.CanvasVersion);
    // One drawing that cannot be decoded fails the whole list, so a caller never gets a silently
    // shortened one.
    if (!canvas) return canvas.error();
    out.push_back(std::move(*canvas));
  }
  return out;
}

Result<std::vector<CanvasWithDraftDeploymentUpdatedAt>> Service::GetAllCanvases(const Context& ctx,
                                                                                const std::string& user_id) const {
  auto rows = db_->GetAllCanvases(ctx, user_id);
  if (!rows) return rows.error().Wrap("cannot get canvases");
  std::vector<CanvasWithDraftDeploymentUpdatedAt> out;
  // With maps m1 and m2 made for one draft and m1 set as its draft map, two rows arrive and only
  // the m1 row is kept. A canvas with no draft map is left out, since an empty optional equals no
  // ID.
  for (const auto& row : *rows) {
    // The statement joins every map made for the draft version; the
    // canvas is listed once, through its own draft map.
    if (row.Canva.DraftDeploymentMapID != row.DeploymentMap.ID) continue;
    auto canvas = fromDbCanvasWithDraftDeploymentUpdatedAt(row.Canva, row.CanvasVersion, row.DeploymentMap);
    if (!canvas) return canvas.error();
    out.push_back(std::move(*canvas));
  }
  return out;
}

Result<std::vector<Canvas>> Service::GetCanvasVersions(const Context& ctx, const std::string& canvas_id,
                                                       const std::string& user_id) const {
  // Reading the canvas first turns an unknown canvas into an error instead of an empty list, and
  // supplies the canvas half of every item.
  auto canvas = db_->GetCanvas(ctx, {canvas_id, user_id});
  if (!canvas) return canvas.error().Wrap("cannot get canvas");
  auto versions = db_->GetCanvasVersions(ctx, {canvas_id, user_id});
  if (!versions) return versions.error().Wrap("cannot get canvases");
  std::vector<Canvas> out;
  for (const auto& version : *versions) {
    auto item = FromDbCanvas(*canvas, version);
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
  return out;
}

Result<Canvas> Service::CreateOrUpdateCanvas(const Context& ctx, const std::string& cluster_id,
                                             const CanvasRequest& request) const {
  // Everything inside goes through q, the transaction's own queries; a call on db_ here would fall
  // outside it and not be undone with the rest.
  return InTransaction<Canvas>(*db_, "cannot create canvas version", [&](const db::Queries& q) -> Result<Canvas> {
    // Checked before anything is written, so a canvas cannot be put in a project the user does not
    // have.
    if (auto project = q.GetProject(ctx, {request.ProjectID, request.UserID}); !project) {
      return project.error().Wrap("cannot get project");
    }
    // This runs on every save, so the statement has to accept an ID that is already stored. The
    // row is then read back, because only the stored one tells whether a draft version and a draft
    // map exist.
    if (auto created = q.CreateCanvas(
            ctx, {request.CanvasID, request.UserID, request.OrgID, request.ProjectID, std::nullopt, std::nullopt});
        !created) {
      return created.error().Wrap("cannot create canvas");
    }
    auto canvas = q.GetCanvas(ctx, {request.CanvasID, request.UserID});
    if (!canvas) return canvas.error().Wrap("cannot get canvas");
    auto properties = utils::json::Encode(request.Properties);
    if (!properties) return properties.error().Wrap("cannot encode properties");

    db::CanvasVersion draft;
    // A later save overwrites the draft and keeps its version ID. The first save inserts a version
    // flagged as draft (the `true` below) and then points the canvas to it, which is how the next
    // save finds it.
    if (canvas->DraftVersionID) {
      auto updated = q.UpdateDraftCanvas(
          ctx, {request.Name, *properties, request.FrameMethod, *canvas->DraftVersionID, request.UserID});
      if (!updated) return updated.error().Wrap("cannot update canvas content");
      draft = std::move(*updated);
    } else {
      auto created = q.CreateCanvasVersion(ctx, {utils::NewUUID(), canvas->ID, request.Name, *properties,
                                                 request.UserID, request.OrgID, true, request.FrameMethod});
      if (!created) return created.error().Wrap("cannot create canvas content");
      draft = std::move(*created);
      if (auto set = q.SetDraftCanvasVersion(ctx, {draft.ID, canvas->ID, request.UserID}); !set) {
        return set.error().Wrap("cannot create canvas version");
      }
      canvas->DraftVersionID = draft.ID;
    }

    // Decided apart from the draft version, so a canvas that has a draft but no map still gets
    // one. Once a map is set, later saves leave it alone and cluster_id has no effect.
    if (!canvas->DraftDeploymentMapID) {
      // The project is taken from the stored canvas, not from the request, which may name a
      // different one for an existing canvas.
      auto map = q.CreateDeploymentMap(ctx, {utils::NewUUID(), cluster_id, request.UserID, request.OrgID,
                                             request.Name, "", "[]", canvas->ProjectID, canvas->ID, draft.ID,
                                             std::nullopt, true, ""});
      if (!map) return map.error().Wrap("cannot create draft deployment");
      if (auto set = q.SetCanvasDraftDeploymentMap(ctx, {map->ID, canvas->ID, request.UserID}); !set) {
        return set.error().Wrap("cannot create canvas version");
      }
      // The row in memory was read before the map existed. Without this line the first save would
      // answer a canvas with no draft map ID.
      canvas->DraftDeploymentMapID = map->ID;
    }
    return FromDbCanvas(*canvas, draft);
  });
}

// The snapshot holds the drawing sent in the request, not the stored draft, which stays untouched.
// The canvas must already exist, as nothing here creates it.
Result<Canvas> Service::CreateCanvasVersion(const Context& ctx, const CanvasRequest& request) const {
  return InTransaction<Canvas>(*db_, "", [&](const db::Queries& q) -> Result<Canvas> {
    auto canvas = q.GetCanvas(ctx, {request.CanvasID, request.UserID});
    if (!canvas) return canvas.error().Wrap("cannot get canvas");
    auto properties = utils::json::Encode(request.Properties);
    if (!properties) return properties.error().Wrap("cannot encode properties");
    // The `false` marks a named version; CreateOrUpdateCanvas passes `true` there for the draft.
    auto version = q.CreateCanvasVersion(ctx, {utils::NewUUID(), canvas->ID, request.Name, *properties,
                                               request.UserID, request.OrgID, false, request.FrameMethod});
    if (!version) return version.error();
    // Shares the transaction with the insert, so a failure here does not leave a new version that
    // the canvas fails to name as its latest.
    if (auto set = q.SetLatestCanvasVersion(ctx, {version->ID, canvas->ID, request.UserID}); !set) {
      return set.error();
    }
    canvas->LatestVersionID = version->ID;
    return FromDbCanvas(*canvas, *version);
  });
}

Result<Canvas> Service::RenameCanvasVersion(const Context& ctx, const std::string& canvas_id,
                                            const std::string& version_id, const std::string& user_id,
                                            const std::string& name) const {
  auto canvas = db_->GetCanvas(ctx, {canvas_id, user_id});
  if (!canvas) return canvas.error().Wrap("cannot get canvas");
  // The version must be one of this canvas's.
  if (auto version = db_->GetCanvasVersion(ctx, {canvas_id, version_id, user_id}); !version) {
    return version.error();
  }
  // This statement is not given the canvas ID. The look-up above is what keeps a version of
  // another canvas from being renamed and answered as part of this one.
  auto renamed = db_->RenameCanvasVersion(ctx, {name, user_id, version_id});
  if (!renamed) return renamed.error();
  return FromDbCanvas(*canvas, *renamed);
}

Result<void> Service::DeleteCanvasVersion(const Context& ctx, const std::string& version_id,
                                          const std::string& user_id) const {
  // The user comes first here, the reverse of this method's parameters. Both are strings, so the
  // compiler would not notice a swap.
  return db_->DeleteCanvasVersion(ctx, {user_id, version_id});
}

Result<void> Service::DeleteCanvas(const Context& ctx, const std::string& canvas_id, const std::string& user_id,
                                   const std::string& cluster_id) const {
  // Supplies the IDs of the draft version and map to delete. Unlike deleting a version, deleting
  // an unknown canvas is an error.
  auto canvas = db_->GetCanvas(ctx, {canvas_id, user_id});
  if (!canvas) return canvas.error();
  return InTransaction<void>(*db_, "", [&](const db::Queries& q) -> Result<void> {
    if (canvas->DraftVersionID) {
      if (auto deleted = q.DeleteCanvasVersion(ctx, {user_id, *canvas->DraftVersionID}); !deleted) {
        return deleted.error();
      }
    }
    // Either draft ID may be unset, and that step is then skipped. Only the canvas's own draft map
    // goes into the list; other maps made for it are not touched here.
    if (canvas->DraftDeploymentMapID) {
      if (auto deleted = q.DeleteDeploymentMaps(ctx, {{*canvas->DraftDeploymentMapID}, cluster_id}); !deleted) {
        return deleted.error();
      }
    }
    if (auto deleted = q.DeleteCanvas(ctx, {user_id, canvas_id}); !deleted) return deleted.error();
    return Ok();
  });
}

Result<response::DeploymentRunResponse> Service::RunCanvas(const Context& ctx, const std::string& canvas_id,
                                                           const std::string& user_id,
                                                           const std::string& cluster_id) const {
  auto draft = db_->GetCanvasDraft(ctx, {canvas_id, user_id});
  if (!draft) return draft.error();
  // The draft statement reaches deleted canvases too; those do not run.
  if (draft->Canva.Deleted) return db::ErrNoRows();
  // Tested after the look-up, so an unknown or deleted canvas is reported as not found even when
  // no runner is set.
  if (!runner_) return Error::New("no deployment runner");
  // The run is made in the organisation stored with the canvas, while user and cluster come from
  // the caller.
  return runner_->RunDeployment(ctx, draft->CanvasVersion, draft->LatestDeploymentMapRun, user_id,
                                draft->Canva.OrgID, cluster_id);
}

Result<std::vector<CanvasRun>> Service::GetRunHistoryForCanvas(const Context& ctx, const std::string& canvas_id,
                                                               const std::string& user_id) const {
  auto rows = db_->GetRunHistoryForCanvas(ctx, {canvas_id, user_id});
  if (!rows) return rows.error();
  std::vector<CanvasRun> out;
  for (const auto& row : *rows) {
    // The flow is decoded from the text stored with each run, so it shows what ran then, whatever
    // the canvas looks like now. One text that cannot be decoded fails the whole history.
    auto flow = utils::json::Decode<model::Flow>(row.FlowProperties);
    if (!flow) return flow.error();
    // Stays empty for a run with no recorded end.
    std::optional<Time> ended;
    if (row.EndedAt) ended = Time::FromTimePoint(*row.EndedAt);
    out.push_back(CanvasRun{row.ID, row.SwarmID, Time::FromTimePoint(row.DeployedAt), ended, row.Status,
                            std::move(*flow), row.Watermark});
  }
  return out;
}

Result<std::vector<model::ElementException>> Service::GetElementExceptionsForRuntimeDeployment(
    const Context& ctx, const std::string& canvas_id, const std::string& runtime_deployment_id,
    const std::string& user_id) const {
  // The canvas and user are passed along with the deployment, so its ID alone is not enough to ask
  // for exceptions. The order differs from this method's parameters, and all three are strings.
  auto rows = db_->GetElementExceptionsForRuntimeDeployment(ctx, {runtime_deployment_id, user_id, canvas_id});
  if (!rows) return rows.error().Wrap("cannot get element exceptions");
  std::vector<model::ElementException> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    out.push_back({row.RuntimeDeploymentID, row.ElementKey, Time::FromTimePoint(row.CreatedAt), row.Stacktrace});
  }
  return out;
}

}  // namespace qanto::api::services::canvas
