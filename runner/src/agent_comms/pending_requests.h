#pragma once

// The requests that wait for their reply: request ID to the one-shot slot
// that the reading task fills. The meeting point of `send` and the reading
// task; both hold its lock only for one short step.

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runner/src/agent_comms/message.h"

namespace qanto::runner::agent_comms {

class PendingRequests {
 public:
  // A reply, or nothing when the link ended before it came.
  using Reply = std::optional<WebSocketMessage>;

  // Registers a slot under `request_id`; nullopt when the link has ended,
  // so that no reply can come any more.
  std::optional<std::future<Reply>> add(const std::string& request_id);
  // Drops the slot of a request whose write failed.
  void withdraw(const std::string& request_id);
  // Fills the slot waiting under the message's request ID; false when none
  // waits.
  bool deliver(WebSocketMessage& message);
  // The link has ended: every waiting slot gets nothing, later adds fail.
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::promise<Reply>> slots_;
};

}  // namespace qanto::runner::agent_comms
