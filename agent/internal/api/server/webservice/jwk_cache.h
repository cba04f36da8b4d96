#pragma once

// The identity providers' key sets ("/.well-known/jwks.json"), each fetched
// on its first use and then kept fresh in the background.
//
// Contract:
//   - Register names an address; Get of a registered address answers its
//     key set, fetching it when none was fetched yet (an error of that
//     fetch is answered and the next Get tries again).
//   - Once fetched, a set is refetched by the cache's own thread every
//     `refresh` (5 minutes by default); a failed refetch keeps the set it
//     had, and is tried again after the next interval.
//   - Fetches are serialised (one at a time for the whole cache); Get of a
//     fetched set never waits for one. Gets of a set that is not fetched
//     yet share one fetch: those that find it under way wait for it and
//     answer its result, its error included.
//   - The destructor stops the refresher thread and waits for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/api/server/webservice/bearer_token.h"
#include "common/result.h"

namespace qanto::api::server::webservice {

// One key of a set; `key` is set for RSA keys only.
struct JWK {
  std::string kid;
  std::string kty;
  std::string alg;
  RSAPublicKey key;
};
using KeySet = std::vector<JWK>;

// Reads a key set document {"keys": [...]}.
Result<KeySet> ParseKeySet(std::string_view text);

class jwkCache {
 public:
  // The body of a successful GET of an address, or an error.
  using Fetch = std::function<Result<std::string>(const std::string& url)>;

  explicit jwkCache(Fetch fetch, std::chrono::milliseconds refresh = std::chrono::minutes(5));
  ~jwkCache();
  jwkCache(const jwkCache&) = delete;
  jwkCache& operator=(const jwkCache&) = delete;

  void Register(const std::string& url);
  // "unregistered key set address %s" for an address not registered.
  Result<std::shared_ptr<const KeySet>> Get(const std::string& url);

 private:
  struct Entry {
    std::shared_ptr<const KeySet> set;
    std::chrono::steady_clock::time_point next_refresh;
  };

  using Answer = Result<std::shared_ptr<const KeySet>>;

  // The stored set of a registered address, null when none is fetched yet.
  Answer Stored(const std::string& url) const;
  // Fetches and stores one set; call with fetch_mu_ held.
  Answer FetchLocked(const std::string& url);
  void RefreshLoop(std::stop_token stop);

  Fetch fetch_;
  const std::chrono::milliseconds refresh_;
  std::mutex fetch_mu_;
  mutable std::shared_mutex entries_mu_;
  std::map<std::string, Entry> entries_;
  // The first fetch of each address that Gets wait for, while under way.
  std::mutex flights_mu_;
  std::map<std::string, std::shared_future<Answer>> flights_;
  std::condition_variable_any wake_;
  std::mutex wake_mu_;
  // Counts stored fetches, so that the refresher sees new refresh times.
  std::uint64_t generation_ = 0;
  std::jthread refresher_;
};

}  // namespace qanto::api::server::webservice
