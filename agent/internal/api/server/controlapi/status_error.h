#pragma once

// The answers of the family's plain routes (the signed node-to-node routes
// under "/agent"), which sit outside the API framework.
//
// A plain handler either answers or fails. A failure that is a StatusError
// is answered with its code, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the body {"message": <text>} and a
// line feed, written as every JSON of the agent (<, > and & as \u003c,
// \u003e and \u0026); the callers' API client reads that body as JSON. Any
// other error is a 500 with the same headers and "Internal Server Error".
// A successful answer is 200 "application/json": the answer's JSON and a
// line feed.

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "agent/internal/api/server/webservice/http.h"
#include "agent/internal/api/server/webservice/request_context.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::server::controlapi {

// The failure of a plain route with the status to answer it with.
class StatusError {
 public:
  StatusError(int code, qanto::Error err) : Code(code), Err(std::move(err)) {}

  const std::string& Error() const { return Err.message(); }
  int Status() const { return Code; }

  int Code;
  qanto::Error Err;
};

// Every failure of this family's plain routes: 400 with the error.
inline StatusError BadRequest(qanto::Error err) { return StatusError(400, std::move(err)); }

// What a plain handler returns: its answer, or its failure.
using Outcome = std::variant<webservice::Response, StatusError, qanto::Error>;
using PlainHandler = std::function<Outcome(webservice::RequestContext&)>;

// The router's handler around a plain handler.
struct ErrorHandler {
  PlainHandler HandleFunc;

  webservice::Response operator()(webservice::RequestContext& ctx) const;
};

// The JSON answer of a plain route (200).
Outcome JSONAnswer(const Result<std::string>& encoded);
template <typename T>
Outcome JSONAnswer(const T& value) {
  return JSONAnswer(utils::json::Encode(value));
}

}  // namespace qanto::api::server::controlapi
