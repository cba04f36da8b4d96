// The artifact group: the request user's artifacts of a canvas or of an
// element, renamed or deleted. Elements create them during a run through
// the signed node-to-node routes.

#include "agent/internal/api/server/tessaroapi/tessaro_routes.h"

namespace qanto::api::server::tessaroapi {
namespace {

// The names in braces match the fields that the handler reads from its input: {canvasId} here is
// in.canvasId in getArtifacts. Keep the two in step when a parameter is renamed.
const ws::Operation kGetArtifacts{.method = "GET", .path = "/projects/{projectId}/canvases/{canvasId}/artifacts",
                                  .description = "Returns all artifacts for canvas", .operation_id = "getArtifacts"};
const ws::Operation kGetArtifactsForElement{.method = "GET", .path = "/elements/{elementId}/artifacts",
                                            .description = "Returns all related artifacts for an element",
                                            .operation_id = "getArtifactsForElement"};
const ws::Operation kDeleteArtifact{.method = "DELETE", .path = "/artifacts/{artifactId}",
                                    .description = "Deletes artifact", .operation_id = "deleteArtifact"};
const ws::Operation kRenameArtifact{.method = "PATCH", .path = "/artifacts/{artifactId}/rename",
                                    .description = "Renames artifact", .operation_id = "renameArtifact"};

}  // namespace

// The canvas and the user decide; the path's project is not read.
ws::Reply<std::vector<model::Artifact>> tessaroAPI::getArtifacts(ws::RequestContext& ctx,
                                                                 const ProjectCanvasInput& in) {
  // The user is settled before the service is called, and a failure here is returned as it came. A
  // failure of the service itself goes through OrBadRequest instead, so the two kinds of error
  // take different ways out.
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.artifactService->GetAllForCanvas(ctx.context(), *in.canvasId, user->ID));
}

ws::Reply<std::vector<model::Artifact>> tessaroAPI::getArtifactsForElement(ws::RequestContext& ctx,
                                                                           const ElementArtifactsInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  return ws::OrBadRequest(s_.artifactService->GetAllForElement(ctx.context(), *in.elementId, user->ID));
}

ws::Reply<ws::NoContent> tessaroAPI::deleteArtifact(ws::RequestContext& ctx, const ArtifactInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // Delete has no value to pass on, so OrBadRequest does not fit: the error is wrapped by hand,
  // and success falls through to the empty answer below.
  if (auto deleted = s_.artifactService->Delete(ctx.context(), *in.artifactId, user->ID); !deleted) {
    return ws::BadRequest(deleted.error());
  }
  return ws::NoContent{};
}

ws::Reply<model::Artifact> tessaroAPI::renameArtifact(ws::RequestContext& ctx, const RenameArtifactInput& in) {
  auto user = RequestUser(ctx);
  if (!user) return user.error();
  // The new name is the one thing taken from the body; the artifact comes from the path and the
  // owner from the request's user.
  return ws::OrBadRequest(s_.artifactService->Rename(ctx.context(), *in.artifactId, user->ID, in.body->Name));
}

// An operation is reachable once it is registered here. A new route therefore needs three parts
// that agree: the constant above, the method, and a Register call that pairs them.
void artifactRouter(ws::Api& api, const std::shared_ptr<tessaroAPI>& t) {
  ws::Group group(api, "artifacts");
  group.Register(kGetArtifacts, Handle(t, &tessaroAPI::getArtifacts));
  group.Register(kGetArtifactsForElement, Handle(t, &tessaroAPI::getArtifactsForElement));
  group.Register(kDeleteArtifact, Handle(t, &tessaroAPI::deleteArtifact));
  group.Register(kRenameArtifact, Handle(t, &tessaroAPI::renameArtifact));
}

}  // namespace qanto::api::server::tessaroapi
