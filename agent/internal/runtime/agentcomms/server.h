#pragma once

// The agent link server's transport: a websocket server on the loopback
// interface that accepts one connection per element process on any path,
// answers every message as the protocol says, registers each connection
// under the deployment ID and element key of its first admitted message,
// and sends the agent's pushes to registered connections. Its table of
// registered connections is the agent's one table of linked elements.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "agent/internal/runtime/agentcomms/protocol.h"
#include "common/result.h"

namespace qanto::runtime::agentcomms {

// Who a connection is: the deployment ID and element key of its first
// valid message.
struct Identity {
  std::string deployment_id;
  std::string element_key;
};

// One accepted connection, for the handlers; never reused.
using LinkId = std::uint64_t;

// How a link ended.
struct LinkEnd {
  // Empty when no message of the link was admitted.
  Identity identity;
  // Every deployment ID and element key the connection was registered
  // under when it ended (a key claimed by an earlier connection is not).
  std::vector<Identity> registered;
  // "complete" or "exception" was received.
  bool completed = false;
  // The close code (1006 for a connection dropped without a close frame,
  // 0 for a read error that is no closure).
  int close_code = 0;
  // The read error that ended the link.
  std::string error;
};

struct Handlers {
  // Whether the element a message names may use the link: none admits it,
  // a text refuses it with that error reply (the message then has no other
  // effect). Asked for the first message that passes the checks and for
  // every later one naming another deployment ID or element key than the
  // first. Called on the connection's reading task; must not block.
  std::function<std::optional<std::string>(const MessageContainer&)> admit;
  // A message that passed the checks and was admitted, after its answer
  // was sent. Called on the connection's reading task, one message at a
  // time, in arrival order.
  std::function<void(LinkId, const MessageContainer&)> on_message;
  // A connection ended, after its last on_message, once it has left the
  // table. Called for every connection whose upgrade succeeded.
  std::function<void(LinkId, const LinkEnd&)> on_end;
};

class Server {
 public:
  // Listens on the loopback interface (IPv4, and IPv6 when the host has
  // it) on `port`; 0 picks a free port.
  static Result<std::unique_ptr<Server>> NewServer(std::uint16_t port, Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port_; }

  // Sends a push to every connection registered for the deployment;
  // returns how many it was queued for.
  std::size_t Push(std::string_view deployment_id, std::string_view name, const boost::json::value& message);
  // Sends a push to the one element; false when it is not connected.
  bool PushTo(std::string_view deployment_id, std::string_view element_key, std::string_view name,
              const boost::json::value& message);

  // The element keys registered for the deployment, sorted.
  std::vector<std::string> Elements(std::string_view deployment_id);

  // Stops accepting and closes every connection (the handlers hear of the
  // links that end); called by the destructor. Not to be called from a
  // handler.
  void Stop();

  class Connection;

 private:
  Server(Handlers handlers);
  void Register(const MessageContainer& message, const std::shared_ptr<Connection>& connection);
  // Takes the connection out of the table; the identities it held.
  std::vector<Identity> Remove(const Connection& connection);

  friend class Connection;
  struct Listener;

  Handlers handlers_;
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  // Deployment ID to element key to connection.
  std::map<std::string, std::map<std::string, std::weak_ptr<Connection>>, std::less<>> connections_;
  std::vector<std::weak_ptr<Connection>> all_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  LinkId next_link_ = 0;
};

}  // namespace qanto::runtime::agentcomms
