/*
 * Checks with a real poll and a second thread that wake-ups make the pipe readable and draining
 * clears them.
 */
#include "agent/internal/utils/waker.h"

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

namespace qanto::utils {
namespace {

bool Readable(const Waker& waker, int timeout_ms) {
  pollfd fd{waker.fd(), POLLIN, 0};
  return ::poll(&fd, 1, timeout_ms) == 1;
}

TEST(WakerTest, WakeFromAnotherThreadEndsThePollAndDrainRearmsIt) {
  Waker waker;
  ASSERT_TRUE(waker.ok());
  EXPECT_FALSE(Readable(waker, 0));

  std::thread other([&waker] {
    for (int i = 0; i < 100; ++i) waker.Wake();
  });
  EXPECT_TRUE(Readable(waker, 10000));
  // Joining first makes sure no wake-up arrives after the drain.
  other.join();

  // Many wake-ups are taken at once, without blocking.
  waker.Drain();
  EXPECT_FALSE(Readable(waker, 0));
  // Draining an empty pipe must return at once.
  waker.Drain();
}

}  // namespace
}  // namespace qanto::utils
