#pragma once

// What a handler and a middleware get of one request: the request itself, a
// context that ends when the caller goes away or the server stops, and the
// request's identity (the user and the calling node), which only the
// identity middleware (auth_middleware.h) sets, before any framework
// operation runs; handlers read it with GetUserFromContext and
// GetNodeIDFromContext (identity.h).

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/api/server/webservice/http.h"
#include "agent/internal/core/context.h"

namespace qanto::api::server::webservice {

struct User;  // identity.h

class RequestContext {
 public:
  RequestContext(Request& request, Context context) : request_(request), context_(std::move(context)) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Ends when the client closes its connection or the server stops.
  const Context& context() const { return context_; }
  const Request& request() const { return request_; }
  Request& request() { return request_; }

  std::string_view Header(std::string_view name) const { return request_.Header(name); }
  const std::string& RemoteAddr() const { return request_.remote_addr; }
  std::string_view PathParam(std::string_view name) const { return request_.PathParam(name); }

  // Stores a value for the rest of the request (later middleware and the
  // handler read it with `Value`).
  void SetValue(std::string key, std::any value) { context_ = WithValue(context_, std::move(key), std::move(value)); }
  template <typename T>
  const T* Value(const std::string& key) const {
    return context_.ValueAs<T>(key);
  }

  // The request's user and the calling node's ID; nullptr while the
  // identity middleware has set none.
  const User* user() const { return user_.get(); }
  const std::string* node_id() const { return node_id_ ? &*node_id_ : nullptr; }
  void SetUser(std::shared_ptr<const User> user) { user_ = std::move(user); }
  void SetNodeID(std::string node_id) { node_id_ = std::move(node_id); }

  // Headers that the answer of a typed operation will carry.
  Fields& response_headers() { return response_headers_; }

 private:
  Request& request_;
  Context context_;
  std::shared_ptr<const User> user_;
  std::optional<std::string> node_id_;
  Fields response_headers_;
};

}  // namespace qanto::api::server::webservice
