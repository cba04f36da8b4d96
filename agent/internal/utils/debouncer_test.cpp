#include "agent/internal/utils/debouncer.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qanto::utils {
namespace {
using namespace std::chrono_literals;

// A clock that moves only when the test moves it.
struct FakeClock {
  Debouncer::Clock::time_point at{};
  Debouncer::Now Now() {
    return [this] { return at; };
  }
};

TEST(DebouncerTest, RunsOnTheLeadingEdgeOncePerWindow) {
  FakeClock clock;
  Debouncer d(300ms, clock.Now());
  int runs = 0;
  auto action = [&] { ++runs; };
  d.Debounce(action);
  EXPECT_EQ(runs, 1);
  clock.at += 299ms;
  d.Debounce(action);
  EXPECT_EQ(runs, 1);  // dropped, and not run when the window closes
  clock.at += 1ms;
  EXPECT_EQ(runs, 1);
  d.Debounce(action);
  EXPECT_EQ(runs, 2);
  // The window opens when the action has run, not when it was asked for.
  clock.at += 300ms;
  d.Debounce([&] {
    ++runs;
    clock.at += 1s;
  });
  EXPECT_EQ(runs, 3);
  clock.at += 299ms;
  d.Debounce(action);
  EXPECT_EQ(runs, 3);
}

TEST(DebouncerTest, StopFreezesAnOpenWindow) {
  FakeClock clock;
  Debouncer d(100ms, clock.Now());
  int runs = 0;
  auto action = [&] { ++runs; };
  d.Debounce(action);
  d.Stop();
  clock.at += 1h;
  d.Debounce(action);
  EXPECT_EQ(runs, 1);
}

TEST(DebouncerTest, StopWithoutAnOpenWindowChangesNothing) {
  FakeClock clock;
  Debouncer d(50ms, clock.Now());
  int runs = 0;
  auto action = [&] { ++runs; };
  d.Stop();
  d.Debounce(action);
  EXPECT_EQ(runs, 1);
  clock.at += 50ms;
  d.Stop();
  d.Debounce(action);
  EXPECT_EQ(runs, 2);
}

TEST(DebouncerTest, AFailingActionReleasesTheLock) {
  Debouncer d(1h);
  EXPECT_THROW(d.Debounce([] { throw std::runtime_error("boom"); }), std::runtime_error);
  int runs = 0;
  d.Debounce([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qanto::utils
