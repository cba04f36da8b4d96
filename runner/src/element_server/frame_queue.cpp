#include "runner/src/element_server/frame_queue.h"

#include <utility>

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
  bool admitted = false;  // under the queue's lock
};

bool FrameQueue::try_push_unannounced(frame::MessageFrame& frame) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || frames_.size() >= capacity_) return false;
  frames_.push_back(std::move(frame));
  return true;
}

bool FrameQueue::try_push(frame::MessageFrame& frame) {
  if (!try_push_unannounced(frame)) return false;
  announce();
  return true;
}

// Outside the lock: the woken element does not block on it again.
void FrameQueue::announce() { not_empty_.notify_one(); }

asio::awaitable<void> FrameQueue::push(frame::MessageFrame frame) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::unique_lock lock(mu_);
    if (waiters_.empty() && frames_.size() < capacity_) {
      frames_.push_back(std::move(frame));
      lock.unlock();
      announce();
      co_return;
    }
    // Only a push that has to wait needs a timer to be woken by.
    waiter = std::make_shared<Waiter>(executor);
    waiter->frame = std::move(frame);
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
  std::shared_ptr<Waiter> admitted;
  while (!waiters_.empty() && !admitted) {
    admitted = waiters_.front().lock();
    waiters_.pop_front();
  }
  if (admitted) {
    frames_.push_back(std::move(admitted->frame));
    admitted->admitted = true;
  }
  lock.unlock();
  if (admitted) {
    auto executor = admitted->timer.get_executor();
    asio::post(executor, [admitted = std::move(admitted)] { admitted->timer.cancel(); });
  }
  return taken;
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

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

}  // namespace qanto::runner::element_server
