#pragma once

// The element's input server: a TLS websocket server on the element's port
// to which the output clients of the upstream elements connect. Each
// connection decodes element frames, puts them into one bounded queue
// shared by all connections and acknowledges those whose sender asked for
// it; the element takes the frames out one at a time. Owns its own
// multi-threaded runtime; destroying the server ends every task and closes
// the listener and all connections.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "runner/src/element_server/frame_queue.h"
#include "runner/src/element_server/link_keys.h"
#include "runner/src/fps/rolling_fps.h"
#include "runner/src/frame/message_frame.h"
#include "runner/src/lib/runtime.h"
#include "runner/src/settings/settings.h"

namespace qanto::runner::element_server {

// The largest websocket message a link takes.
inline constexpr std::size_t kReadMessageMax = frame::kMaxFrameSize;

// Worker threads of a link runtime: the few links of an element keep one
// thread busy at most, and every hand-over between two threads costs a
// wake-up per frame.
inline constexpr std::size_t kLinkThreads = 1;

// A frame as the element receives it: the contents decompressed; without a
// data part the contents and the content type are empty.
struct ReceivedFrame {
  // The frame's own fields, which the element is not shown.
  std::int32_t message_type = 0;
  std::string message_id;
  std::string route;
  bool no_ack = false;

  std::string frame_data;
  std::string slot;
  frame::Bytes content;
  frame::Bytes content2;
  std::string content_type;

  // What the frame came in, its texts moved out above: `Server::recycle`
  // takes it back for the frames to come.
  frame::MessageFrame source;
};

class Server {
 public:
  struct Options {
    // How long a connection that arrived before the deployment's keys may
    // wait for them once it has sent something; nothing it sends is read
    // until then.
    std::chrono::milliseconds key_wait = std::chrono::seconds(30);
    // The bytes of frames the queue holds at most (see FrameQueue).
    std::size_t queue_bytes = FrameQueue::kByteCapacity;
    // Worker threads of the server's runtime.
    std::size_t threads = kLinkThreads;
  };

  // `settings`: the copy of the runner settings the server works with
  // (the key pair text and the frame-rate switches). `known_keys`: the
  // deployment's keys, read whenever a client is checked.
  Server(settings::Settings settings, KnownKeys known_keys, Options options);
  explicit Server(settings::Settings settings) : Server(std::move(settings), global_deployment_keys(), Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `address` (host:port; a host name is resolved and the first
  // address that can be listened on is used) and starts accepting
  // connections in the background. Returns once the server listens, with
  // the address it listens on, or why it cannot. `lossless` false lets
  // frames whose sender asked for no acknowledgement be dropped when the
  // queue is full; every other frame waits for room.
  Result<boost::asio::ip::tcp::endpoint> start(std::string_view address, bool lossless);

  // Blocks until the next frame is queued and returns it with its contents
  // decompressed. Fails (the frame is lost) when a content is not zstd or
  // exceeds the content ceiling. With a `timeout`, nothing when none came.
  Result<ReceivedFrame> wait_for_frame();
  std::optional<Result<ReceivedFrame>> wait_for_frame(std::chrono::milliseconds timeout);
  // Gives the buffers of a frame the element is done with back to the
  // connections, which decode frames to come into them (see
  // FrameQueue::recycle).
  void recycle(ReceivedFrame done);

  // Frames in the queue now and their bytes; frames dropped so far because
  // it was full.
  std::size_t queued() const;
  std::size_t queued_bytes() const;
  std::uint64_t dropped() const;

  struct Shared;

 private:
  Result<ReceivedFrame> received(frame::MessageFrame frame);

  // First, so that it is destroyed last: the tasks hold what they use.
  std::unique_ptr<Runtime> runtime_;
  const settings::Settings settings_;
  std::shared_ptr<Shared> shared_;
  fps::RollingFPS fps_;
};

}  // namespace qanto::runner::element_server
