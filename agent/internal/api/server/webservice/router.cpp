/*
 * Finds the route for a request and runs its handler inside the middleware. Registration appends
 * each route to routes_ and notes its index, either in a tree of path segments or in the list of
 * prefixes. Find walks the tree first and turns to the prefixes when no exact route fits; Serve
 * then builds the call chain for that match. A Match points into routes_, and nothing here locks,
 * so registration must end before requests are served.
 */
#include "agent/internal/api/server/webservice/router.h"

#include <algorithm>
#include <stdexcept>

#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

namespace qanto::api::server::webservice {
namespace {

// "{}" also counts, as a variable with an empty name; "{id}.json" does not and is compared as
// plain text.
bool IsVariable(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// "/a/{id}" gives {"a", "{id}"}, "/" gives {""} and "/a/" gives {"a", ""}, so a trailing slash
// makes a different route. Patterns are not percent-decoded, while request segments are, so a
// pattern is written in decoded form.
std::vector<std::string> PatternSegments(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error(fmt::format("route pattern {:?} must begin with /", pattern));
  }
  std::vector<std::string> out;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = pattern.find('/', start);
    out.emplace_back(pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Whether a pattern fits the segments; fills the variables when it does.
bool Fits(const Router::Route& route, const std::vector<std::string>& segments,
          std::map<std::string, std::string, std::less<>>* params) {
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (IsVariable(want)) {
      // "/a/" therefore does not fit "/a/{id}". Walk keeps the same rule, and the two must agree.
      if (segments[i].empty()) return false;
      if (params != nullptr) (*params)[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb" gives
// the single segment "a/b". One malformed escape makes the whole path nullopt.
std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view raw =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto pct = boost::urls::make_pct_string_view(raw);
    if (!pct) return std::nullopt;
    out.push_back(pct->decode());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void Router::Handle(std::string method, std::string pattern, Handler handler, BodyPolicy body,
                    HandlerThread thread) {
  Route route{std::move(method), std::move(pattern), false, std::move(handler), body, thread, {}, routes_.size()};
  route.segments = PatternSegments(route.pattern);
  // Variable names do not count here: GET "/a/{id}" and GET "/a/{name}" clash, since they would
  // end at the same node. Methods are compared as text, so "*" and "GET" may share a pattern. The
  // check runs before the tree is touched, so a throw leaves the router as it was.
  for (const Route& r : routes_) {
    if (!r.prefix && r.method == route.method && r.segments.size() == route.segments.size()) {
      bool same = true;
      for (std::size_t i = 0; i < r.segments.size() && same; ++i) {
        bool va = IsVariable(r.segments[i]);
        same = va == IsVariable(route.segments[i]) && (va || r.segments[i] == route.segments[i]);
      }
      if (same) throw std::logic_error(fmt::format("route {} {} registered twice", route.method, route.pattern));
    }
  }
  Node* node = &root_;
  for (const std::string& segment : route.segments) {
    // Variables at one depth share a single child whatever their names; the names are read later
    // from the route's own segments.
    std::unique_ptr<Node>& next = IsVariable(segment) ? node->variable : node->statics[segment];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  // An index stays valid when routes_ reallocates while growing; a pointer would not.
  node->routes.push_back(routes_.size());
  routes_.push_back(std::move(route));
}

// The prefix is plain text, not whole segments: "/health" also serves "/healthz". Overlapping
// prefixes are tried in registration order, not by length, so a longer one must be registered
// first to win.
void Router::HandlePrefix(std::string method, std::string prefix, Handler handler, BodyPolicy body,
                          HandlerThread thread) {
  prefixes_.push_back(routes_.size());
  routes_.push_back(
      Route{std::move(method), std::move(prefix), true, std::move(handler), body, thread, {}, routes_.size()});
}

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

bool Router::Walk(const Node& node, const std::vector<std::string>& segments, std::size_t depth,
                  std::string_view method, const Route*& best, std::vector<const Route*>& others) const {
  if (depth == segments.size()) {
    // Routes of one pattern differ only in their method; the first
    // registered of those serving the method wins.
    for (std::size_t index : node.routes) {
      const Route& r = routes_[index];
      if (r.method == method || r.method == kAnyMethod) {
        best = &r;
        return true;
      }
      others.push_back(&r);
    }
    return false;
  }
  const std::string& segment = segments[depth];
  // A static child that fits the path but not the method does not end the search. With POST "/a/b"
  // and GET "/a/{id}", a GET of "/a/b" notes the POST route in `others`, returns here and finds
  // the GET route through the variable child.
  if (auto it = node.statics.find(segment); it != node.statics.end()) {
    if (Walk(*it->second, segments, depth + 1, method, best, others)) return true;
  }
  return node.variable && !segment.empty() && Walk(*node.variable, segments, depth + 1, method, best, others);
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match match;
  const Route* best = nullptr;
  std::vector<const Route*> others;
  auto segments = SplitPath(path);
  if (segments) Walk(root_, *segments, 0, method, best, others);
  // A path that an exact route fits under another method is answered 405,
  // not handed to a prefix route.
  if (best == nullptr && others.empty()) {
    for (std::size_t index : prefixes_) {
      const Route& r = routes_[index];
      if (!path.starts_with(r.pattern)) continue;
      if (r.method == method || r.method == kAnyMethod) {
        best = &r;
        break;
      }
      others.push_back(&r);
    }
  }
  if (best != nullptr) {
    match.route = best;
    // Walk reports the route without its variables, so Fits runs again to collect them. An exact
    // route can only have come from Walk, which needs valid segments, so the dereference holds.
    if (!best->prefix) Fits(*best, *segments, &match.params);
    return match;
  }
  // Walk collects by specificity; sorting by `order` lists the allowed methods as they were
  // registered.
  std::sort(others.begin(), others.end(), [](const Route* a, const Route* b) { return a->order < b->order; });
  for (const Route* r : others) {
    if (std::find(match.allowed.begin(), match.allowed.end(), r->method) == match.allowed.end()) {
      match.allowed.push_back(r->method);
    }
  }
  return match;
}

Response Router::Serve(RequestContext& ctx) const { return Serve(ctx, Find(ctx.request().method, ctx.request().path)); }

Response Router::Serve(RequestContext& ctx, const Match& match) const {
  if (match.route == nullptr) {
    if (match.allowed.empty()) return Response::Text(404, "404 page not found");
    Response r = Response::Text(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.SetHeader("Allow", allow);
    return r;
  }
  // Set before the chain runs, so that middleware can read the path variables too.
  ctx.request().path_params = match.params;
  // Build the chain from the innermost handler outwards.
  Handler chain = match.route->handler;
  // Going backwards leaves the first middleware outermost: with A then B added, the chain is
  // A(B(handler)). Each link points into middleware_, so Use must not run while a request is being
  // served.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    chain = [mw = &*it, next = std::move(chain)](RequestContext& c) { return (*mw)(c, next); };
  }
  return chain(ctx);
}

}  // namespace qanto::api::server::webservice
