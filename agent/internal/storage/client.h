#pragma once

// The storage client: this node's side of the storage requests. It
// announces files to the manager of each connected swarm (track), asks the
// managers and the element registry who holds a file (find), and downloads
// a file from a node, an agent or the registry into the data directory
// (fetch). It keeps the tables those requests need: each swarm's manager,
// each swarm's node-status manager and the registry address.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/storage/identifier.h"
#include "agent/internal/utils/httpclient/http_client.h"
#include "common/result.h"

namespace qanto::storage {

// What a download needs of a swarm's node-status manager: an address at
// which a node's API answers.
class AddressManager {
 public:
  virtual ~AddressManager() = default;
  virtual Result<std::string> ResolveNode(const std::string& node_id) = 0;
};

struct ClientOptions {
  // The API port of every agent, this one's included (the Port setting).
  std::int64_t port = 0;
  // Bounds on each request, so that a peer that accepts a connection and
  // then stays silent does not hold up its caller.
  utils::httpclient::HttpClientOptions http;
};

// The agent's settings: the Port setting, 10 s to connect and at most 30 s
// of silence from a peer.
ClientOptions DefaultClientOptions();

class StorageClient {
 public:
  StorageClient(std::string node_id, std::string public_key, std::string data_dir, ClientOptions options);
  StorageClient(const StorageClient&) = delete;
  StorageClient& operator=(const StorageClient&) = delete;

  // Sets the swarm's manager, replacing an earlier one; never fails.
  Result<void> AddManager(const std::string& swarm_id, const std::string& address);
  // Fails with "no manager connected with this swarmID" when the swarm has
  // none.
  Result<void> RemoveManager(const std::string& swarm_id);
  // The swarms whose managers are known now.
  std::vector<std::string> ManagerSwarms() const;

  void AddAddressManager(const std::string& swarm_id, std::shared_ptr<AddressManager> manager);
  void RemoveAddressManager(const std::string& swarm_id);

  // Keeps the registry's base address when it parses as a URL.
  Result<void> SetRegistryServer(const std::string& address);

  // Announces that this node holds the file to the swarm's manager.
  Result<void> Add(const std::string& swarm_id, const std::string& id, std::string_view type);
  // The providers that the managers list, asked all at once, else (for
  // packages) those the registry lists. A manager that fails is logged and
  // adds nothing; the lookup fails only when every manager failed and the
  // registry was not asked.
  Result<std::vector<Identifier>> FindProviders(const std::string& id, std::string_view type);
  // Downloads the file from the given node of the swarm, or from the
  // registry when the swarm ID is "registry".
  Result<void> Fetch(const std::string& swarm_id, const std::string& node_id, const std::string& id,
                     std::string_view type);
  // Downloads the file from the agent at `base`. The file takes its place
  // only once it has arrived whole; until then the old one, if any, stays.
  Result<void> HandleFetch(const std::string& base, std::string_view type, const std::string& id);

 private:
  // The local path of a file of the given kind, by type word alone.
  Result<std::string> LocalPath(std::string_view type, const std::string& id) const;
  // Asks one manager; the providers of a successful answer.
  Result<std::vector<Identifier>> AskManager(const std::string& base, const std::string& id,
                                             std::string_view type) const;
  Result<std::vector<Identifier>> AskRegistry(const std::string& base, const std::string& id) const;

  const std::string node_id_;
  const std::string public_key_;
  const std::string data_dir_;
  const ClientOptions options_;
  utils::httpclient::HttpClient http_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> manager_addresses_;
  std::map<std::string, std::shared_ptr<AddressManager>> address_manager_;
  std::string register_server_address_;
};

}  // namespace qanto::storage
