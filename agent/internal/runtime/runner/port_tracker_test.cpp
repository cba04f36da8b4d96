#include "agent/internal/runtime/runner/port_tracker.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qanto::runtime::runner {
namespace {

// A listener on all IPv4 addresses on a port the kernel picks.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint32_t port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(PortTrackerTest, HandsOutPortsInOrderAndAgainAfterRelease) {
  Listener probe;  // a free range right above a port the kernel chose
  std::uint32_t first = probe.port + 1;
  PortTracker tracker(first);
  auto a = tracker.GetPort();
  auto b = tracker.GetPort();
  ASSERT_TRUE(a && b);
  // Another program may hold one of them; the tracker only ever goes up.
  EXPECT_GE(*a, first);
  EXPECT_GT(*b, *a);
  tracker.ReleasePort(*a);
  tracker.ReleasePort(*b);
  EXPECT_EQ(*tracker.GetPort(), *a);
  EXPECT_EQ(*tracker.GetPort(), *b);
}

TEST(PortTrackerTest, BusyPortIsSkippedAndStaysSkipped) {
  Listener busy;
  PortTracker tracker(busy.port);
  auto port = tracker.GetPort();
  ASSERT_TRUE(port);
  EXPECT_GT(*port, busy.port);
  ::close(busy.fd);
  busy.fd = -1;
  tracker.ReleasePort(*port);
  // The port that was busy is not tried again until released.
  EXPECT_EQ(*tracker.GetPort(), *port);
  tracker.ReleasePort(busy.port);
  EXPECT_EQ(*tracker.GetPort(), busy.port);
}

TEST(PortTrackerTest, RunningPastTheLastPortFails) {
  PortTracker tracker(65535);
  // 65535 may be free or busy; after it, nothing is left.
  (void)tracker.GetPort();
  auto none = tracker.GetPort();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no free port from 65535");
}

}  // namespace
}  // namespace qanto::runtime::runner
