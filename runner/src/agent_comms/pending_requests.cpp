/*
 * Pairs each sent request with its reply through a promise that is filled once, by `deliver` or by
 * `close`.
 */
#include "runner/src/agent_comms/pending_requests.h"

#include <utility>

namespace qanto::runner::agent_comms {

std::optional<std::future<PendingRequests::Reply>> PendingRequests::add(const std::string& request_id) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  std::promise<Reply> slot;
  auto reply = slot.get_future();
  slots_.insert_or_assign(request_id, std::move(slot));
  return reply;
}

// Does nothing if `deliver` or `close` has already taken the slot.
void PendingRequests::withdraw(const std::string& request_id) {
  std::lock_guard lock(mu_);
  slots_.erase(request_id);
}

bool PendingRequests::deliver(WebSocketMessage& message) {
  std::promise<Reply> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(message.request_id);
    if (it == slots_.end()) return false;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  // Set outside the lock, so a woken requester never contends for it. The message is moved from
  // only on this path; on false it is intact.
  slot.set_value(std::move(message));
  return true;
}

void PendingRequests::close() {
  std::map<std::string, std::promise<Reply>> released;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    released.swap(slots_);
  }
  for (auto& [id, slot] : released) slot.set_value(std::nullopt);
}

}  // namespace qanto::runner::agent_comms
