#pragma once

// The desktop client's projects. Every read and write is scoped by the
// creator: a user never sees or changes another user's projects. Deletion
// only flags the row.

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/core/context.h"
#include "common/result.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::services::project {

struct Project {
  std::string ID;
  std::string Name;
  std::string CreatorID;
  std::string OrgID;
  utils::json::Time CreatedAt;
  utils::json::Time UpdatedAt;
};
QANTO_JSON_RECORD(Project, (),
                  (ID, "id"),
                  (Name, "name"),
                  (CreatorID, "creatorId"),
                  (OrgID, "orgId"),
                  (CreatedAt, "createdAt"),
                  (UpdatedAt, "updatedAt"))

// The client chooses the ID; creator and organisation come from the
// request's user, never from the body.
struct ProjectRequest {
  std::string ID;
  std::string Name;
  std::string CreatorID;
  std::string OrgID;
};
QANTO_JSON_RECORD(ProjectRequest, (), (ID, "id"), (Name, "name"))

class Service {
 public:
  explicit Service(std::shared_ptr<const db::Queries> db) : db_(std::move(db)) {}

  // The user's projects that are not deleted, in database order.
  Result<std::vector<Project>> Get(const Context& ctx, const std::string& user_id) const;
  // A duplicate ID fails with the database's constraint error.
  Result<Project> Create(const Context& ctx, const ProjectRequest& request) const;
  // Another user's or an unknown project fails with db::ErrNoRows().
  Result<Project> Rename(const Context& ctx, const std::string& user_id, const std::string& project_id,
                         const std::string& name) const;
  // Nothing matched is no error.
  Result<void> Delete(const Context& ctx, const std::string& user_id, const std::string& project_id) const;

 private:
  std::shared_ptr<const db::Queries> db_;
};

}  // namespace qanto::api::services::project
