#pragma once

// The request and answer of one HTTP exchange as handlers see them. The
// listener reads the whole body before a handler runs (within the limits of
// the route), so handlers never touch the connection.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

namespace qanto::api::server::webservice {

using Fields = boost::beast::http::fields;

// How reading the request body ended.
enum class BodyState {
  kComplete,
  // More bytes than the route's limit; the body holds what was read.
  kTooLarge,
  // The client did not send the body within the route's read time.
  kTimedOut,
  // The connection failed or the body was malformed (bad chunk encoding).
  kFailed,
};

struct Request {
  std::string method;
  // The request target as sent ("/a/b?x=1").
  std::string target;
  // The path of the target, still percent-encoded.
  std::string path;
  // The query of the target without "?", still percent-encoded.
  std::string query;
  Fields headers;
  std::string body;
  BodyState body_state = BodyState::kComplete;
  // The body limit that applied when reading it, in bytes.
  std::uint64_t body_limit = 0;
  // The caller as the listener saw it: "192.0.2.1:5000" or "[2001:db8::1]:5000".
  std::string remote_addr;
  // Path variables of the matched route, decoded.
  std::map<std::string, std::string, std::less<>> path_params;

  std::string_view Header(std::string_view name) const;
  // The value of a path variable, empty when the route has none of that name.
  std::string_view PathParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  // Close the connection once this answer is sent.
  bool close = false;
  // For answers that report a failure of the server (5xx): the error text,
  // for the error-reporting middleware. Never sent.
  std::optional<std::string> failure;

  void SetHeader(std::string_view name, std::string_view value);

  // An answer with a body of the given content type.
  static Response WithBody(int status, std::string_view content_type, std::string body);
  static Response Json(int status, std::string body) { return WithBody(status, "application/json", std::move(body)); }
  // A plain-text answer as Go's http.Error writes it: the text and a newline.
  static Response Text(int status, std::string_view text);
  static Response Empty(int status);
};

// The reason phrase of a status ("Not Found").
std::string_view StatusText(int status);

}  // namespace qanto::api::server::webservice
