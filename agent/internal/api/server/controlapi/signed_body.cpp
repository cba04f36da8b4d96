/*
 * Maps the body state the listener left on a request to a view of the bytes or an error, and
 * checks a signature over those bytes with a key built from its text form. Both functions work on
 * views and copy nothing, so the request must outlive the view that readBody returns.
 */
#include "agent/internal/api/server/controlapi/signed_body.h"

#include "agent/internal/config/key_pair.h"

namespace qanto::api::server::controlapi {
namespace ws = webservice;

Result<std::string_view> readBody(const ws::Request& request) {
  switch (request.body_state) {
    case ws::BodyState::kComplete: return std::string_view(request.body);
    case ws::BodyState::kTooLarge: return Error::New("http: request body too large", ErrorCode::kInvalid);
    case ws::BodyState::kTimedOut: return Error::New("i/o timeout", ErrorCode::kTimeout);
    case ws::BodyState::kFailed: break;
  }
  return Error::New("unexpected EOF", ErrorCode::kInvalid);
}

Result<void> checkSignature(std::string_view body, std::string_view signature, std::string_view public_key) {
  auto key = config::NewKeypairFromPublicKey(public_key);
  if (!key) return key.error().Wrap("cannot create public key");
  auto verified = key->VerifyJSON(body, signature);
  if (!verified) return verified.error().Wrap("cannot verify request");
  // A check that ran and said no is kInvalid; one that could not run keeps its own error, wrapped
  // above.
  if (!*verified) return Error::New("invalid signature", ErrorCode::kInvalid);
  return Ok();
}

}  // namespace qanto::api::server::controlapi
