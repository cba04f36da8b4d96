#pragma once

// For tests that start brokers on ports they pick: the test process moves
// into a network namespace of its own, with loopback only, before anything
// else runs. ctest runs every test case as a process of its own, so a port
// found free there stays free until the test uses it, however many tests
// run at once. Entering a namespace needs root, as the end-to-end tests do;
// a test process that cannot enter one fails rather than races.

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qanto::broker::testing {

// Enters a new network namespace and brings its loopback up; ends the
// process with status 1 when either fails. Call it from a namespace-scope
// initialiser, before any thread starts.
inline bool EnterOwnNetwork() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "cannot %s for this test process: %s\n", what, std::strerror(errno));
    std::exit(1);
  };
  if (::unshare(CLONE_NEWNET) != 0) fail("enter a network namespace of its own");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("open a socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("read the loopback's flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("bring the loopback up");
  ::close(fd);
  return true;
}

// A loopback port that nothing listens on now; in a namespace of the
// process's own it stays free until the test uses it.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qanto::broker::testing
