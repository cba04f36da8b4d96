/*
 * Tests a port by binding and listening on it, then closes the probe, so a port handed out is
 * reserved in the tracker's set but not in the kernel.
 */
#include "agent/internal/runtime/runner/port_tracker.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qanto::runtime::runner {

bool IsPortFree(std::uint32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

Result<std::uint32_t> PortTracker::GetPort() {
  std::lock_guard lock(mu_);
  // A 32-bit counter can reach 65536 and end the loop, where 16 bits would wrap to 0.
  for (std::uint32_t port = startingPort_; port <= 65535; ++port) {
    if (ports_.contains(port)) continue;
    // Recorded before the probe, so later calls pass over a busy port without testing it.
    ports_.insert(port);
    if (IsPortFree(port)) return port;
  }
  return Errorf("no free port from {}", startingPort_);
}

void PortTracker::ReleasePort(std::uint32_t port) {
  std::lock_guard lock(mu_);
  ports_.erase(port);
}

std::shared_ptr<PortTracker> NewPortTracker(std::uint32_t starting_port) {
  return std::make_shared<PortTracker>(starting_port);
}

}  // namespace qanto::runtime::runner
