#pragma once

// Throttles a repeated publish to at most one per window without losing
// the last one: the first request runs at once and opens a window;
// requests inside the window are held, the last held one runs when the
// window closes (and opens the next window). Lives on one strand: every
// call and every run of an action happens there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qanto::runtime::agentcomms {

class PublishWindow : public std::enable_shared_from_this<PublishWindow> {
 public:
  static std::shared_ptr<PublishWindow> New(boost::asio::any_io_executor strand, std::chrono::milliseconds window);
  PublishWindow(const PublishWindow&) = delete;
  PublishWindow& operator=(const PublishWindow&) = delete;

  void Request(std::function<void()> action);
  // Runs the held action now, if any; no window stays open.
  void Flush();
  // Drops the held action; no window stays open.
  void Cancel();

 private:
  PublishWindow(boost::asio::any_io_executor strand, std::chrono::milliseconds window);
  void Open();

  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds window_;
  bool open_ = false;
  // Counts the windows opened, so that the end of a closed one is ignored.
  std::uint64_t windows_ = 0;
  std::function<void()> held_;
};

}  // namespace qanto::runtime::agentcomms
