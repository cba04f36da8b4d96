/*
 * Decides whether a bridged message is republished, by comparing payload hashes kept for each
 * topic. The watching client's handler feeds seen(), which sorts broker traffic into the links'
 * messages and this agent's own, while Bridge() first lets that handler catch up through a marker
 * and then decides. Both sides share the topic table and the marker counters under one mutex.
 */
#include "agent/internal/api/services/connection/echo_filter.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace qanto::api::services::connection {
namespace {
using namespace std::chrono_literals;

std::size_t Hash(std::string_view payload) { return std::hash<std::string_view>{}(payload); }

void Keep(std::vector<std::size_t>& hashes, std::size_t hash) {
  hashes.push_back(hash);
  if (hashes.size() > EchoFilter::kKept) hashes.erase(hashes.begin());
}

}  // namespace

Result<std::unique_ptr<EchoFilter>> EchoFilter::Watch(const std::string& broker_address, const std::string& client_id,
                                                      const std::vector<std::string>& filters) {
  std::unique_ptr<EchoFilter> filter(new EchoFilter("$bridge-watch/" + client_id));
  auto options = broker::ServiceClientOptions(broker_address, client_id);
  // The handlers run in the order the messages arrive, markers included.
  options.ordered = true;
  auto client = broker::Client::New(options);
  if (!client) return client.error();
  if (auto connected = broker::HandleTokenFor((*client)->Connect(), "connect bridge watch", options.connect_timeout);
      !connected) {
    return connected.error();
  }
  // The handlers hold this plain pointer. It stays valid when the unique_ptr is moved to the
  // caller, because the object itself does not move.
  EchoFilter* self = filter.get();
  auto seen = [self](broker::Messager&, const broker::Message& message) { self->seen(message); };
  std::vector<std::string> all = filters;
  all.push_back(filter->marker_topic_);
  for (const auto& watched : all) {
    if (auto subscribed = broker::HandleToken((*client)->Subscribe(watched, 0, seen), "watch bridged topics");
        !subscribed) {
      return subscribed.error();
    }
  }
  filter->client_ = std::move(*client);
  return filter;
}

EchoFilter::~EchoFilter() { client_.reset(); }

bool EchoFilter::Bridge(const std::string& topic, std::string_view payload) {
  std::size_t hash = Hash(payload);
  {
    std::lock_guard lock(mutex_);
    // A repeat of the last bridged payload is refused at once, without the cost of a marker round
    // trip.
    if (topics_[topic].last_bridged == hash) return false;
  }
  // Called without the lock, since seen() needs it to record the messages being waited for.
  catchUp();
  std::lock_guard lock(mutex_);
  Topic& seen = topics_[topic];
  // Another task may have bridged the same payload during the wait, so the first check is
  // repeated.
  if (seen.last_bridged == hash || std::ranges::find(seen.own, hash) != seen.own.end()) return false;
  seen.last_bridged = hash;
  Keep(seen.bridged, hash);
  return true;
}

void EchoFilter::catchUp() {
  std::unique_lock lock(mutex_);
  std::uint64_t marker = ++markers_sent_;
  lock.unlock();
  // The marker's return is the answer; the publish itself is not waited for.
  (void)client_->Publish(marker_topic_, 0, false, std::to_string(marker));
  lock.lock();
  // A later marker proves as much as this one, hence "at least". After two seconds Bridge goes on
  // with what is known.
  caught_up_.wait_for(lock, 2s, [&] { return markers_seen_ >= marker; });
}

void EchoFilter::seen(const broker::Message& message) {
  if (message.topic == marker_topic_) {
    std::uint64_t marker = 0;
    std::from_chars(message.payload.data(), message.payload.data() + message.payload.size(), marker);
    std::lock_guard lock(mutex_);
    markers_seen_ = std::max(markers_seen_, marker);
    caught_up_.notify_all();
    return;
  }
  if (message.retained) return;
  std::size_t hash = Hash(message.payload);
  std::lock_guard lock(mutex_);
  Topic& seen = topics_[message.topic];
  if (auto bridged = std::ranges::find(seen.bridged, hash); bridged != seen.bridged.end()) {
    // Removes one entry only: a payload bridged twice is expected back twice.
    seen.bridged.erase(bridged);
    return;
  }
  // A repeated payload moves to the newest place instead of filling a second one of the kept
  // places.
  std::erase(seen.own, hash);
  Keep(seen.own, hash);
}

}  // namespace qanto::api::services::connection
