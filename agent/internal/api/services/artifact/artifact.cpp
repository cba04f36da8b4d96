/*
 * Builds the answered artifacts from database rows and carries out the changes to them. The
 * reading methods and Rename pass their rows through aggregateArtifactElements, which merges them
 * by artifact ID and hands each group to FromDb; Create calls FromDb directly on the row it has
 * just stored. Create and Delete each change two tables and therefore run in a transaction. Access
 * is decided in different places: Create compares organisations, the lists and Delete hand the
 * user's ID to the database, and Rename also compares the creator itself.
 */
#include "agent/internal/api/services/artifact/artifact.h"

#include <algorithm>
#include <map>

#include "agent/internal/api/services/db/transaction.h"
#include "agent/internal/utils/json/text.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::artifact {
namespace {

using utils::json::Time;

// The raw JSON text of a column; an empty column is null.
Result<boost::json::value> RawJSON(const std::string& text) {
  // Empty text is not valid JSON and would fail to parse, so it is answered as null before the
  // parser sees it.
  if (text.empty()) return boost::json::value();
  return utils::json::Parse(text);
}

// An artifact row as answered: its properties and the deployment's flow
// properties as JSON, its options as given.
Result<model::Artifact> FromDb(const db::Artifact& row, const boost::json::value& snapshot,
                               std::vector<model::ArtifactOption> options) {
  auto properties = RawJSON(row.Properties);
  if (!properties) return properties.error().Wrap("cannot decode properties");
  model::Artifact out;
  out.id = row.ID;
  out.name = row.Name;
  out.canvas_id = row.CanvasID;
  out.runtime_deployment_id = row.RuntimeDeploymentID;
  out.element_key = row.ElementKey;
  out.artifact_type = row.ArtifactType;
  out.properties = std::move(*properties);
  // The snapshot comes in already parsed, which lets Create reject bad flow properties before its
  // transaction starts.
  out.runtime_deployment_snapshot = snapshot;
  out.cid = row.Cid;
  out.metadata_cid = row.MetadataCid;
  out.watermark = row.Watermark;
  out.creator_id = row.CreatorID;
  out.org_id = row.OrgID;
  out.created_at = Time::FromTimePoint(row.CreatedAt);
  out.options = std::move(options);
  return out;
}

// One artifact per ID with the options of all its rows, in the order read,
// then newest first.
Result<std::vector<model::Artifact>> aggregateArtifactElements(const std::vector<db::GetArtifactForElementRow>& rows) {
  struct dbArtifactAggregate {
    // Points into `rows`, so a group must not outlive the caller's vector; none leaves this
    // function.
    const db::GetArtifactForElementRow* first;
    std::vector<model::ArtifactOption> options;
  };
  std::vector<dbArtifactAggregate> groups;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const auto& row : rows) {
    // groups.size() is the position a new group is about to get; for a known ID try_emplace keeps
    // the stored one. Rows of artifacts A, B, A give A position 0 and B position 1, and the third
    // row adds its option to group 0.
    auto [at, fresh] = index.try_emplace(row.Artifact.ID, groups.size());
    if (fresh) groups.push_back({&row, {}});
    groups[at->second].options.push_back({row.ArtifactElement.ElementID});
  }
  std::vector<model::Artifact> out;
  out.reserve(groups.size());
  for (auto& group : groups) {
    auto snapshot = RawJSON(group.first->FlowProperties);
    // One row that cannot be decoded fails the whole list; it is not left out.
    if (!snapshot) return snapshot.error().Wrap("cannot decode flow properties");
    auto artifact = FromDb(group.first->Artifact, *snapshot, std::move(group.options));
    if (!artifact) return artifact.error();
    out.push_back(std::move(*artifact));
  }
  // Stability keeps artifacts with the same creation time in the order the database returned them.
  std::stable_sort(out.begin(), out.end(), [](const model::Artifact& a, const model::Artifact& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

}  // namespace

Result<model::Artifact> Service::Create(const Context& ctx, const request::NewArtifactRequest& request,
                                        const std::string& org_id) const {
  // The same ID goes into the artifact row and its option rows, which ties them together.
  const std::string id = utils::NewUUID();
  auto owner = db_->GetCanvasAndUserAndOrgForDeployment(ctx, request.runtime_deployment_id);
  if (!owner) return owner.error();
  // The organisation comes from the deployment's own record, and the check runs before any other
  // data is read or written.
  if (owner->OrgID != org_id) return Error::New("not part of organization");
  auto deployment = db_->GetDeployment(ctx, request.runtime_deployment_id);
  if (!deployment) return deployment.error();
  // Both texts are checked before anything is written.
  auto snapshot = RawJSON(deployment->FlowProperties);
  if (!snapshot) return snapshot.error().Wrap("cannot decode flow properties");
  auto properties = utils::json::Encode(request.properties);
  if (!properties) return properties.error();

  // The callback has to write through `tx` and not db_, so that the artifact and its options are
  // stored or dropped together.
  return db::InTransaction<model::Artifact>(*db_, "", [&](const db::Queries& tx) -> Result<model::Artifact> {
    // Canvas, creator and organisation come from the deployment's record, not from the request.
    // The values are matched by position, so their order must follow the parameter type.
    auto row = tx.CreateArtifact(ctx, {id, owner->CanvasID, request.runtime_deployment_id, request.name,
                                       request.element_key, request.artifact_type, *properties, request.cid,
                                       request.metadata_cid, request.watermark, owner->DeployerID, owner->OrgID});
    if (!row) return row.error();
    std::vector<model::ArtifactOption> options;
    // A request without options is treated like one with an empty list: the artifact is stored
    // alone.
    for (const auto& option : request.options.value_or(std::vector<model::ArtifactOption>{})) {
      auto stored = tx.CreateArtifactElement(ctx, {id, option.element_id});
      // Returning the error here also undoes the artifact row written above.
      if (!stored) return stored.error();
      options.push_back({stored->ElementID});
    }
    return FromDb(*row, *snapshot, std::move(options));
  });
}

Result<std::vector<model::Artifact>> Service::GetAllForCanvas(const Context& ctx, const std::string& canvas_id,
                                                              const std::string& user_id) const {
  // The user comes first in the query's parameters although it is this method's last argument.
  // Both are strings, so swapping them would still compile.
  auto rows = db_->GetArtifactsForCanvas(ctx, {user_id, canvas_id});
  if (!rows) return rows.error().Wrap("cannot get artifacts");
  auto out = aggregateArtifactElements(*rows);
  if (!out) return out.error().Wrap("cannot get artifacts");
  return out;
}

Result<std::vector<model::Artifact>> Service::GetAllForElement(const Context& ctx, const std::string& element_id,
                                                               const std::string& user_id) const {
  // Only the query differs from the canvas list; grouping, order and error text are the same.
  auto rows = db_->GetArtifactsForElement(ctx, {user_id, element_id});
  if (!rows) return rows.error().Wrap("cannot get artifacts");
  auto out = aggregateArtifactElements(*rows);
  if (!out) return out.error().Wrap("cannot get artifacts");
  return out;
}

Result<model::Artifact> Service::GetByIDAndElementID(const Context& ctx, const std::string& artifact_id,
                                                     const std::string& element_id) const {
  auto row = db_->GetArtifactForElement(ctx, {artifact_id, element_id});
  if (!row) return row.error().Wrap("cannot get artifact");
  // The braces make a vector of one row, so a successful result holds exactly one artifact and
  // front() below is valid.
  auto out = aggregateArtifactElements({*row});
  if (!out) return out.error().Wrap("cannot get artifact");
  return std::move(out->front());
}

Result<void> Service::Delete(const Context& ctx, const std::string& artifact_id, const std::string& user_id) const {
  // The option row is found through its artifact's creator, so it goes
  // first; references are not enforced to take it along.
  auto deleted = db::InTransaction<bool>(*db_, "", [&](const db::Queries& tx) -> Result<bool> {
    if (auto options = tx.DeleteArtifactElement(ctx, {artifact_id, user_id}); !options) return options.error();
    if (auto artifact = tx.DeleteArtifact(ctx, {artifact_id, user_id}); !artifact) return artifact.error();
    // The value carries no information; the caller looks only at whether there was an error.
    return true;
  });
  if (!deleted) return deleted.error().Wrap("cannot delete artifact");
  return Ok();
}

Result<model::Artifact> Service::Rename(const Context& ctx, const std::string& artifact_id, const std::string& user_id,
                                        const std::string& name) const {
  // Success here does not prove that a row was changed, so the read below decides whether the user
  // has such an artifact.
  if (auto renamed = db_->UpdateArtifactName(ctx, {name, artifact_id, user_id}); !renamed) {
    return renamed.error().Wrap("cannot rename artifact");
  }
  auto row = db_->GetArtifact(ctx, artifact_id);
  // GetArtifact looks up by ID alone, so the creator is compared here. Another user's artifact is
  // turned into the missing-row error, which makes it look the same as an unknown ID.
  if (row && row->Artifact.CreatorID != user_id) row = db::ErrNoRows();
  if (!row) return row.error().Wrap("cannot retrieve artifact");
  auto out = aggregateArtifactElements({*row});
  if (!out) return out.error().Wrap("cannot retrieve artifact");
  return std::move(out->front());
}

}  // namespace qanto::api::services::artifact
