/*
 * Turns wake-ups into bytes in a non-blocking pipe, which keep the read end readable until
 * drained.
 */
#include "agent/internal/utils/waker.h"

#include <fcntl.h>
#include <unistd.h>

namespace qanto::utils {

Waker::Waker() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Waker::~Waker() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Waker::Wake() {
  char b = 1;
  // A full pipe refuses the byte, but it is readable already.
  ssize_t ignored = ::write(fds_[1], &b, 1);
  (void)ignored;
}

void Waker::Drain() {
  char buf[16];
  while (::read(fds_[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace qanto::utils
