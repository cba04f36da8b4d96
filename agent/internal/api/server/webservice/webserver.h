#pragma once

// The agent's HTTP listener: a router served over HTTP/1.1 by I/O threads,
// one io_context each, connections dealt out to them in turn; handlers run
// on a worker pool so that they may block (routes that never block run on
// the I/O thread). Each connection is a Connection (connection.h), with its
// time limits. Built by NewServer from options, as the agent assembles it.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/internal/api/server/webservice/connection.h"
#include "agent/internal/api/server/webservice/router.h"
#include "agent/internal/api/server/webservice/worker_pool.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::server::webservice {

class Api;

class Webserver {
 public:
  Webserver();
  Webserver(const Webserver&) = delete;
  Webserver& operator=(const Webserver&) = delete;
  // Stops serving and joins every thread.
  ~Webserver();

  Router& router() { return router_; }
  // The API framework, once WithOpenAPI has added it; nullptr before.
  Api* api() { return api_.get(); }
  void SetApi(std::unique_ptr<Api> api);

  // The listen address: "host:port", host empty for every interface.
  const std::string& Addr() const { return addr_; }
  void SetAddr(std::string host, int port);
  // The listen port; after Listen, the port actually bound (so a port of 0
  // becomes the one the system chose).
  int GetPort() const { return port_; }

  // Every request body is limited to this many bytes (0: no limit); after a
  // body went over it the connection closes once the answer is sent.
  void SetMaxBodySize(std::uint64_t bytes) { max_body_size_ = bytes; }
  // The time limits of a connection waiting for a request head (defaults:
  // kHeadReadTime and kKeepAliveIdleTime).
  void SetConnectionLimits(ConnectionLimits limits) { limits_ = limits; }

  // Binds and listens on the listen address; the errors read as Go's
  // ("listen tcp :3001: bind: Address already in use").
  Result<void> Listen();

  // Serves until Stop: logs "webserver listening", listens (when Listen was
  // not called), checks with a probe that the listener accepts connections
  // and then marks the server running. A failure to listen or serve logs
  // "cannot serve webserver", and a probe that cannot connect "cannot
  // connect to webserver"; both run the clean-up jobs and end the process
  // with status 1.
  Result<void> Run();
  // Run in a thread that the server owns.
  void Start();
  // Blocks until the readiness probe has reached the listener.
  void WaitRunning() const { running_.wait(); }

  // Stops accepting, ends the contexts of the requests in progress, waits
  // for their handlers and closes every connection.
  void Stop();

 private:
  boost::asio::awaitable<void> Accept();
  void Probe();
  boost::system::error_code ListenOn(const boost::asio::ip::tcp::endpoint& endpoint, bool dual_stack,
                                     std::string_view& step);

  Router router_;
  std::unique_ptr<Api> api_;
  std::string host_;
  int port_ = 0;
  std::string addr_;
  std::uint64_t max_body_size_ = 0;
  ConnectionLimits limits_;

  // One per I/O thread; the first also runs the acceptor.
  std::vector<std::unique_ptr<boost::asio::io_context>> io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  WorkerPool workers_;
  Context base_context_;
  CancelFunc cancel_base_;
  // What the connections share, set when serving starts.
  std::optional<Connection::Shared> shared_;

  std::promise<void> running_promise_;
  std::shared_future<void> running_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::vector<std::thread> io_threads_;
  std::thread probe_thread_;
  std::thread run_thread_;
};

// An option of NewServer: adds something to the server under construction.
using ServerOptions = std::function<Result<void>(Webserver&)>;

// The server with the router and the listen address ":" + `Port`, after the
// options ran in order; the first failing option's error is returned.
Result<std::unique_ptr<Webserver>> NewServer(const std::vector<ServerOptions>& options);

}  // namespace qanto::api::server::webservice
