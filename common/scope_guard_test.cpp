/*
 * Checks that a ScopeGuard's job runs once per scope, whichever way control leaves it.
 */
#include "common/scope_guard.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace qanto {
namespace {

TEST(ScopeGuardTest, RunsOnceOnEveryWayOut) {
  int runs = 0;
  auto leave_early = [&](bool early) {
    ScopeGuard count([&] { ++runs; });
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leave_early(true), 1);
  EXPECT_EQ(leave_early(false), 2);
  EXPECT_EQ(runs, 2);

  EXPECT_THROW(
      {
        ScopeGuard count([&] { ++runs; });
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // Two runs from the calls above plus one from the scope the exception left.
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace qanto
