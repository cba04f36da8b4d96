#pragma once

// Artifacts: stored results of a deployment (a training run, say) that a
// running element reports. An artifact belongs to the user who deployed the
// canvas whose run produced it, and to that map's organisation; its one
// option names the element it is used with. Every answered artifact carries
// its deployment's flow properties as the snapshot.
//
// Elements create and fetch artifacts through the signed node-to-node
// routes (the creator is not consulted on a fetch); the desktop client's
// user lists, renames and deletes only the artifacts it created.

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/api/model/artifact.h"
#include "agent/internal/api/request/request.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::services::artifact {

class Service {
 public:
  explicit Service(std::shared_ptr<const db::Queries> db) : db_(std::move(db)) {}

  // Stores the artifact of a runtime deployment that a deployment map's run
  // started, with its options, in one transaction: nothing is stored on any
  // failure (a second option fails, since an artifact has at most one). The
  // database's errors come back unchanged. Only a node of the run's own
  // organisation `org_id` may: "not part of organization".
  Result<model::Artifact> Create(const Context& ctx, const request::NewArtifactRequest& request,
                                 const std::string& org_id) const;

  // The user's artifacts of a canvas, newest first: "cannot get artifacts:
  // %v". Artifacts without an option are listed nowhere.
  Result<std::vector<model::Artifact>> GetAllForCanvas(const Context& ctx, const std::string& canvas_id,
                                                       const std::string& user_id) const;
  // The user's artifacts whose option names the parent of the element,
  // newest first (none for an element without a parent).
  Result<std::vector<model::Artifact>> GetAllForElement(const Context& ctx, const std::string& element_id,
                                                        const std::string& user_id) const;
  // The artifact whose option names the parent of the element, whoever
  // created it: "cannot get artifact: %v".
  Result<model::Artifact> GetByIDAndElementID(const Context& ctx, const std::string& artifact_id,
                                              const std::string& element_id) const;

  // Removes the user's artifact and its option; another user's or an
  // unknown artifact is left alone without error. "cannot delete artifact:
  // %v".
  Result<void> Delete(const Context& ctx, const std::string& artifact_id, const std::string& user_id) const;
  // Renames the user's artifact and answers it: "cannot rename artifact:
  // %v", or "cannot retrieve artifact: %v" when the user has no such
  // artifact (nothing changed then).
  Result<model::Artifact> Rename(const Context& ctx, const std::string& artifact_id, const std::string& user_id,
                                 const std::string& name) const;

 private:
  std::shared_ptr<const db::Queries> db_;
};

}  // namespace qanto::api::services::artifact
