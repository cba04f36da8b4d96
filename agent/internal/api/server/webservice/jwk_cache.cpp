/*
 * Keeps JSON Web Key sets by address: Get returns the stored set or joins the first fetch of it,
 * and a background thread refetches stored sets when they fall due. Both paths go through
 * FetchLocked, which fetches, parses, stores the set with its next refresh time and raises
 * generation_ to wake the thread. fetch_mu_ serialises the fetches; entries_mu_, flights_mu_ and
 * wake_mu_ guard the sets, the first fetches under way and the counter. Where locks nest,
 * fetch_mu_ is taken first.
 */
#include "agent/internal/api/server/webservice/jwk_cache.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/internal/core/log.h"

namespace qanto::api::server::webservice {
namespace json = boost::json;
namespace {

// A missing member and one that is not a string both come back as an empty string.
std::string TextMember(const json::object& object, std::string_view name) {
  auto it = object.find(name);
  return it != object.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

}  // namespace

Result<KeySet> ParseKeySet(std::string_view text) {
  json::parse_options options;
  options.max_depth = 16;
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec, {}, options);
  if (ec) return Error::New(fmt::format("cannot decode key set: {}", ec.message()));
  const json::value* keys = doc.is_object() ? doc.as_object().if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return Error::New("cannot decode key set: no list of keys");
  KeySet set;
  for (const auto& item : keys->as_array()) {
    if (!item.is_object()) return Error::New("cannot decode key set: a key is not an object");
    const auto& object = item.as_object();
    JWK key{TextMember(object, "kid"), TextMember(object, "kty"), TextMember(object, "alg"), nullptr};
    if (key.kty == "RSA") {
      auto rsa = RSAPublicKeyFromJWK(TextMember(object, "n"), TextMember(object, "e"));
      // One unreadable RSA key fails the whole set, so a refresh that meets one leaves the earlier
      // set in place.
      if (!rsa) return rsa.error().Wrap(fmt::format("cannot read key {}", key.kid));
      key.key = std::move(*rsa);
    }
    set.push_back(std::move(key));
  }
  return set;
}

jwkCache::jwkCache(Fetch fetch, std::chrono::milliseconds refresh)
    : fetch_(std::move(fetch)), refresh_(refresh), refresher_([this](std::stop_token stop) { RefreshLoop(stop); }) {}

// Both waits on wake_ take the stop token, so this request ends them. The join happens in the
// destructor of refresher_, which runs first because that member is declared last.
jwkCache::~jwkCache() { refresher_.request_stop(); }

void jwkCache::Register(const std::string& url) {
  std::unique_lock lock(entries_mu_);
  // Registering an address again keeps its stored set. The time max() means no refresh is planned
  // before the first fetch.
  entries_.try_emplace(url, Entry{nullptr, std::chrono::steady_clock::time_point::max()});
}

jwkCache::Answer jwkCache::Stored(const std::string& url) const {
  std::shared_lock lock(entries_mu_);
  auto it = entries_.find(url);
  if (it == entries_.end()) return Error::New(fmt::format("unregistered key set address {}", url));
  return it->second.set;
}

Result<std::shared_ptr<const KeySet>> jwkCache::Get(const std::string& url) {
  auto set = Stored(url);
  if (!set || *set) return set;
  std::promise<Answer> promise;
  std::shared_future<Answer> under_way;
  {
    std::lock_guard lock(flights_mu_);
    auto [flight, first] = flights_.try_emplace(url);
    if (first) {
      flight->second = promise.get_future().share();
    } else {
      under_way = flight->second;
    }
  }
  if (under_way.valid()) return under_way.get();
  Answer answer = [&] {
    std::lock_guard fetching(fetch_mu_);
    // The refresher holds the lock between its fetches only; a set stored
    // meanwhile is the answer.
    auto stored = Stored(url);
    if (!stored || *stored) return stored;
    return FetchLocked(url);
  }();
  {
    // The flight is erased before the promise is set, so a Get that comes after a failure starts a
    // new fetch instead of picking up the old error.
    std::lock_guard lock(flights_mu_);
    flights_.erase(url);
  }
  promise.set_value(answer);
  return answer;
}

jwkCache::Answer jwkCache::FetchLocked(const std::string& url) {
  auto body = fetch_(url);
  if (!body) return body.error().Wrap("cannot fetch key set");
  auto parsed = ParseKeySet(*body);
  if (!parsed) return parsed.error();
  auto set = std::make_shared<const KeySet>(std::move(*parsed));
  {
    std::unique_lock lock(entries_mu_);
    entries_[url] = Entry{set, std::chrono::steady_clock::now() + refresh_};
  }
  {
    // Raising the counter under wake_mu_ keeps the change from slipping between the refresher's
    // check and its sleep.
    std::lock_guard lock(wake_mu_);
    ++generation_;
  }
  wake_.notify_all();
  return set;
}

void jwkCache::RefreshLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::uint64_t seen;
    {
      // The counter is read before the entries are scanned: a set stored after the scan then
      // differs from seen, and the wait below returns at once.
      std::lock_guard lock(wake_mu_);
      seen = generation_;
    }
    auto next = std::chrono::steady_clock::time_point::max();
    {
      std::shared_lock lock(entries_mu_);
      for (const auto& [url, entry] : entries_) next = std::min(next, entry.next_refresh);
    }
    {
      std::unique_lock lock(wake_mu_);
      // Woken early by a first fetch (which brings an earlier time) or the
      // stop; otherwise at the earliest refresh time.
      auto changed = [&] { return generation_ != seen; };
      if (next == std::chrono::steady_clock::time_point::max()) {
        wake_.wait(lock, stop, changed);
      } else {
        wake_.wait_until(lock, stop, next, changed);
      }
    }
    if (stop.stop_requested()) return;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::string> due;
    {
      std::shared_lock lock(entries_mu_);
      for (const auto& [url, entry] : entries_) {
        if (entry.set && entry.next_refresh <= now) due.push_back(url);
      }
    }
    for (const auto& url : due) {
      // Locking for each address, not for the whole pass, lets a first Get in between two
      // refreshes.
      std::lock_guard fetching(fetch_mu_);
      if (auto refreshed = FetchLocked(url); !refreshed) {
        log::Warn("cannot refresh key set", {{"url", url}, {"error", refreshed.error()}});
        // Without a new time the entry would stay due, and the loop would retry without a pause.
        std::unique_lock lock(entries_mu_);
        entries_[url].next_refresh = std::chrono::steady_clock::now() + refresh_;
      }
    }
  }
}

}  // namespace qanto::api::server::webservice
