#pragma once

// Which messages bridged from a peer are republished on this agent's broker.
// Two agents linked both ways each take what the other's broker carries: a
// status of an element here reaches the peer through the peer's link, and
// this agent's link to the peer would bring it back, an older value after a
// newer one when the element published twice in quick succession, and then
// round the two brokers for ever. So the filter watches, through a client of
// its own, what this agent's broker carries on the swarm's bridged topics: a
// message there that no link of this agent republished is this agent's own,
// and a bridged message with one of the last own payloads of its topic is
// not republished. Nor is one equal to the last that the links republished
// on its topic: a peer that republishes everything it is given hands that
// one straight back.
//
// Contract:
//   - Bridge(topic, payload) says whether a link republishes a message on
//     `topic` here; when it does, the message counts as the links' own.
//   - Before it says yes, Bridge waits (at most 2 seconds) until the watch
//     has had every message this broker took before: an own message that
//     comes back from a peer went to this broker before the peer had it, so
//     it is known by then, however late the watch runs. The wait is a
//     marker that the watch's client publishes to itself on
//     "$bridge-watch/<client ID>", a topic that no "#" subscription sees.
//     The watch takes the bridged topics at QoS 0, so its messages and the
//     markers reach it in the order the broker took them.
//   - Retained messages that a subscription starts with are not counted.
//   - Bridge may be called from any task, several at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/internal/broker/client.h"
#include "common/result.h"

namespace qanto::api::services::connection {

class EchoFilter {
 public:
  // How many of a topic's last own payloads are recognised when they come
  // back.
  static constexpr std::size_t kKept = 32;

  // Watches `filters` on the broker at `broker_address` as `client_id`.
  static Result<std::unique_ptr<EchoFilter>> Watch(const std::string& broker_address, const std::string& client_id,
                                                   const std::vector<std::string>& filters);
  ~EchoFilter();
  EchoFilter(const EchoFilter&) = delete;
  EchoFilter& operator=(const EchoFilter&) = delete;

  bool Bridge(const std::string& topic, std::string_view payload);

 private:
  explicit EchoFilter(std::string marker_topic) : marker_topic_(std::move(marker_topic)) {}

  void seen(const broker::Message& message);
  // Waits until the watch has had what the broker took before the call.
  void catchUp();

  // Payloads as hashes, oldest first.
  struct Topic {
    std::optional<std::size_t> last_bridged;
    // Republished by the links and not seen on the broker yet.
    std::vector<std::size_t> bridged;
    std::vector<std::size_t> own;
  };

  const std::string marker_topic_;
  std::mutex mutex_;
  std::condition_variable caught_up_;
  std::uint64_t markers_sent_ = 0;
  std::uint64_t markers_seen_ = 0;
  std::unordered_map<std::string, Topic> topics_;
  // Last, so that it goes first: no message arrives once it is gone.
  std::shared_ptr<broker::Client> client_;
};

}  // namespace qanto::api::services::connection
