/*
 * Routes each agent push by its request ID: begin and key pushes replace a stored map, begin and
 * refresh pushes raise a signal. Each map has its own mutex, and the getters return copies, so
 * readers never hold a reference into shared state.
 */
#include "runner/src/agent_comms/agent_comms.h"

#include <optional>
#include <utility>

#include "runner/src/lib/output.h"

namespace qanto::runner::agent_comms {
namespace {

// All or nothing: {"a":"x","b":1} gives nullopt because of `b`, while {} gives an empty map.
std::optional<settings::StringMap> text_map(const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  settings::StringMap out;
  for (const auto& member : value.get_object()) {
    if (!member.value().is_string()) return std::nullopt;
    out.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return out;
}

}  // namespace

AgentComms::Handled AgentComms::handle_message(const WebSocketMessage& message) {
  const std::string& id = message.request_id;
  if (id == kRefreshRequest) {
    print_line("Received Refresh Request!");
    refresh_signal_->raise();
    return Handled::kHandled;
  }
  if (id == kBeginRequest) {
    auto map = text_map(message.message);
    // Nothing has been stored or raised yet, so a bad push leaves the earlier map as it was.
    if (!map) return Handled::kInvalid;
    std::lock_guard lock(begin_mu_);
    begin_map_ = std::move(*map);
    // Raised only after the store, so a woken waiter cannot read the map from before this push.
    begin_signal_->raise();
    return Handled::kHandled;
  }
  if (id == kKeyRequest) {
    auto map = text_map(message.message);
    if (!map) return Handled::kInvalid;
    std::lock_guard lock(key_mu_);
    key_map_ = std::move(*map);
    return Handled::kHandled;
  }
  if (id == kEndRequest) {
    print_line("Received End Request");
    return Handled::kHandled;
  }
  return Handled::kInvalid;
}

settings::StringMap AgentComms::begin_map() const {
  std::lock_guard lock(begin_mu_);
  return begin_map_;
}

settings::StringMap AgentComms::key_map() const {
  std::lock_guard lock(key_mu_);
  return key_map_;
}

}  // namespace qanto::runner::agent_comms
