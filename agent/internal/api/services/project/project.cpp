/*
 * Passes project calls on to the database queries and turns the rows that come back into the
 * service's Project values. Get, Create and Rename share FromDb for that, while Delete returns the
 * query's result as it is. A failed query's error is returned unchanged, so callers can still
 * compare it with db::ErrNoRows().
 */
#include "agent/internal/api/services/project/project.h"

namespace qanto::api::services::project {
namespace {

Project FromDb(const db::Project& row) {
  return Project{row.ID, row.Name, row.CreatorID, row.OrgID, utils::json::Time::FromTimePoint(row.CreatedAt),
                 utils::json::Time::FromTimePoint(row.UpdatedAt)};
}

}  // namespace

Result<std::vector<Project>> Service::Get(const Context& ctx, const std::string& user_id) const {
  auto rows = db_->GetProjects(ctx, user_id);
  if (!rows) return rows.error();
  std::vector<Project> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(FromDb(row));
  return out;
}

Result<Project> Service::Create(const Context& ctx, const ProjectRequest& request) const {
  auto row = db_->CreateProject(ctx, {request.ID, request.Name, request.CreatorID, request.OrgID});
  if (!row) return row.error();
  return FromDb(*row);
}

Result<Project> Service::Rename(const Context& ctx, const std::string& user_id, const std::string& project_id,
                                const std::string& name) const {
  // The query takes the new name first, unlike this method's parameters. All three are strings, so
  // a swapped order would still compile.
  auto row = db_->RenameProject(ctx, {name, user_id, project_id});
  if (!row) return row.error();
  return FromDb(*row);
}

Result<void> Service::Delete(const Context& ctx, const std::string& user_id, const std::string& project_id) const {
  return db_->DeleteProject(ctx, {user_id, project_id});
}

}  // namespace qanto::api::services::project
