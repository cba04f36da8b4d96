/*
 * Looks up what handlers ask of a request and builds the answers they return. Header and PathParam
 * return views into the Request's own storage, so a view must not outlive the request or a change
 * to that entry.
 */
#include "agent/internal/api/server/webservice/http.h"

#include <boost/beast/http/status.hpp>

namespace qanto::api::server::webservice {

namespace http = boost::beast::http;

// Beast compares field names without regard to case; a missing field and an empty one look alike.
std::string_view Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return {it->value().data(), it->value().size()};
}

std::string_view Request::PathParam(std::string_view name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) return {};
  return it->second;
}

void Response::SetHeader(std::string_view name, std::string_view value) { headers.set(name, value); }

Response Response::WithBody(int status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set(http::field::content_type, content_type);
  r.body = std::move(body);
  return r;
}

// Text(404, "gone") sends the five bytes "gone\n".
Response Response::Text(int status, std::string_view text) {
  Response r = WithBody(status, "text/plain; charset=utf-8", std::string(text) + "\n");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// The view points at static text, so it never dangles.
std::string_view StatusText(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return {reason.data(), reason.size()};
}

}  // namespace qanto::api::server::webservice
