#pragma once

// Problem documents (application/problem+json): the error answers of typed
// operations, and the error value that their handlers return.
//
//   Reply<Output> handler(RequestContext& ctx, const Input& in) {
//     auto swarms = service.GetSwarms(...);
//     if (!swarms) return BadRequest(swarms.error());  // 400, detail = text
//     if (bad) return Problem(404, "no such swarm");   // any status
//     return Output{...};
//   }
//
// An Error returned as it is becomes a 500 problem whose detail is its text.

#include <optional>
#include <string>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "agent/internal/api/server/webservice/http.h"
#include "common/result.h"

namespace qanto::api::server::webservice {

// One entry of a problem's "errors" list.
struct ErrorDetail {
  std::string message;
  // Where the problem is: "body.name", "query.timeout", "path.swarmId".
  std::string location;
  std::optional<boost::json::value> value;
};

class Problem {
 public:
  // 500 "Internal Server Error" without detail.
  Problem();
  // An unexpected failure: 500 "Internal Server Error" with the error's text.
  Problem(const Error& error);  // NOLINT: implicit on purpose
  Problem(int status, std::string detail, std::vector<ErrorDetail> errors = {});

  int status() const { return status_; }
  const std::string& title() const { return title_; }
  const std::string& detail() const { return detail_; }
  const std::vector<ErrorDetail>& errors() const { return errors_; }
  // The error behind the problem, when it came from one.
  const std::optional<Error>& cause() const { return cause_; }

  Problem& WithCause(Error cause);

 private:
  int status_;
  std::string title_;
  std::string detail_;
  std::vector<ErrorDetail> errors_;
  std::optional<Error> cause_;
};

[[noreturn]] void throw_exception_from_error(const Problem& problem, const boost::source_location& loc);

// What a typed operation's handler returns: its output or a problem.
template <typename T>
using Reply = boost::system::result<T, Problem>;

// The answer to a failed service call: 400 "Bad Request", the error's text
// as detail and as the one entry of "errors".
Problem BadRequest(const Error& error);

// The result of a service call as a reply: its value, or BadRequest of its
// error.
template <typename T>
Reply<T> OrBadRequest(Result<T> result) {
  if (!result) return BadRequest(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The schema name of problem documents.
inline constexpr std::string_view kErrorModel = "ErrorModel";

// The answer for a problem: its JSON document with "$schema", the content
// type application/problem+json and the Link header. A 5xx problem marks the
// answer as a failure for error reporting.
Response ProblemResponse(const Problem& problem, const Request& request);

// "http://host/schemas/Name.json" for the request's host (relative when it
// has none), and the Link header value `</schemas/Name.json>; rel="describedBy"`.
std::string SchemaUrl(const Request& request, std::string_view name);
std::string SchemaLink(std::string_view name);

}  // namespace qanto::api::server::webservice
