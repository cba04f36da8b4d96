#include "agent/internal/api/server/webservice/router.h"

#include <algorithm>
#include <stdexcept>

#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

namespace qanto::api::server::webservice {
namespace {

bool IsVariable(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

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
      if (segments[i].empty()) return false;
      if (params != nullptr) (*params)[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return false;
    }
  }
  return true;
}

// True when `a` is more specific than `b` (both fit the same path).
bool MoreSpecific(const Router::Route& a, const Router::Route& b) {
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    bool va = IsVariable(a.segments[i]);
    bool vb = IsVariable(b.segments[i]);
    if (va != vb) return vb;
  }
  return a.order < b.order;
}

}  // namespace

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
  routes_.push_back(std::move(route));
}

void Router::HandlePrefix(std::string method, std::string prefix, Handler handler, BodyPolicy body,
                          HandlerThread thread) {
  routes_.push_back(
      Route{std::move(method), std::move(prefix), true, std::move(handler), body, thread, {}, routes_.size()});
}

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  auto serves = [method](const Route& r) { return r.method == method || r.method == kAnyMethod; };
  Match match;
  auto segments = SplitPath(path);
  const Route* best = nullptr;
  auto consider = [&](const Route& r) {
    if (serves(r)) {
      if (best == nullptr) best = &r;
      return;
    }
    if (std::find(match.allowed.begin(), match.allowed.end(), r.method) == match.allowed.end()) {
      match.allowed.push_back(r.method);
    }
  };
  if (segments) {
    for (const Route& r : routes_) {
      if (r.prefix || !Fits(r, *segments, nullptr)) continue;
      if (serves(r)) {
        if (best == nullptr || MoreSpecific(r, *best)) best = &r;
      } else {
        consider(r);
      }
    }
  }
  if (best == nullptr) {
    for (const Route& r : routes_) {
      if (r.prefix && path.starts_with(r.pattern)) consider(r);
    }
  }
  if (best != nullptr) {
    match.route = best;
    match.allowed.clear();
    if (!best->prefix) Fits(*best, *segments, &match.params);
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
  ctx.request().path_params = match.params;
  // Build the chain from the innermost handler outwards.
  Handler chain = match.route->handler;
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    chain = [mw = &*it, next = std::move(chain)](RequestContext& c) { return (*mw)(c, next); };
  }
  return chain(ctx);
}

}  // namespace qanto::api::server::webservice
