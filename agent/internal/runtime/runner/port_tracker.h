#pragma once

// Hands out the TCP ports of one kind (element server ports, preview ports)
// from a first port upwards: each call gives the lowest port that is
// neither handed out nor found busy and that a listener on all IPv4
// addresses can bind now. A busy port stays skipped until it is released.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "common/result.h"

namespace qanto::runtime::runner {

class PortTracker {
 public:
  explicit PortTracker(std::uint32_t starting_port) : startingPort_(starting_port) {}

  // "no free port from <first port>" once every port up to 65535 is taken.
  Result<std::uint32_t> GetPort();
  void ReleasePort(std::uint32_t port);

 private:
  const std::uint32_t startingPort_;
  std::mutex mu_;
  std::set<std::uint32_t> ports_;
};

std::shared_ptr<PortTracker> NewPortTracker(std::uint32_t starting_port);

// True when a TCP listener on all IPv4 addresses can be opened on the port.
bool IsPortFree(std::uint32_t port);

}  // namespace qanto::runtime::runner
