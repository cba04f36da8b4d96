#pragma once

// The HTTP router: routes with path variables in braces ("/a/{id}"), exact
// or by path prefix, and router middleware that wraps every matched request.
//
// Matching: among routes whose pattern fits the path, static segments win
// over variables at the first depth where they differ; prefix routes come
// after them, in the order they were registered, for paths that no exact
// route fits under any method. A path that some route fits under another
// method answers 405, any other 404. Both answers pass no middleware.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/api/server/webservice/http.h"
#include "agent/internal/api/server/webservice/request_context.h"

namespace qanto::api::server::webservice {

using Handler = std::function<Response(RequestContext&)>;

// The method of a route that serves every method.
inline constexpr std::string_view kAnyMethod = "*";
// Runs around a handler; calls `next` to go on, or answers on its own.
using Middleware = std::function<Response(RequestContext&, const Handler& next)>;

// How the listener reads the body of a route's requests. Unset members fall
// back to the server's limits.
struct BodyPolicy {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::chrono::milliseconds> read_timeout;
};

// Where a route's handler runs: on the worker pool, where it may block, or
// on the connection's own I/O thread, which spares the hand-off to a worker
// and back; only for handlers that answer at once from memory.
enum class HandlerThread { kWorker, kIoThread };

class Router {
 public:
  struct Route {
    std::string method;
    std::string pattern;
    bool prefix = false;
    Handler handler;
    BodyPolicy body;
    HandlerThread thread = HandlerThread::kWorker;
    std::vector<std::string> segments;  // of a pattern; "{name}" for variables
    std::size_t order = 0;
  };

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    // Methods under which some route fits the path, when `route` is unset.
    std::vector<std::string> allowed;
  };

  // A route for exactly this pattern. Registering a method and pattern twice
  // is a programming error (std::logic_error).
  void Handle(std::string method, std::string pattern, Handler handler, BodyPolicy body = {},
              HandlerThread thread = HandlerThread::kWorker);
  // A route for every path that begins with `prefix`.
  void HandlePrefix(std::string method, std::string prefix, Handler handler, BodyPolicy body = {},
                    HandlerThread thread = HandlerThread::kWorker);
  // Router middleware: the first added runs outermost.
  void Use(Middleware middleware);

  // `path` is percent-encoded, as in the request target.
  Match Find(std::string_view method, std::string_view path) const;

  // Answers one request: the matched route through the middleware, or 404 or
  // 405. Fills the request's path variables.
  Response Serve(RequestContext& ctx, const Match& match) const;
  Response Serve(RequestContext& ctx) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  // The exact routes by their segments: a path is matched by walking its
  // segments (static children before the variable one), so the cost of a
  // match follows the path, not the number of routes.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> variable;
    // Indexes into routes_ of the routes whose pattern ends here.
    std::vector<std::size_t> routes;
  };

  // Walks the fitting routes in order of specificity; true once a route
  // serving the method was found (`best`), else collects the other
  // methods' routes in `others`.
  bool Walk(const Node& node, const std::vector<std::string>& segments, std::size_t depth, std::string_view method,
            const Route*& best, std::vector<const Route*>& others) const;

  std::vector<Route> routes_;
  Node root_;
  std::vector<std::size_t> prefixes_;
  std::vector<Middleware> middleware_;
};

// Splits a percent-encoded path into decoded segments ("/a/b%20c" ->
// {"a", "b c"}); nullopt when the path is not a valid origin-form path.
std::optional<std::vector<std::string>> SplitPath(std::string_view path);

}  // namespace qanto::api::server::webservice
