#pragma once

// The element's output client: one output link (a TLS websocket pinned to
// the downstream element's public key) per downstream input slot. Every
// frame goes to every link; when lossless, a send returns only once every
// downstream element has acknowledged its copy, so acknowledgements pace
// the sender, and the sending thread itself writes the copies and reads the
// acknowledgements. When lossy, small frames are compressed on two threads
// of the client's own and the links are written by another, each taking its
// work in groups. Owns its runtimes; destroying the client ends its tasks
// and closes the links.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "runner/src/fps/rolling_fps.h"
#include "runner/src/frame/frame_data.h"
#include "runner/src/lib/runtime.h"
#include "runner/src/settings/settings.h"

namespace qanto::runner::element_client {

// The host-and-port text of a link address: what follows "ws://" or
// "wss://" up to the first "/" (or the end); nothing for any other prefix.
std::optional<std::string> extract_host_and_port(std::string_view address);

class Client {
 public:
  struct Options {
    // The connection attempts of one link, and the pause between two.
    int attempts = 10;
    std::chrono::milliseconds retry_delay = std::chrono::seconds(3);
    // What a lossy link holds while it is behind (frames, bytes); past
    // either the oldest frames are dropped.
    std::size_t max_backlog = 32;
    std::size_t max_backlog_bytes = std::size_t{64} << 20;
    // Worker threads of a lossy client's runtime, which writes to the
    // links; a lossy client compresses and encodes its small sends on a
    // thread of its own meanwhile. A lossless client has neither: each send
    // does its link work itself while it waits.
    std::size_t threads = 1;
  };

  // Reads a fresh copy of the runner settings.
  using SettingsSource = std::function<Result<settings::Settings>()>;

  // `settings`: the copy taken at construction (the element's key pair and
  // the frame-rate switches); `fresh`: read at each `start` for the
  // deployment's addresses and keys.
  Client(bool lossless, settings::Settings settings, SettingsSource fresh, Options options);
  Client(bool lossless, settings::Settings settings)
      : Client(lossless, std::move(settings), &settings::get_global_settings, Options{}) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects one link per host slot, in order, and then starts their
  // listeners. A link whose downstream element refuses the connection or
  // fails a handshake is tried again (the attempts of Options); a server
  // that presents another key than the pinned one fails at once. Links
  // connected before a failure stay.
  Result<void> start(const std::vector<frame::HostSlot>& addrs);

  // Sends one frame to every link: the contents compressed once (none for
  // message type 1), one copy per link with its own message ID and slot.
  // When lossless, waits for every copy's acknowledgement; a copy whose
  // link is lost counts as done.
  Result<void> send(std::int32_t message_type, const frame::FrameData& frame_data, std::string route,
                    std::string content_type, std::span<const std::uint8_t> content,
                    std::span<const std::uint8_t> content2);

  // The close frame: type 2, empty frame data, route "close_element", two
  // empty contents. Even when lossy it returns only once the close frame
  // (and so every frame before it) is written to every link, so that an
  // element that ends right after it does not lose its last frames.
  Result<void> send_close();

  std::size_t link_count() const;
  // Frames dropped so far because a lossy link was behind, over all links.
  std::uint64_t dropped() const;

  struct Link;
  struct Send;
  struct SendQueue;
  struct Copy;
  class BufferPool;

 private:
  Result<void> send_frame(std::int32_t message_type, const frame::FrameData& frame_data, std::string route,
                          std::string content_type, std::span<const std::uint8_t> content,
                          std::span<const std::uint8_t> content2, bool wait_written);
  // Compresses the contents once and hands one copy to each link.
  Result<void> deliver(Send& send, std::span<const std::uint8_t> content, std::span<const std::uint8_t> content2);
  // The same, but the copies are only made, into `copies`.
  Result<void> prepare(Send& send, std::span<const std::uint8_t> content, std::span<const std::uint8_t> content2,
                       std::vector<Copy>& copies);
  // Lossy sends with small contents: queued for the sends' threads, waiting
  // while the queue is full; taken there in groups, which reach the links in
  // the order they were taken. A larger one waits
  // until the queue is done and is delivered by the sending thread, with
  // zstd's workers: it keeps its order, and no copy of it is held.
  void queue_send(Send send);
  void wait_for_queued_sends();
  void take_sends();

  // The buffers of copies the links wrote, and of the contents of lossy
  // sends once compressed, for the frames to come.
  std::shared_ptr<BufferPool> copy_buffers_;
  std::unique_ptr<BufferPool> content_buffers_;
  // First but for the pools, so that it is destroyed last: the tasks hold
  // what they use.
  std::unique_ptr<Runtime> runtime_;
  const bool lossless_;
  const settings::Settings settings_;
  SettingsSource fresh_;
  const Options options_;
  fps::RollingFPS fps_;
  mutable std::mutex links_mu_;
  std::vector<std::shared_ptr<Link>> links_;
  // Lossy clients only: the threads that compress and encode the queued
  // sends, a group at a time each.
  std::unique_ptr<Runtime> send_runtime_;
  std::unique_ptr<SendQueue> sends_;
};

}  // namespace qanto::runner::element_client
