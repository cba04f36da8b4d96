#pragma once

// What a handler and a middleware get of one request: the request itself and
// a context that ends when the caller goes away or the server stops. The
// identity middleware stores the request's user and calling node here.

#include <any>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/api/server/webservice/http.h"
#include "agent/internal/core/context.h"

namespace qanto::api::server::webservice {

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

  // Headers that the answer of a typed operation will carry.
  Fields& response_headers() { return response_headers_; }

 private:
  Request& request_;
  Context context_;
  Fields response_headers_;
};

}  // namespace qanto::api::server::webservice
