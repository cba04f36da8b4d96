/*
 * Runs the throttle as a small state machine: Request runs or holds an action, Open arms the
 * timer, and the timer's handler either leaves the window closed or runs the held action and opens
 * the next one. The fields have no lock, so calls must come from the strand given to New.
 */
#include "agent/internal/runtime/agentcomms/publish_window.h"

namespace qanto::runtime::agentcomms {

PublishWindow::PublishWindow(boost::asio::any_io_executor strand, std::chrono::milliseconds window)
    : timer_(std::move(strand)), window_(window) {}

std::shared_ptr<PublishWindow> PublishWindow::New(boost::asio::any_io_executor strand,
                                                  std::chrono::milliseconds window) {
  return std::shared_ptr<PublishWindow>(new PublishWindow(std::move(strand), window));
}

void PublishWindow::Request(std::function<void()> action) {
  if (open_) {
    held_ = std::move(action);
    return;
  }
  action();
  Open();
}

void PublishWindow::Open() {
  open_ = true;
  timer_.expires_after(window_);
  // Cancelling cannot recall a handler that is already queued with success, so it carries its
  // window's number and does nothing once that window is no longer the current one.
  timer_.async_wait([weak = weak_from_this(), window = ++windows_](const boost::system::error_code& ec) {
    auto self = weak.lock();
    // Cancelled, or the window was closed before its end ran.
    if (ec || !self || !self->open_ || self->windows_ != window) return;
    self->open_ = false;
    if (!self->held_) return;
    auto action = std::move(self->held_);
    self->held_ = nullptr;
    action();
    self->Open();
  });
}

void PublishWindow::Flush() {
  // Taken out first, because Cancel clears held_.
  auto action = std::move(held_);
  Cancel();
  if (action) action();
}

void PublishWindow::Cancel() {
  held_ = nullptr;
  open_ = false;
  timer_.cancel();
}

}  // namespace qanto::runtime::agentcomms
