// The pool of handler threads when the system refuses it a new thread.

#include "agent/internal/api/server/webservice/worker_pool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>

#include <gtest/gtest.h>

namespace qanto::api::server::webservice {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, ATaskWithNoThreadToStartWaitsForABusyOneOrIsRefused) {
  std::atomic<bool> refuse = true;
  // The starter captures `refuse` by reference, so each later assignment changes how the next
  // attempt ends. The exception has the type std::thread itself throws when the system cannot
  // start a thread.
  WorkerPool pool(4, [&refuse](std::function<void()> run) {
    if (refuse) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(run));
  });
  // With no thread in the pool nothing could ever run this task, so Submit has to report the
  // failure instead of queueing it.
  auto refused = pool.Submit([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot start a worker thread: Resource temporarily unavailable");
  EXPECT_EQ(pool.Threads(), 0u);

  refuse = false;
  std::promise<void> started, release, second;
  ASSERT_TRUE(pool.Submit([&] {
    started.set_value();
    release.get_future().wait();
  }));
  started.get_future().wait();
  refuse = true;
  // The pool's one thread is held in the first task's wait, so this task is accepted without a new
  // thread and runs only after `release` is set.
  ASSERT_TRUE(pool.Submit([&] { second.set_value(); }));
  EXPECT_EQ(pool.Threads(), 1u);
  release.set_value();
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
  pool.Stop();  // joins the one thread there is
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace qanto::api::server::webservice
