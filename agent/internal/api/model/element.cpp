/*
 * Decides who may read or change an element by comparing the caller's identifiers with the
 * element's own.
 */
#include "agent/internal/api/model/element.h"

namespace qanto::api::model {

Result<void> Element::CanAccess(std::string_view organization_id_in) const {
  if (is_public_accessible || organization_id == organization_id_in) return Ok();
  return Error::New("cannot access from this organization");
}

Result<void> Element::CanUpdate(std::string_view user_id_in, std::string_view organization_id_in) const {
  // Checked first, so neither public access nor ownership lets a user of another organisation
  // change the element.
  if (organization_id != organization_id_in) {
    return Error::New("cannot update as user is not part of organization");
  }
  if (!is_org_accessible && user_id != user_id_in) {
    return Error::New("cannot update as user is not owner of element");
  }
  return Ok();
}

}  // namespace qanto::api::model
