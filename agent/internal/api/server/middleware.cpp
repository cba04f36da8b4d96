#include <fmt/format.h>

#include "agent/internal/api/server/server.h"
#include "agent/internal/api/server/webservice/auth_middleware.h"
#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/build_values.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/utils/httpclient/http_client.h"

namespace qanto::api::server {

namespace ws = webservice;

ws::Middleware SentryMiddleware(std::shared_ptr<sentry::Client> client) {
  return [client = std::move(client)](ws::RequestContext& ctx, const ws::Handler& next) {
    const auto& request = ctx.request();
    auto report = [&](std::string_view text) {
      if (client) client->CaptureError(fmt::format("{} {}: {}", request.method, request.path, text));
    };
    ws::Response response;
    try {
      response = next(ctx);
    } catch (const std::exception& e) {
      log::Error("panic while serving request",
                 {{"method", request.method}, {"path", request.path}, {"error", e.what()}});
      report(e.what());
      response = ws::ProblemResponse(ws::Problem(Error::New(e.what())), request);
      return response;
    }
    if (response.failure) report(*response.failure);
    return response;
  };
}

ws::ServerOptions WithSentryHandler(std::shared_ptr<sentry::Client> client) {
  return [client = std::move(client)](ws::Webserver& server) -> Result<void> {
    server.router().Use(SentryMiddleware(client));
    return Ok();
  };
}

namespace {

// Routes that peers call before this agent knows them: the peer file store,
// the connection approval query and its cancel, joining a swarm, and the
// details of a deployment (its body's signature decides).
struct OpenRoutePattern {
  std::string_view method;
  std::string_view path;  // "{}" matches one segment, a final "*" the rest
};
constexpr OpenRoutePattern kOpenRoutes[] = {
    {"", "/storage/*"},
    {"POST", "/environment/connections/approvals/query"},
    {"POST", "/environment/connections/nodes/{}/approvals/cancel"},
    {"GET", "/control/swarms"},
    {"POST", "/control/swarms/{}/pre-register-node"},
    {"POST", "/control/deployments/{}/details"},
};

bool PathMatches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty()) {
    if (pattern == "*") return true;
    if (path.empty()) return false;
    auto pattern_end = pattern.find('/', 1);
    auto path_end = path.find('/', 1);
    std::string_view want = pattern.substr(0, pattern_end);
    std::string_view have = path.substr(0, path_end);
    if (want != "/{}" && want != "/*" && want != have) return false;
    if (want == "/*") return true;
    if (want == "/{}" && have.size() < 2) return false;
    pattern = pattern_end == std::string_view::npos ? std::string_view() : pattern.substr(pattern_end);
    path = path_end == std::string_view::npos ? std::string_view() : path.substr(path_end);
  }
  return path.empty() || path == "/";
}

bool IsOpenRoute(const ws::Request& request) {
  for (const auto& route : kOpenRoutes) {
    if ((route.method.empty() || route.method == request.method) && PathMatches(route.path, request.path)) {
      return true;
    }
  }
  return false;
}

std::optional<config::KeyPair> KeyOf(std::string_view text) {
  auto key = config::NewKeypairFromPublicKey(text);
  if (!key || !key->public_key) return std::nullopt;
  return *key;
}

// The key this agent holds for a node: its own, a swarm node's, a connected
// agent's, or the one an agent presented with its approved connection query
// (or at its first call, see FirstUseKeys).
ws::NodeKeyLookup NodeKeys(const config::NodeInformation& node_info, std::shared_ptr<services::db::Queries> db) {
  std::optional<config::KeyPair> own;
  if (node_info.keypair && node_info.keypair->public_key) {
    own = config::KeyPair{node_info.keypair->public_key, std::nullopt};
  }
  return [own, own_id = node_info.node_id, db = std::move(db)](
             const Context& ctx, const std::string& node_id) -> std::optional<config::KeyPair> {
    if (node_id.empty()) return std::nullopt;
    if (node_id == own_id) return own;
    if (!db) return std::nullopt;
    if (auto node = db->GetSwarmNode(ctx, node_id); node && node->PublicKey && !node->PublicKey->empty()) {
      return KeyOf(*node->PublicKey);
    }
    // A connection's key, which this agent fetched from the address it was
    // given, outranks what a peer presented of itself (an approval, or a
    // first use under auto-approval that someone else may have made).
    if (auto connection = db->GetConnection(ctx, node_id); connection && !connection->PublicKey.empty()) {
      if (auto key = KeyOf(connection->PublicKey)) return key;
    }
    if (auto peer = db->GetApprovedPeer(ctx, node_id); peer && !peer->PublicKey.empty()) {
      return KeyOf(peer->PublicKey);
    }
    return std::nullopt;
  };
}

// With this agent's connection auto-approval on, a node it holds no key for
// is trusted with the key it first verifies its identity with, as an
// approved peer without a label; none of this with auto-approval off.
ws::FirstUseKey FirstUseKeys(const config::NodeInformation& node_info, std::shared_ptr<services::db::Queries> db) {
  if (!db || !environment::Current().ConnectionAutoApprove.IsEnabled()) return nullptr;
  return [own_id = node_info.node_id, db = std::move(db)](const Context& ctx, const std::string& node_id,
                                                           const std::string& public_key) {
    if (node_id.empty() || node_id == own_id) return false;
    auto added = db->AddApprovedPeer(ctx, {node_id, public_key, ""});
    if (!added) {
      if (!added.error().Is(services::db::ErrNoRows())) {
        log::Warn("cannot store peer key", {{"nodeId", node_id}, {"error", added.error()}});
        return false;
      }
      // Held already: by a call of the same node that came at the same
      // time, which may have stored this very key.
      auto peer = db->GetApprovedPeer(ctx, node_id);
      return peer && peer->PublicKey == public_key;
    }
    log::Info("peer trusted on first use", {{"nodeId", node_id}});
    return true;
  };
}

// A key-set document: the body of a 200 answer.
ws::jwkCache::Fetch FetchKeySet(std::shared_ptr<utils::httpclient::HttpClient> client) {
  return [client = std::move(client)](const std::string& url) -> Result<std::string> {
    auto answer = client->Do({"GET", url, {{"Accept", "application/json"}}, std::nullopt});
    if (!answer) return answer.error();
    if (answer->status != 200) return Error::New(fmt::format("unexpected status {} from {}", answer->status, url));
    if (answer->body_error) return answer->body_error->Wrap("cannot read key set");
    return std::move(answer->body);
  };
}

constexpr std::string_view kKeySetPath = "/.well-known/jwks.json";

std::string KeySetAddress(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kKeySetPath);
}

}  // namespace

ws::ServerOptions WithAuthMiddleware(Context ctx, const config::NodeInformation& node_info,
                                     std::shared_ptr<services::db::Queries> db) {
  return [ctx = std::move(ctx), keys = NodeKeys(node_info, db),
          first_use = FirstUseKeys(node_info, db)](ws::Webserver& server) -> Result<void> {
    if (server.api() == nullptr) return Error::New("the API framework is not set up");
    const auto& settings = environment::Current();
    utils::httpclient::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.idle_timeout = std::chrono::seconds(10);
    options.max_body_bytes = 1 << 20;
    auto cache = std::make_shared<ws::jwkCache>(
        FetchKeySet(std::make_shared<utils::httpclient::HttpClient>(options)));
    const auto& origins = settings.CORSAllowedOrigins.Get();
    auto authenticator = std::make_shared<const ws::IdentityAuthenticator>(
        ctx, ws::AuthSettings{std::string(environment::Env), KeySetAddress(settings.IdentityProviderAddress.Get()),
                         KeySetAddress(settings.IdentityProviderStagingAddress.Get()),
                         std::set<std::string>(origins.begin(), origins.end())},
        std::move(cache), keys, IsOpenRoute, first_use);
    server.api()->UseMiddleware(ws::AuthMiddleware(authenticator));
    // Loopback callers may send neither.
    server.api()->UseSecurity(
        {{"identity",
          {{"type", "apiKey"}, {"in", "header"}, {"name", "x-identity"},
           {"description", "The calling agent's signed identity: base64 JSON {userId, orgId, nodeId}, a dot, "
                           "and the node's Ed25519 signature of that JSON"}}},
         {"bearer", {{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"}}}},
        boost::json::array{boost::json::object{}, {{"identity", boost::json::array{}}},
                           {{"bearer", boost::json::array{}}}});
    return Ok();
  };
}

}  // namespace qanto::api::server
