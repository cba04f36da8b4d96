#pragma once

// Users and their organisations over the local database.

#include <memory>
#include <optional>
#include <string>

#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/organization/organization.h"
#include "agent/internal/core/context.h"
#include "common/result.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::services::user {

// No JSON names of its own: the keys are the field names.
struct User {
  std::string ID;
  organization::Organization Organization;
  bool operator==(const User&) const = default;
};
QANTO_JSON_RECORD(User, (), (ID, "ID"), (Organization, "Organization"))

// What Create answers when the organisation is not stored.
const Error& ErrUnknownOrganization();
// What Create answers when a user with the ID is stored already.
const Error& ErrUserExists();

class Service {
 public:
  explicit Service(std::shared_ptr<const db::Queries> db) : db_(std::move(db)) {}

  // The user with its organisation; nullopt, not an error, when there is
  // no such user.
  Result<std::optional<User>> Get(const Context& ctx, const std::string& user_id) const;
  // Creates the user (under a new random ID when `user_id` is empty) in
  // the organisation and answers it as stored; nothing is stored for an
  // organisation that is not (ErrUnknownOrganization) or for an ID that is
  // taken (ErrUserExists).
  Result<User> Create(const Context& ctx, const std::string& organization_id, const std::string& user_id) const;

 private:
  std::shared_ptr<const db::Queries> db_;
};

}  // namespace qanto::api::services::user
