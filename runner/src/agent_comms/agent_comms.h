#pragma once

// The push dispatcher of the element's end of the agent link: it keeps what
// the begin and key pushes deliver and raises the wake-up signals that the
// Python class waits on. Shared by the link's reading task and the class.

#include <memory>
#include <mutex>
#include <string_view>

#include "runner/src/agent_comms/message.h"
#include "runner/src/lib/notify.h"
#include "runner/src/settings/settings.h"

namespace qanto::runner::agent_comms {

// The request IDs under which the agent sends its pushes.
inline constexpr std::string_view kKeyRequest = "key-request";
inline constexpr std::string_view kBeginRequest = "begin-request";
inline constexpr std::string_view kEndRequest = "end-request";
inline constexpr std::string_view kRefreshRequest = "refresh-request";

class AgentComms {
 public:
  enum class Handled { kHandled, kInvalid };

  // Handles one push. kInvalid when the request ID names no push, or when a
  // begin or key push does not carry an object of texts (which the agent
  // never sends); the caller reports such a message and drops it.
  Handled handle_message(const WebSocketMessage& message);

  // Raised by each begin-request, after the begin map is stored.
  const std::shared_ptr<Notify>& begin_signal() const { return begin_signal_; }
  // Raised by each refresh-request.
  const std::shared_ptr<Notify>& refresh_signal() const { return refresh_signal_; }

  settings::StringMap begin_map() const;
  settings::StringMap key_map() const;

 private:
  std::shared_ptr<Notify> begin_signal_ = std::make_shared<Notify>();
  std::shared_ptr<Notify> refresh_signal_ = std::make_shared<Notify>();
  mutable std::mutex begin_mu_;
  settings::StringMap begin_map_;
  mutable std::mutex key_mu_;
  settings::StringMap key_map_;
};

}  // namespace qanto::runner::agent_comms
