#include "runner/src/element_server/frame_queue.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runner/src/lib/runtime.h"

namespace qanto::runner::element_server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

frame::MessageFrame Frame(std::string id) {
  frame::MessageFrame f;
  f.message_id = std::move(id);
  return f;
}

// A frame that holds `bytes` bytes in all: its ID and a content.
frame::MessageFrame Frame(std::string id, std::size_t bytes) {
  frame::MessageFrame f = Frame(std::move(id));
  f.data.emplace().content.resize(bytes - f.message_id.size());
  return f;
}

TEST(FrameQueueTest, TryPushRefusesAFullQueue) {
  FrameQueue queue(2);
  auto a = Frame("a"), b = Frame("b"), c = Frame("c");
  EXPECT_TRUE(queue.try_push(a));
  EXPECT_TRUE(queue.try_push(b));
  EXPECT_FALSE(queue.try_push(c));
  EXPECT_EQ(c.message_id, "c");  // left as it was
  EXPECT_EQ(queue.pop().message_id, "a");
  EXPECT_TRUE(queue.try_push(c));
  EXPECT_EQ(queue.size(), 2u);
}

TEST(FrameQueueTest, WaitingPushesEnterInOrderAsRoomAppears) {
  Runtime runtime(2);
  FrameQueue queue(1);
  auto first = Frame("first");
  ASSERT_TRUE(queue.try_push(first));
  std::vector<std::future<void>> pushes;
  for (const char* id : {"second", "third"}) {
    auto strand = asio::make_strand(runtime.context());
    pushes.push_back(asio::co_spawn(strand, queue.push(Frame(id)), asio::use_future));
    // Each push is waiting before the next one starts.
    EXPECT_EQ(pushes.back().wait_for(100ms), std::future_status::timeout);
  }
  auto blocked = Frame("blocked");
  EXPECT_FALSE(queue.try_push(blocked));  // waiting pushes come first

  EXPECT_EQ(queue.pop().message_id, "first");
  EXPECT_EQ(pushes[0].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pushes[1].wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(queue.pop().message_id, "second");
  EXPECT_EQ(pushes[1].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(queue.pop().message_id, "third");
  EXPECT_FALSE(queue.pop_for(10ms).has_value());
}

TEST(FrameQueueTest, TryPushRefusesAFrameBeyondTheByteBound) {
  FrameQueue queue(20, 100);
  auto a = Frame("a", 40), b = Frame("b", 60), c = Frame("c", 1);
  EXPECT_TRUE(queue.try_push(a));
  EXPECT_TRUE(queue.try_push(b));
  EXPECT_EQ(queue.bytes(), 100u);
  EXPECT_FALSE(queue.try_push(c));
  EXPECT_EQ(c.message_id, "c");
  EXPECT_EQ(queue.pop().message_id, "a");
  EXPECT_EQ(queue.bytes(), 60u);
  EXPECT_TRUE(queue.try_push(c));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.bytes(), 61u);
}

TEST(FrameQueueTest, AFrameLargerThanTheByteBoundEntersOnlyAnEmptyQueue) {
  FrameQueue queue(20, 100);
  auto small = Frame("small", 10), large = Frame("large", 500);
  ASSERT_TRUE(queue.try_push(small));
  EXPECT_FALSE(queue.try_push(large));
  EXPECT_EQ(queue.pop().message_id, "small");
  EXPECT_TRUE(queue.try_push(large));
  EXPECT_EQ(queue.bytes(), 500u);
  auto tiny = Frame("t", 1);
  EXPECT_FALSE(queue.try_push(tiny));
}

TEST(FrameQueueTest, TakingALargeFrameAdmitsTheWaitingPushesThatNowFitInOrder) {
  Runtime runtime(2);
  FrameQueue queue(20, 100);
  auto large = Frame("large", 90);
  ASSERT_TRUE(queue.try_push(large));
  std::vector<std::future<void>> pushes;
  for (auto [id, bytes] : {std::pair{"one", 30}, {"two", 30}, {"three", 50}, {"four", 5}}) {
    auto strand = asio::make_strand(runtime.context());
    pushes.push_back(asio::co_spawn(strand, queue.push(Frame(id, bytes)), asio::use_future));
    EXPECT_EQ(pushes.back().wait_for(100ms), std::future_status::timeout);
  }
  EXPECT_EQ(queue.pop().message_id, "large");
  // One and two fit; three does not, and four, which would, waits behind it.
  EXPECT_EQ(pushes[0].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pushes[1].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pushes[2].wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(pushes[3].wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.bytes(), 60u);
  EXPECT_EQ(queue.pop().message_id, "one");
  EXPECT_EQ(pushes[2].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pushes[3].wait_for(5s), std::future_status::ready);
  for (const char* id : {"two", "three", "four"}) EXPECT_EQ(queue.pop().message_id, id);
  EXPECT_EQ(queue.bytes(), 0u);
}

// Held room counts as a frame of its size from the moment it is held: it is
// given only when a push would go in now, and pushes behind it find the
// queue fuller. Its frame goes in when put; room left unused is given back
// and lets a waiting push in, waking the element.
TEST(FrameQueueTest, HeldRoomCountsAsAFrameUntilItsFrameGoesIn) {
  FrameQueue queue(2, 100);
  auto room = queue.try_reserve(40);
  ASSERT_TRUE(room.has_value());
  auto b = Frame("b", 70), c = Frame("c", 60);
  EXPECT_FALSE(queue.try_push(b));  // 40 held + 70 passes the byte bound
  EXPECT_TRUE(queue.try_push(c));
  EXPECT_FALSE(queue.try_reserve(1).has_value());  // two frames, one of them held room
  room->put(Frame("a", 40));
  room.reset();
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.bytes(), 100u);
  EXPECT_EQ(queue.pop().message_id, "c");
  EXPECT_EQ(queue.pop().message_id, "a");
  EXPECT_EQ(queue.bytes(), 0u);

  // An empty queue holds room for a frame beyond the byte bound, as it
  // takes such a frame.
  EXPECT_TRUE(queue.try_reserve(500).has_value());
}

TEST(FrameQueueTest, RoomLeftUnusedLetsAWaitingPushIn) {
  Runtime runtime(2);
  FrameQueue queue(1);
  std::optional<FrameQueue::Room> room = queue.try_reserve(10);
  ASSERT_TRUE(room.has_value());
  auto strand = asio::make_strand(runtime.context());
  auto push = asio::co_spawn(strand, queue.push(Frame("waiting")), asio::use_future);
  EXPECT_EQ(push.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(queue.try_reserve(10).has_value());  // a waiting push comes first
  std::future<frame::MessageFrame> popped = std::async(std::launch::async, [&] { return queue.pop(); });
  EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
  room.reset();
  EXPECT_EQ(push.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(popped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(popped.get().message_id, "waiting");
}

// Spent frames come back with their buffers, as many as the queue holds
// frames; a frame with large buffers is not kept.
TEST(FrameQueueTest, RecycledSmallFramesComeBackWithTheirBuffers) {
  FrameQueue queue(2);
  for (const std::size_t bytes : {std::size_t{100}, std::size_t{200}, std::size_t{300}}) {
    queue.recycle(Frame(std::string(50, 'x'), bytes));
  }
  queue.recycle(Frame("large", FrameQueue::kMaxSpareBytes + 1));
  std::vector<std::size_t> kept;
  for (int i = 0; i < 3; ++i) {
    frame::MessageFrame spare = queue.spare();
    kept.push_back(spare.data ? spare.data->content.capacity() : 0);
  }
  // The first two were kept, the third found no room; then a new frame.
  EXPECT_EQ(kept, (std::vector<std::size_t>{150, 50, 0}));
}

}  // namespace
}  // namespace qanto::runner::element_server
