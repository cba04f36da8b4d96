#pragma once

// The element's end of the agent link: one websocket client connection to
// the agent, requests with fresh IDs whose replies are matched by a reading
// task, and the agent's pushes handed to the push dispatcher. Owns its own
// multi-threaded runtime; the blocking calls are made from the Python
// thread, one at a time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/result.h"
#include "runner/src/agent_comms/agent_comms.h"
#include "runner/src/agent_comms/pending_requests.h"
#include "runner/src/lib/notify.h"
#include "runner/src/lib/runtime.h"

namespace qanto::runner::agent_comms {

// A wait that can no longer end with what it waits for: the link ended
// (or was never made).
const Error& ErrLinkClosed();

class AgentCommsServer {
 public:
  // The element's identity, written into every message; nothing is
  // connected yet.
  AgentCommsServer(std::string element_name, std::string element_version, std::string element_key,
                   std::string deployment_id);
  ~AgentCommsServer();
  AgentCommsServer(const AgentCommsServer&) = delete;
  AgentCommsServer& operator=(const AgentCommsServer&) = delete;

  // Connects to the agent at `address` (an absolute ws URL), once, and
  // starts the reading task. A second call opens a second connection, which
  // becomes the one written to.
  Result<void> start(std::string_view address);

  // Sends one request. Nothing when there is no connection (with a printed
  // line), when the write fails or when `no_await` is set; else the reply,
  // written again as JSON text. Fails with ErrLinkClosed when the link ends
  // before the reply comes.
  Result<std::optional<std::string>> send(std::string type_, boost::json::value payload, bool no_await);

  // Waits for the begin push (at once when one came since the last wait),
  // stores the begin and key maps in the settings record and returns the
  // begin map. Fails with ErrLinkClosed when the link has ended or was never
  // made, and with the settings record's error when it cannot be built.
  Result<settings::StringMap> wait_until_begin();

  // Ends the reading task and closes the connection with a close frame.
  void shutdown();

  const std::shared_ptr<AgentComms>& agent_comms() const { return agent_comms_; }

  // One connection; public only for the reading task's helpers.
  struct Link;

 private:
  std::shared_ptr<Link> current_link();

  // First, so that it is destroyed last: every task it runs holds shared
  // references to what it uses.
  std::unique_ptr<Runtime> runtime_;
  const std::string element_name_;
  const std::string element_version_;
  const std::string element_key_;
  const std::string deployment_id_;
  std::shared_ptr<PendingRequests> pending_requests_ = std::make_shared<PendingRequests>();
  std::shared_ptr<AgentComms> agent_comms_ = std::make_shared<AgentComms>();
  std::shared_ptr<Notify> shutdown_signal_ = std::make_shared<Notify>();
  // Held for one write (or the close); the write half of the connection.
  std::mutex sink_mu_;
  std::shared_ptr<Link> sink_;
};

}  // namespace qanto::runner::agent_comms
