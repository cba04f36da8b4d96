/*
 * Checks the registry's job list on local instances, without signals or the process-wide state.
 * The ordering cases record labels in a vector as the jobs run, and a log capture shows the counts
 * reported. The slow case uses a shortened limit and a future that keeps one job waiting until the
 * checks are done.
 */
#include "agent/internal/cleanup/cleanup.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"

namespace qanto::cleanup {
namespace {
using namespace std::chrono_literals;

TEST(RegistryTest, RunsNewestFirstAndCountsDown) {
  log::LogCapture capture;
  Registry jobs;
  std::vector<std::string> ran;
  for (std::string label : {"A", "B", "C"}) jobs.Add(label, [&ran, label] { ran.push_back(label); });
  EXPECT_EQ(capture.WithMessage("Added cleanup job").back().attrs.at("queue"), "3");
  jobs.Complete();
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "A"}));
  auto performed = capture.WithMessage("performed cleanup");
  ASSERT_EQ(performed.size(), 3u);
  EXPECT_EQ(performed[0].attrs.at("label"), "C");
  // C was taken off the list first, leaving A and B.
  EXPECT_EQ(performed[0].attrs.at("remaining"), "2");
  EXPECT_EQ(performed[2].attrs.at("remaining"), "0");
  // An empty list logs nothing.
  capture.Clear();
  jobs.Complete();
  EXPECT_TRUE(capture.Records().empty());
}

TEST(RegistryTest, RemoveTakesTheOldestOfALabel) {
  log::LogCapture capture;
  Registry jobs;
  std::vector<std::string> ran;
  jobs.Add("same", [&] { ran.push_back("first"); });
  jobs.Add("same", [&] { ran.push_back("second"); });
  jobs.Remove("same");
  jobs.Remove("missing");
  EXPECT_EQ(capture.Count("Removed cleanup job"), 2u);
  // Removing a missing label still logs, with the queue unchanged at 1.
  EXPECT_EQ(capture.WithMessage("Removed cleanup job").back().attrs.at("queue"), "1");
  jobs.Complete();
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

TEST(RegistryTest, JobAddedDuringCompleteRunsNext) {
  Registry jobs;
  std::vector<std::string> ran;
  jobs.Add("old", [&] { ran.push_back("old"); });
  jobs.Add("adder", [&] {
    ran.push_back("adder");
    jobs.Add("added", [&] { ran.push_back("added"); });
  });
  jobs.Complete();
  // The new job lands at the back, where the next one is taken, so it runs ahead of "old".
  EXPECT_EQ(ran, (std::vector<std::string>{"adder", "added", "old"}));
}

TEST(RegistryTest, SlowJobIsAbandonedAndTheNextStarts) {
  log::LogCapture capture;
  Registry jobs(200ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> next_ran;
  jobs.Add("next", [&] { next_ran.set_value(); });
  // Added last, so it runs first; it holds its own copy of the future because its thread may
  // outlive the test's locals.
  jobs.Add("slow", [released] { released.wait(); });
  jobs.Complete();
  // The next job ran while the slow one still waits.
  EXPECT_EQ(next_ran.get_future().wait_for(0s), std::future_status::ready);
  auto slow = capture.WithMessage("cleanup took too long");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].attrs.at("label"), "slow");
  EXPECT_EQ(slow[0].attrs.at("remaining"), "1");
  // An abandoned job is logged as performed too.
  EXPECT_EQ(capture.Count("performed cleanup"), 2u);
  release.set_value();
}

}  // namespace
}  // namespace qanto::cleanup
