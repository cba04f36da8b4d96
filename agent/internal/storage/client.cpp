/*
 * Talks HTTP to the other parties of the file store: it announces files to swarm managers, asks
 * managers and the registry who provides a file, and downloads files into the data folder. The
 * manager addresses, address managers and registry address are shared between threads under mu_.
 * Methods copy what they need under that lock and release it before any request, so a slow server
 * doesn't block the others. A download runs from Fetch, which works out the base URL, to
 * HandleFetch, which requests and stores the file.
 */
#include "agent/internal/storage/client.h"

#include <optional>
#include <thread>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/utils/files.h"
#include "agent/internal/utils/json/go_print.h"
#include "agent/internal/utils/json/text.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::storage {
namespace {
namespace httpclient = utils::httpclient;

constexpr mode_t kFileMode = 0644;

// The type and ID are escaped as path segments, but the base is used as given: it must include the
// scheme, and a trailing slash would produce a double one before "storage".
std::string StorageUrl(std::string_view base, std::string_view action, std::string_view type, std::string_view id) {
  return fmt::format("{}/storage/{}/{}/{}", base, action, httpclient::PathSegment(type), httpclient::PathSegment(id));
}

// "404 Not Found".
std::string StatusLine(unsigned status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

Result<FindResponse> DecodeFindResponse(const std::string& body) {
  auto decoded = utils::json::Decode<FindResponse>(body);
  if (!decoded) return decoded.error().Rewrap(fmt::format("cannot decode response: {}", decoded.error().message()));
  return std::move(*decoded);
}

// Without a body argument the request carries none, which is what the GET callers rely on.
httpclient::HttpRequest NewRequest(std::string method, std::string url,
                                   std::optional<std::string> body = std::nullopt) {
  httpclient::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

// An answer whose body did not arrive whole is no answer.
Result<httpclient::HttpResponse> Get(const httpclient::HttpClient& http, const std::string& url) {
  // The status is left to the callers, because AskManager and AskRegistry treat failure answers
  // differently.
  auto response = http.Do(NewRequest("GET", url));
  if (!response) return response.error();
  if (response->body_error) return *response->body_error;
  return response;
}

}  // namespace

// The port is this agent's own configured port. Fetch joins it to the addresses of other nodes, so
// they are expected to listen on the same one.
ClientOptions DefaultClientOptions() {
  ClientOptions options;
  options.port = environment::Current().Port.Get();
  options.http.connect_timeout = std::chrono::seconds(10);
  options.http.idle_timeout = std::chrono::seconds(30);
  return options;
}

StorageClient::StorageClient(std::string node_id, std::string public_key, std::string data_dir, ClientOptions options)
    : node_id_(std::move(node_id)),
      public_key_(std::move(public_key)),
      data_dir_(std::move(data_dir)),
      options_(options),
      http_(options.http) {}

// A second call for the same swarm replaces its address.
Result<void> StorageClient::AddManager(const std::string& swarm_id, const std::string& address) {
  log::Info("Adding manager", {{"swarmID", swarm_id}, {"address", address}});
  std::lock_guard lock(mu_);
  manager_addresses_[swarm_id] = address;
  return Ok();
}

// Removing an unknown swarm is an error here, whereas RemoveAddressManager ignores it.
Result<void> StorageClient::RemoveManager(const std::string& swarm_id) {
  std::lock_guard lock(mu_);
  if (manager_addresses_.erase(swarm_id) == 0) return Error::New("no manager connected with this swarmID");
  return Ok();
}

// Returns a snapshot, so callers can loop over it without the lock. A swarm may be removed
// meanwhile, in which case Add reports that its manager is not registered.
std::vector<std::string> StorageClient::ManagerSwarms() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> swarms;
  for (const auto& [swarm, _] : manager_addresses_) swarms.push_back(swarm);
  return swarms;
}

void StorageClient::AddAddressManager(const std::string& swarm_id, std::shared_ptr<AddressManager> manager) {
  std::lock_guard lock(mu_);
  address_manager_[swarm_id] = std::move(manager);
}

void StorageClient::RemoveAddressManager(const std::string& swarm_id) {
  std::lock_guard lock(mu_);
  address_manager_.erase(swarm_id);
}

// Checks syntax alone, and relative references parse too. On failure the previous address stays in
// place.
Result<void> StorageClient::SetRegistryServer(const std::string& address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return Errorf("cannot parse registry server: {}", parsed.error().message());
  std::lock_guard lock(mu_);
  register_server_address_ = address;
  return Ok();
}

// Announces one file to one swarm's manager. The announcement names this node and gets a new
// request ID on every call.
Result<void> StorageClient::Add(const std::string& swarm_id, const std::string& id, std::string_view type) {
  std::string base;
  {
    std::lock_guard lock(mu_);
    auto it = manager_addresses_.find(swarm_id);
    if (it == manager_addresses_.end()) return Error::New("manager for swarm is not registered");
    base = it->second;
  }
  auto body = utils::json::Encode(Identifier{swarm_id, node_id_, public_key_, utils::NewUUID()});
  if (!body) return body.error();
  auto response = http_.Do(NewRequest("POST", StorageUrl(base, "track", type, id), std::move(*body)));
  if (!response) return response.error();
  // No other status counts as success, not even 200; the answer's body goes into the error.
  if (response->status == 204) return Ok();
  return Errorf("request failed: status - {}: {}", StatusLine(response->status), response->body);
}

Result<std::vector<Identifier>> StorageClient::AskManager(const std::string& base, const std::string& id,
                                                          std::string_view type) const {
  auto response = Get(http_, StorageUrl(base, "find", type, id));
  if (!response) return response.error();
  // The status is not looked at: a failure answer without "success" simply
  // lists nobody.
  auto found = DecodeFindResponse(response->body);
  if (!found) return found.error();
  if (!found->success) return std::vector<Identifier>{};
  return std::move(found->providers);
}

// Unlike a manager's answer, a 200 here is taken without looking at its "success" field.
Result<std::vector<Identifier>> StorageClient::AskRegistry(const std::string& base, const std::string& id) const {
  auto response = Get(http_, StorageUrl(base, "find", kTypePackage, id));
  if (!response) return response.error();
  if (response->status == 200) {
    auto found = DecodeFindResponse(response->body);
    if (!found) return found.error();
    return std::move(found->providers);
  }
  // From here on the call fails whatever the body holds; parsing just decides which error is
  // returned: bad JSON, JSON that is no object, or the object printed as text.
  auto parsed = utils::json::Parse(response->body);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) {
    return Errorf("cannot unmarshal {} into an object", utils::json::Serialize(*parsed));
  }
  return Errorf("cannot find provider: {}", utils::json::FormatGoValue(*parsed));
}

// Asks every known manager in parallel, one thread each, and joins their lists in the order the
// answers arrive. Duplicates are kept. The registry is a fallback for packages.
Result<std::vector<Identifier>> StorageClient::FindProviders(const std::string& id, std::string_view type) {
  std::map<std::string, std::string> managers;
  std::string registry;
  {
    std::lock_guard lock(mu_);
    managers = manager_addresses_;
    registry = register_server_address_;
  }

  std::mutex result_mu;
  std::vector<Identifier> result;
  std::optional<Error> first_failure;
  size_t answered = 0;
  {
    // The jthreads join when this block ends, and the results they write to by reference are
    // declared outside it, so they outlive the tasks.
    std::vector<std::jthread> tasks;
    tasks.reserve(managers.size());
    for (const auto& [swarm, base] : managers) {
      tasks.emplace_back([&, swarm = swarm, base = base] {
        auto providers = AskManager(base, id, type);
        if (!providers) {
          log::Error("cannot find providers at manager",
                     {{"error", providers.error()}, {"swarmID", swarm}, {"address", base}, {"id", id}});
        }
        // Taken after the request has finished; locking earlier would make the managers wait for
        // one another.
        std::lock_guard lock(result_mu);
        if (!providers) {
          if (!first_failure) first_failure = providers.error();
          return;
        }
        // An empty list also counts as an answer, which keeps "nobody has it" apart from "nobody
        // could be asked".
        ++answered;
        for (auto& p : *providers) result.push_back(std::move(p));
      });
    }
  }  // every task has ended here

  // Example for an artifact with two managers: if one fails and the other lists nobody, answered
  // is 1 and the result is an empty list; if both fail, the first failure is returned. For a
  // package with a registry set, both cases go to the registry instead.
  if (!result.empty()) return result;
  if (!registry.empty() && type == kTypePackage) return AskRegistry(registry, id);
  if (answered == 0 && first_failure) return *first_failure;
  return result;
}

// Checks the type and the ID before building a path, so an ID that could lead outside the data
// folder never becomes one.
Result<std::string> StorageClient::LocalPath(std::string_view type, const std::string& id) const {
  if (type != kTypePackage && type != kTypeArtifact) return Errorf("unable to receive file of type {}", type);
  if (auto valid = ValidateID(type, id); !valid) return valid.error();
  return type == kTypePackage ? PackagePath(data_dir_, id) : ArtifactPath(data_dir_, id);
}

Result<void> StorageClient::Fetch(const std::string& swarm_id, const std::string& node_id, const std::string& id,
                                  std::string_view type) {
  // The path itself isn't used; this refuses a bad type or ID before a node is resolved.
  if (auto path = LocalPath(type, id); !path) return path.error();
  std::string base;
  if (swarm_id == kRegistrySwarm) {
    std::lock_guard lock(mu_);
    base = register_server_address_;
  } else {
    std::shared_ptr<AddressManager> resolver;
    {
      std::lock_guard lock(mu_);
      auto it = address_manager_.find(swarm_id);
      // Holding a shared_ptr keeps the resolver alive while it runs outside the lock, even if
      // RemoveAddressManager is called meanwhile.
      if (it != address_manager_.end()) resolver = it->second;
    }
    if (!resolver) return Errorf("address manager not found for {}", swarm_id);
    auto address = resolver->ResolveNode(node_id);
    if (!address) return address.error();
    base = fmt::format("http://{}:{}", *address, options_.port);
  }
  return HandleFetch(base, type, id);
}

// Repeats the type and ID check, so it doesn't depend on the caller having gone through Fetch.
Result<void> StorageClient::HandleFetch(const std::string& base, std::string_view type, const std::string& id) {
  auto path = LocalPath(type, id);
  if (!path) return path.error();
  auto response = http_.Do(NewRequest("GET", StorageUrl(base, "fetch", type, id)));
  if (!response) return response.error();
  // Tested before body_error, so a refusal is reported with its status even when its body was cut
  // short.
  if (response->status != 200) {
    return Errorf("fetch failed: status - {}: {}", StatusLine(response->status), response->body);
  }
  // A transfer cut off part-way writes nothing.
  if (response->body_error) return *response->body_error;
  // The whole body is in memory by now, so a failed transfer never reaches an existing file.
  return utils::WriteFileAtomic(*path, response->body, kFileMode);
}

}  // namespace qanto::storage
