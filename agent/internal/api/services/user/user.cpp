/*
 * Looks up and creates users over the query layer. Create lets the insert decide and asks for the
 * reason only when nothing was stored, then reads the new user back through Get.
 */
#include "agent/internal/api/services/user/user.h"

#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::user {

const Error& ErrUnknownOrganization() {
  // Built on the first call and shared from then on.
  static const Error err = Error::Sentinel("organization not found", ErrorCode::kNotFound);
  return err;
}

const Error& ErrUserExists() {
  static const Error err = Error::Sentinel("user already exists", ErrorCode::kExists);
  return err;
}

Result<std::optional<User>> Service::Get(const Context& ctx, const std::string& user_id) const {
  auto row = db_->GetUser(ctx, user_id);
  if (!row) {
    // The inner optional carries "no such user", which leaves the error side for real failures.
    if (row.error().Is(db::ErrNoRows())) return std::optional<User>();
    return row.error();
  }
  return std::optional(User{row->ID, {row->Organization.ID, row->Organization.Name}});
}

Result<User> Service::Create(const Context& ctx, const std::string& organization_id,
                             const std::string& user_id) const {
  std::string id = user_id.empty() ? utils::NewUUID() : user_id;
  if (auto created = db_->CreateUser(ctx, {id, organization_id}); !created) {
    if (!created.error().Is(db::ErrNoRows())) return created.error();
    // Nothing stored: the organisation is missing or the ID is taken.
    auto organization = db_->GetOrganization(ctx, organization_id);
    // The organisation exists, so the taken ID must have stopped the insert.
    if (organization) return ErrUserExists();
    if (organization.error().Is(db::ErrNoRows())) return ErrUnknownOrganization();
    return organization.error();
  }
  auto user = Get(ctx, id);
  if (!user) return user.error();
  // The row can be gone again between the insert and this read.
  if (!*user) return db::ErrNoRows();
  return std::move(**user);
}

}  // namespace qanto::api::services::user
