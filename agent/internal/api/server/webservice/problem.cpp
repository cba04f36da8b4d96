/*
 * Turns problems into the HTTP answers a client sees. The constructors derive the title from the
 * status, and neither changes afterwards, so the two agree. ProblemResponse writes the document,
 * leaves out members that would be empty, and names the problem schema twice: by URL in the body
 * and by a host-free path in the Link header.
 */
#include "agent/internal/api/server/webservice/problem.h"

#include <stdexcept>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent/internal/utils/json/text.h"

namespace qanto::api::server::webservice {

Problem::Problem() : status_(500), title_(StatusText(500)) {}

Problem::Problem(const Error& error)
    : status_(500), title_(StatusText(500)), detail_(error.message()), cause_(error) {}

Problem::Problem(int status, std::string detail, std::vector<ErrorDetail> errors)
    : status_(status), title_(StatusText(status)), detail_(std::move(detail)), errors_(std::move(errors)) {}

Problem& Problem::WithCause(Error cause) {
  cause_ = std::move(cause);
  return *this;
}

// boost::system::result finds this by argument-dependent lookup when value() is called on a reply
// that holds a Problem. Being noreturn, it must throw.
void throw_exception_from_error(const Problem& problem, const boost::source_location&) {
  throw std::runtime_error(fmt::format("problem {}: {}", problem.status(), problem.detail()));
}

Problem BadRequest(const Error& error) {
  Problem p(400, error.message(), {ErrorDetail{error.message(), "", std::nullopt}});
  // The cause reaches Response::failure only from status 500 up, so for this 400 it stays readable
  // through cause() alone.
  p.WithCause(error);
  return p;
}

std::string SchemaUrl(const Request& request, std::string_view name) {
  std::string_view host = request.Header("Host");
  if (host.empty()) return fmt::format("/schemas/{}.json", name);
  return fmt::format("http://{}/schemas/{}.json", host, name);
}

std::string SchemaLink(std::string_view name) { return fmt::format("</schemas/{}.json>; rel=\"describedBy\"", name); }

Response ProblemResponse(const Problem& problem, const Request& request) {
  boost::json::object doc;
  doc["$schema"] = SchemaUrl(request, kErrorModel);
  doc["title"] = problem.title();
  doc["status"] = problem.status();
  if (!problem.detail().empty()) doc["detail"] = problem.detail();
  if (!problem.errors().empty()) {
    boost::json::array errors;
    for (const auto& e : problem.errors()) {
      boost::json::object entry;
      entry["message"] = e.message;
      if (!e.location.empty()) entry["location"] = e.location;
      if (e.value) entry["value"] = *e.value;
      errors.push_back(std::move(entry));
    }
    doc["errors"] = std::move(errors);
  }
  Response r = Response::WithBody(problem.status(), "application/problem+json", utils::json::Serialize(doc));
  r.SetHeader("Link", SchemaLink(kErrorModel));
  // The cause's text goes first because WithCause can attach an error whose text differs from the
  // detail shown to the client.
  if (problem.status() >= 500) {
    r.failure = problem.cause() ? problem.cause()->message() : problem.detail();
  }
  return r;
}

}  // namespace qanto::api::server::webservice
