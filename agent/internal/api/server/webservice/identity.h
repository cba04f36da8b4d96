#pragma once

// Request identity: the user a framework operation acts for, the calling
// node, and the signed identity header ("x-identity") that agents send each
// other. The header is the standard base64 of the compact JSON
// {"userId","orgId","nodeId"}, a ".", and the sending node's signature of
// that same JSON (Ed25519 over the hex SHA-256 of the bytes); neither part
// holds a ".".

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "agent/internal/api/server/webservice/request_context.h"
#include "common/result.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::server::webservice {

// What signs the identity header: the node's key pair.
class Signable {
 public:
  virtual ~Signable() = default;
  virtual Result<std::string> SignJSON(const boost::json::value& value) const = 0;
};

// The identity of a request.
struct User {
  std::string ID;
  std::string OrgID;
  std::string Email;

  // The identity header for this user sent by `node_id`, signed by `signer`.
  Result<std::string> SerializeIdentity(std::string_view node_id, const Signable& signer) const;

  bool operator==(const User&) const = default;
};

// The default local user, seeded by the database with the default
// organisation.
inline constexpr std::string_view kDefaultUserID = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7";
inline constexpr std::string_view kDefaultUserOrgID = "69de8ae0-1088-4934-b9ca-b379543ee287";

// The JSON an identity header carries.
struct signableIdentity {
  std::string UserID;
  std::string OrgID;
  std::string NodeID;
};
QANTO_JSON_RECORD(signableIdentity, (), (UserID, "userId"), (OrgID, "orgId"), (NodeID, "nodeId"))

// An identity header taken apart: the identity, the JSON text it was read
// from (the signed bytes) and the signature part as sent.
struct DecodedIdentity {
  signableIdentity identity;
  std::string json;
  std::string signature;
};

// The text of an identity header.
struct identityString {
  std::string text;

  // "invalid signed data format" unless there are exactly two parts; the
  // base64 and JSON errors unchanged.
  Result<DecodedIdentity> deserialize() const;
};

// The user and calling node that the identity middleware put into the
// context; both fail with "cannot retrieve user from context" when it put
// none there.
Result<User> GetUserFromContext(const RequestContext& ctx);
Result<std::string> GetNodeIDFromContext(const RequestContext& ctx);

// Stores the request's user and calling node (the identity middleware's
// side of the two getters above).
void SetUserInContext(RequestContext& ctx, User user);
void SetNodeIDInContext(RequestContext& ctx, std::string node_id);

}  // namespace qanto::api::server::webservice
