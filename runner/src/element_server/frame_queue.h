#pragma once

// The input server's frame queue: a bounded first-in first-out queue shared
// by every connection of the server and read by the element. It holds at
// most `capacity` frames and, but for a frame that comes to an empty queue,
// at most `byte_capacity` bytes of frames (see `frame::held_bytes`); a frame has
// room when it stays within both. Connection tasks put frames in, either at
// once when there is room (`try_push`, or `try_reserve` to hold the room
// for a frame still being made), or waiting for room (`push`, a coroutine
// on the connection's strand); the element takes them out, one at a time,
// blocking its thread (`pop`).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runner/src/frame/message_frame.h"

namespace qanto::runner::element_server {

class FrameQueue {
 public:
  // The number of frames the queue holds at most.
  static constexpr std::size_t kCapacity = 20;
  // The bytes of frames it holds at most: two of the largest frames.
  static constexpr std::size_t kByteCapacity = 2 * frame::kMaxFrameSize;
  // The buffers a kept frame may hold: small frames only, so that the kept
  // ones hold little.
  static constexpr std::size_t kMaxSpareBytes = std::size_t{128} << 10;

  explicit FrameQueue(std::size_t capacity = kCapacity, std::size_t byte_capacity = kByteCapacity)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Puts `frame` in when there is room and no waiting push is ahead of it;
  // false (and the frame untouched) otherwise.
  bool try_push(frame::MessageFrame& frame);
  // The same, but the element is not woken for the frame until `announce`:
  // a connection first sends the frame's acknowledgement, so that the
  // sender does not wait for the wake-up.
  bool try_push_unannounced(frame::MessageFrame& frame);
  void announce();

  // Room held for one frame of `bytes` bytes (see `frame::held_bytes`),
  // given only when try_push would put such a frame in now. It counts as a
  // frame in the queue until the frame goes in with `put` (unannounced, as
  // with try_push_unannounced) or the room goes unused. A connection holds
  // room for a large frame, acknowledges it and only then copies its
  // contents out of the message.
  class Room {
   public:
    Room(Room&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), bytes_(other.bytes_) {}
    Room& operator=(Room&&) = delete;
    ~Room();
    void put(frame::MessageFrame frame);

   private:
    friend class FrameQueue;
    Room(FrameQueue* queue, std::size_t bytes) : queue_(queue), bytes_(bytes) {}
    FrameQueue* queue_;
    std::size_t bytes_;
  };
  std::optional<Room> try_reserve(std::size_t bytes);

  // Puts `frame` in, waiting for room as long as needed; waiting pushes are
  // admitted in the order they came. Must run on a strand: the wake-up is
  // posted to the coroutine's executor.
  boost::asio::awaitable<void> push(frame::MessageFrame frame);

  // Takes the oldest frame, blocking the calling thread until there is one.
  frame::MessageFrame pop();
  // The same with a time limit; nothing when it passed first.
  std::optional<frame::MessageFrame> pop_for(std::chrono::milliseconds timeout);

  // Frames the element is done with come back here, so that the
  // connections decode the frames to come into their buffers: buffers made
  // on a connection's thread and freed on the element's cost the C
  // allocator much more than buffers used again. Up to `capacity` small
  // frames are kept (see kMaxSpareBytes); others are freed.
  void recycle(frame::MessageFrame spent);
  // A kept frame to decode into, or a new one.
  frame::MessageFrame spare();

  std::size_t size() const;
  // The bytes of the frames in the queue now.
  std::size_t bytes() const;

 private:
  struct Waiter;

  bool has_room_locked(std::size_t bytes) const;
  void put_locked(frame::MessageFrame frame, std::size_t bytes);
  frame::MessageFrame take_locked(std::unique_lock<std::mutex>& lock);
  // Lets in the waiting pushes that now fit, in order, and wakes them once
  // it has given up the lock; how many came in.
  std::size_t admit_waiters(std::unique_lock<std::mutex>& lock);
  // Gives back held room, then lets in what fits; `frame`, when given,
  // goes in first.
  void release(std::size_t room_bytes, std::optional<frame::MessageFrame> frame);

  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<frame::MessageFrame> frames_;
  std::size_t bytes_ = 0;
  // Room held (see Room), counted with the frames.
  std::size_t rooms_ = 0;
  std::size_t room_bytes_ = 0;
  // Pushes that wait for room, oldest first. A waiter whose task ended
  // (the runtime went away) has expired and is skipped.
  std::list<std::weak_ptr<Waiter>> waiters_;
  std::vector<frame::MessageFrame> spares_;
};

}  // namespace qanto::runner::element_server
