#pragma once

// The agent's MQTT broker: the `mosquitto` program, run as a supervised
// child with a configuration generated at each start (anonymous access,
// nothing persisted, messages up to kMessageSizeLimit, a TCP and a
// websocket listener on every interface).

#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/command/command.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::broker {

// The largest message payload the broker takes (mosquitto's
// message_size_limit); a larger one is dropped. Above the largest message
// the system sends: what an element sends its agent is at most 64 MiB,
// which leaves room for an envelope, even a base64 one.
inline constexpr std::size_t kMessageSizeLimit = std::size_t{96} << 20;  // 96 MiB

class BrokerRun;

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Stops the broker and its supervision; later calls do nothing.
  void Cleanup();

  int port() const { return port_; }
  int ws_port() const { return ws_port_; }

 private:
  friend Result<std::shared_ptr<Server>> NewServer(int port, int ws_port);

  Server(int port, int ws_port, std::vector<std::string> argv);
  // Runs on the supervision thread, which starts every run of the broker:
  // the first start, then a new start whenever the broker ends on its own.
  void Supervise(std::promise<Result<void>> started);
  // Starts the broker once and waits until it listens or has ended.
  Result<void> StartOnce();
  bool Stopping();

  const int port_;
  const int ws_port_;
  // The program and its first arguments; the configuration follows.
  const std::vector<std::string> argv_;
  // The broker's own context: it ends in `Cleanup`, not with the
  // application, so the broker outlives every clean-up job that still
  // publishes.
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::shared_ptr<BrokerRun> current_;

  std::once_flag cleanup_once_;
  std::thread supervisor_;
};

// Starts the broker with a TCP listener on `port` and a websocket listener
// on `ws_port`, trying twice, 0.5 seconds apart. When both attempts fail:
// "after 2 attempts, last error: ..." naming the listener that could not be
// opened.
Result<std::shared_ptr<Server>> NewServer(int port, int ws_port);

// Starts the broker on the ports of the settings and registers its
// clean-up job "mqtt broker"; returns "mqtt://localhost:<MQTTPort>". Logs
// "cannot start broker", runs the clean-up jobs and exits with status 1
// when it cannot start.
std::string MustStart();

}  // namespace qanto::broker
