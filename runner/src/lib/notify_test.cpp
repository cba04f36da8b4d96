/*
 * Checks how raises, waits and close combine, mostly on one thread with wakers that record their
 * calls. A lost wake-up shows as a hang in the tests that block in wait.
 */
#include "runner/src/lib/notify.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qanto::runner {
namespace {

TEST(NotifyTest, ARaiseWithoutWaiterWakesTheNextWaitOnce) {
  Notify n;
  n.raise();
  n.raise();
  EXPECT_EQ(n.wait(), Notify::Outcome::kRaised);
  int woken = 0;
  // The second raise merged into the first, so nothing is pending and this waiter is queued with a
  // nonzero id.
  EXPECT_NE(n.add_waiter([&](Notify::Outcome) { ++woken; }), 0u);
  EXPECT_EQ(woken, 0);
  n.raise();
  EXPECT_EQ(woken, 1);
}

TEST(NotifyTest, EachRaiseWakesOneWaiterInOrder) {
  Notify n;
  int first = 0, second = 0;
  n.add_waiter([&](Notify::Outcome) { ++first; });
  n.add_waiter([&](Notify::Outcome) { ++second; });
  n.raise();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  n.raise();
  EXPECT_EQ(second, 1);
}

TEST(NotifyTest, CloseReleasesWaitersButAPendingRaiseComesFirst) {
  Notify n;
  // The outcome is kClosed whether the thread reaches wait before or after close.
  auto waiting = std::async(std::launch::async, [&] { return n.wait(); });
  n.close();
  EXPECT_EQ(waiting.get(), Notify::Outcome::kClosed);

  Notify m;
  m.raise();
  m.close();
  EXPECT_EQ(m.wait(), Notify::Outcome::kRaised);
  EXPECT_EQ(m.wait(), Notify::Outcome::kClosed);
}

TEST(NotifyTest, AWithdrawnWaiterIsNotWoken) {
  Notify n;
  bool woken = false;
  auto id = n.add_waiter([&](Notify::Outcome) { woken = true; });
  EXPECT_TRUE(n.remove_waiter(id));
  // Finds no waiter and stays pending until the wait below uses it up.
  n.raise();
  EXPECT_FALSE(woken);
  EXPECT_EQ(n.wait(), Notify::Outcome::kRaised);
}

}  // namespace
}  // namespace qanto::runner
