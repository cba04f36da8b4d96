#include "agent/internal/utils/event_emitter.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qanto::utils {
namespace {
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

struct ConnectionEvent {
  std::string NodeID;
  bool Connected = false;
};

// Reads `count` events from `queue`, failing on a gap longer than the
// patience.
template <typename T>
std::vector<T> TakeN(EventQueue<T>& queue, size_t count) {
  std::vector<T> got;
  while (got.size() < count) {
    auto ev = queue.TakeFor(kPatience);
    if (!ev) break;
    got.push_back(*ev);
  }
  return got;
}

TEST(EventEmitterTest, NewSubscriberStartsFromTheLastEvent) {
  auto texts = NewEventEmitter<std::string>();
  EXPECT_EQ(texts->Subscribe()->TakeFor(kPatience), std::optional<std::string>(""));
  texts->Emit("a");
  texts->Emit("b");
  EXPECT_EQ(texts->Subscribe()->TakeFor(kPatience), std::optional<std::string>("b"));

  using Counts = std::shared_ptr<const std::map<std::string, int>>;
  auto maps = NewEventEmitter<Counts>();
  auto first = maps->Subscribe()->TakeFor(kPatience);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, nullptr);

  auto events = NewEventEmitter<ConnectionEvent>();
  auto ev = events->Subscribe()->TakeFor(kPatience);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->NodeID, "");
  EXPECT_FALSE(ev->Connected);
}

TEST(EventEmitterTest, SlowSubscriberGetsEveryEventInOrder) {
  auto emitter = NewEventEmitter<int>();
  auto slow = emitter->Subscribe();
  auto quick = emitter->Subscribe();
  ASSERT_EQ(slow->TakeFor(kPatience), 0);
  ASSERT_EQ(quick->TakeFor(kPatience), 0);
  // The slow subscriber does not read; Emit returns regardless, and the
  // other subscriber follows along.
  for (int i = 1; i <= 3; ++i) {
    emitter->Emit(i);
    EXPECT_EQ(quick->TakeFor(kPatience), i);
  }
  EXPECT_EQ(TakeN(*slow, 3), (std::vector<int>{1, 2, 3}));
}

TEST(EventEmitterTest, ConcurrentEmittersGiveEverySubscriberTheSameOrder) {
  constexpr int kPerEmitter = 2000;
  auto emitter = NewEventEmitter<int>();
  std::vector<EventEmitter<int>::Queue> queues;
  for (int i = 0; i < 3; ++i) queues.push_back(emitter->Subscribe());
  std::vector<std::future<std::vector<int>>> readers;
  for (auto& q : queues) {
    readers.push_back(std::async(std::launch::async, [q] { return TakeN(*q, 1 + 2 * kPerEmitter); }));
  }
  std::vector<std::thread> emitters;
  for (int base : {1, 1 + kPerEmitter}) {
    emitters.emplace_back([emitter, base] {
      for (int i = 0; i < kPerEmitter; ++i) emitter->Emit(base + i);
    });
  }
  for (auto& t : emitters) t.join();

  std::vector<std::vector<int>> seen;
  for (auto& r : readers) seen.push_back(r.get());
  ASSERT_EQ(seen[0].size(), 1u + 2 * kPerEmitter);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  // Each emitter's own events keep their order, and the stream ends on the
  // event the emitter kept as its last.
  int last_low = 0;
  int last_high = kPerEmitter;
  for (int v : seen[0]) {
    if (v == 0) continue;
    int& last = v <= kPerEmitter ? last_low : last_high;
    EXPECT_EQ(v, last + 1);
    last = v;
  }
  EXPECT_EQ(emitter->Subscribe()->TakeFor(kPatience), seen[0].back());
}

TEST(EventEmitterTest, UnsubscribeDropsPendingEventsOfThatQueueOnly) {
  auto emitter = NewEventEmitter<int>();
  auto leaving = emitter->Subscribe();
  auto staying = emitter->Subscribe();
  for (int i = 1; i <= 3; ++i) emitter->Emit(i);
  emitter->Unsubscribe(leaving);
  // The event at the front is still there to take; the rest are gone.
  EXPECT_EQ(leaving->TakeFor(kPatience), 0);
  EXPECT_EQ(leaving->Take(), std::nullopt);
  emitter->Emit(4);
  EXPECT_EQ(leaving->Take(), std::nullopt);
  EXPECT_EQ(TakeN(*staying, 5), (std::vector<int>{0, 1, 2, 3, 4}));

  // A queue already removed, or one from another emitter, changes nothing.
  emitter->Unsubscribe(leaving);
  auto other = NewEventEmitter<int>();
  emitter->Unsubscribe(other->Subscribe());
  emitter->Emit(5);
  EXPECT_EQ(staying->TakeFor(kPatience), 5);
}

TEST(EventEmitterTest, UnsubscribeEndsABlockedTake) {
  auto emitter = NewEventEmitter<std::string>();
  auto queue = emitter->Subscribe();
  ASSERT_EQ(queue->TakeFor(kPatience), std::optional<std::string>(""));
  std::promise<void> reading;
  auto reader = std::async(std::launch::async, [&] {
    reading.set_value();
    return queue->Take();
  });
  reading.get_future().wait();
  emitter->Unsubscribe(queue);
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  // Either the reader was already blocked, or it came after the close: in
  // both cases the queue has ended.
  EXPECT_EQ(reader.get(), std::nullopt);
}

}  // namespace
}  // namespace qanto::utils
