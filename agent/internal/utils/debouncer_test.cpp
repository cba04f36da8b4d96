#include "agent/internal/utils/debouncer.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace qanto::utils {
namespace {
using namespace std::chrono_literals;

// Windows are long enough that a slow machine cannot close one between two
// back-to-back calls; the waits past a window are generous.

TEST(DebouncerTest, RunsOnTheLeadingEdgeOncePerWindow) {
  Debouncer d(300ms);
  int runs = 0;
  auto action = [&] { ++runs; };
  d.Debounce(action);
  EXPECT_EQ(runs, 1);
  d.Debounce(action);
  EXPECT_EQ(runs, 1);  // dropped, and not run when the window closes
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(runs, 1);
  d.Debounce(action);
  EXPECT_EQ(runs, 2);
}

TEST(DebouncerTest, StopFreezesAnOpenWindow) {
  Debouncer d(100ms);
  int runs = 0;
  auto action = [&] { ++runs; };
  d.Debounce(action);
  d.Stop();
  std::this_thread::sleep_for(200ms);
  d.Debounce(action);
  EXPECT_EQ(runs, 1);
}

TEST(DebouncerTest, StopWithoutAnOpenWindowChangesNothing) {
  Debouncer d(50ms);
  int runs = 0;
  auto action = [&] { ++runs; };
  d.Stop();
  d.Debounce(action);
  EXPECT_EQ(runs, 1);
  std::this_thread::sleep_for(150ms);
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
