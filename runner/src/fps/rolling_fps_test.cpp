/*
 * Checks when the meter prints, which rate it gives and which frames its window keeps. The tests
 * move a manual clock instead of sleeping, so the expected rates are exact, and they compare the
 * captured standard output or ask the meter directly.
 */
#include "runner/src/fps/rolling_fps.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qanto::runner::fps {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A meter on a clock that the test moves.
struct ManualMeter {
  // The lambda reads `now` through `this` on each call, so moving the clock takes effect at the
  // next frame.
  explicit ManualMeter(std::size_t frequency) : meter(frequency, [this] { return now; }) {}

  // Counts a frame at the current time and returns what it printed.
  std::string Frame() {
    CaptureStdout();
    meter.frame_processed();
    return GetCapturedStdout();
  }

  RollingFPS::Clock::time_point now{};
  RollingFPS meter;
};

TEST(RollingFPSTest, DefaultFrequencyPrintsOnThe50thAnd100thFrame) {
  ManualMeter m(50);
  std::vector<int> printed;
  for (int i = 1; i <= 120; ++i) {
    m.now += 20ms;
    if (!m.Frame().empty()) printed.push_back(i);
  }
  EXPECT_EQ(printed, (std::vector<int>{50, 100}));
}

// One frame has no gap, hence 0; the second comes 0.25 s later, giving 1 / 0.25 = 4.
TEST(RollingFPSTest, FrequencyOnePrintsEveryFrameStartingAtZero) {
  ManualMeter m(1);
  EXPECT_EQ(m.Frame(), "Current FPS: 0.00\n");
  m.now += 250ms;
  EXPECT_EQ(m.Frame(), "Current FPS: 4.00\n");
}

// Only the eleventh frame prints. The clock moves after each frame, so the last step does not
// count: 10 gaps of 200 ms.
TEST(RollingFPSTest, ElevenFramesOverTwoSecondsAreFivePerSecond) {
  ManualMeter m(11);
  std::string out;
  for (int i = 0; i < 11; ++i) {
    out += m.Frame();
    m.now += 200ms;
  }
  EXPECT_EQ(out, "Current FPS: 5.00\n");
}

// A frame is dropped only when older than the window, so at exactly 5 s both remain.
TEST(RollingFPSTest, WindowKeepsFramesExactlyFiveSecondsOld) {
  ManualMeter m(0);
  m.meter.frame_processed();
  m.now += 5s;
  m.meter.frame_processed();
  EXPECT_DOUBLE_EQ(m.meter.rate(), 1.0 / 5);
  m.now += 5s + 1ns;
  m.meter.frame_processed();
  // The frame at 5 s is exactly 5 s + 1 ns old now: gone with the first.
  EXPECT_EQ(m.meter.rate(), 0);
  EXPECT_EQ(m.meter.frame_count(), 3u);
}

// The old frames leave the history but not the count, so the third frame still prints.
TEST(RollingFPSTest, PauseLongerThanTheWindowLeavesOnlyTheNewFrame) {
  ManualMeter m(3);
  m.Frame();
  m.now += 100ms;
  m.Frame();
  m.now += 6s;
  EXPECT_EQ(m.Frame(), "Current FPS: 0.00\n");
}

// One gap over a span of zero is a floating-point division, giving infinity.
TEST(RollingFPSTest, SameInstantTwiceIsInfinite) {
  ManualMeter m(2);
  m.Frame();
  EXPECT_EQ(m.Frame(), "Current FPS: inf\n");
  EXPECT_TRUE(std::isinf(m.meter.rate()));
}

TEST(RollingFPSTest, FrequencyZeroNeverPrints) {
  ManualMeter m(0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(m.Frame(), "");
  EXPECT_EQ(m.meter.frame_count(), 100u);
}

}  // namespace
}  // namespace qanto::runner::fps
