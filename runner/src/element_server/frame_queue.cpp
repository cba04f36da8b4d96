#include "runner/src/element_server/frame_queue.h"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qanto::runner::element_server {

namespace asio = boost::asio;

struct FrameQueue::Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}

  // Woken (cancelled) on the waiting push's strand once the frame is in.
  asio::steady_timer timer;
  frame::MessageFrame frame;
  std::size_t bytes = 0;
  bool admitted = false;  // under the queue's lock
};

bool FrameQueue::has_room_locked(std::size_t bytes) const {
  const std::size_t frames = frames_.size() + rooms_;
  if (frames == 0) return true;
  const std::size_t held = bytes_ + room_bytes_;
  return frames < capacity_ && bytes <= byte_capacity_ && held <= byte_capacity_ - bytes;
}

void FrameQueue::put_locked(frame::MessageFrame frame, std::size_t bytes) {
  frames_.push_back(std::move(frame));
  bytes_ += bytes;
}

bool FrameQueue::try_push_unannounced(frame::MessageFrame& frame) {
  const std::size_t bytes = frame::held_bytes(frame);
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || !has_room_locked(bytes)) return false;
  put_locked(std::move(frame), bytes);
  return true;
}

bool FrameQueue::try_push(frame::MessageFrame& frame) {
  if (!try_push_unannounced(frame)) return false;
  announce();
  return true;
}

// Outside the lock: the woken element does not block on it again.
void FrameQueue::announce() { not_empty_.notify_one(); }

std::optional<FrameQueue::Room> FrameQueue::try_reserve(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || !has_room_locked(bytes)) return std::nullopt;
  ++rooms_;
  room_bytes_ += bytes;
  return Room(this, bytes);
}

FrameQueue::Room::~Room() {
  if (queue_ != nullptr) queue_->release(bytes_, std::nullopt);
}

void FrameQueue::Room::put(frame::MessageFrame frame) {
  std::exchange(queue_, nullptr)->release(bytes_, std::move(frame));
}

void FrameQueue::release(std::size_t room_bytes, std::optional<frame::MessageFrame> frame) {
  std::unique_lock lock(mu_);
  --rooms_;
  room_bytes_ -= room_bytes;
  if (frame) {
    const std::size_t bytes = frame::held_bytes(*frame);
    put_locked(std::move(*frame), bytes);
  }
  // Room given back, or a frame smaller than its room, may let waiting
  // pushes in; the element may be asleep.
  if (admit_waiters(lock) > 0) announce();
}

asio::awaitable<void> FrameQueue::push(frame::MessageFrame frame) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t bytes = frame::held_bytes(frame);
  std::shared_ptr<Waiter> waiter;
  {
    std::unique_lock lock(mu_);
    if (waiters_.empty() && has_room_locked(bytes)) {
      put_locked(std::move(frame), bytes);
      lock.unlock();
      announce();
      co_return;
    }
    // Only a push that has to wait needs a timer to be woken by.
    waiter = std::make_shared<Waiter>(executor);
    waiter->frame = std::move(frame);
    waiter->bytes = bytes;
    waiters_.push_back(waiter);
  }
  // The wake-up is posted to this strand, so it cannot run between the
  // check and the start of the wait.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (waiter->admitted) co_return;
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

frame::MessageFrame FrameQueue::take_locked(std::unique_lock<std::mutex>& lock) {
  frame::MessageFrame taken = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame::held_bytes(taken);
  // A large frame taken out may make room for several small ones.
  admit_waiters(lock);
  return taken;
}

std::size_t FrameQueue::admit_waiters(std::unique_lock<std::mutex>& lock) {
  // Waiting pushes enter strictly in order.
  std::vector<std::shared_ptr<Waiter>> admitted;
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> next = waiters_.front().lock();
    if (next && !has_room_locked(next->bytes)) break;
    waiters_.pop_front();
    if (!next) continue;
    put_locked(std::move(next->frame), next->bytes);
    next->admitted = true;
    admitted.push_back(std::move(next));
  }
  lock.unlock();
  for (auto& waiter : admitted) {
    auto executor = waiter->timer.get_executor();
    asio::post(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
  }
  return admitted.size();
}

frame::MessageFrame FrameQueue::pop() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return !frames_.empty(); });
  return take_locked(lock);
}

std::optional<frame::MessageFrame> FrameQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!not_empty_.wait_for(lock, timeout, [&] { return !frames_.empty(); })) return std::nullopt;
  return take_locked(lock);
}

namespace {

// The bytes of buffers `frame` holds, whatever they hold now.
std::size_t capacity_of(const frame::MessageFrame& frame) {
  std::size_t n = frame.message_id.capacity() + frame.route.capacity() + frame.frame_data.capacity() +
                  frame.slot.capacity();
  if (frame.data) {
    n += frame.data->content_type.capacity() + frame.data->content.capacity() + frame.data->content2.capacity();
  }
  return n;
}

}  // namespace

void FrameQueue::recycle(frame::MessageFrame spent) {
  spent.held.reset();
  if (capacity_of(spent) > kMaxSpareBytes) return;
  std::lock_guard lock(mu_);
  if (spares_.size() < capacity_) spares_.push_back(std::move(spent));
}

frame::MessageFrame FrameQueue::spare() {
  frame::MessageFrame frame;
  std::lock_guard lock(mu_);
  if (!spares_.empty()) {
    frame = std::move(spares_.back());
    spares_.pop_back();
  }
  return frame;
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

std::size_t FrameQueue::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace qanto::runner::element_server
