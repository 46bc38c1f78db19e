/*
 * Checks the blocking queue first on one thread, where the outcome of each call is fixed, and then
 * with several threads. The single-threaded tests keep two kinds of empty answer apart: a time-out
 * on an open queue, and the end after close or cancel, which drained() tells from each other. The
 * threaded tests join their threads before reading what those wrote, so the plain result variables
 * need no lock.
 */
#include "velkora/formats/blocking_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkora {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, PopsInOrderAndDrainsAfterClose) {
  BlockingQueue<std::unique_ptr<int>> q;  // move-only items
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.push(std::make_unique<int>(i)));
  q.close();
  EXPECT_TRUE(q.closed());
  // Closed but still holding three items; it turns true only after the pops below have taken them.
  EXPECT_FALSE(q.drained());
  EXPECT_FALSE(q.push(std::make_unique<int>(9)));  // refused once closed
  for (int i = 0; i < 3; ++i) {
    std::optional<std::unique_ptr<int>> item = q.pop();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(**item, i);
  }
  EXPECT_TRUE(q.drained());
  EXPECT_FALSE(q.pop().has_value());
  EXPECT_FALSE(q.popFor(1h).has_value());  // the end, not a wait
}

TEST(BlockingQueue, CancelDropsWhatIsQueued) {
  BlockingQueue<std::string> q;
  q.push("a");
  q.push("b");
  q.cancel();
  EXPECT_TRUE(q.drained());
  EXPECT_FALSE(q.tryPop().has_value());
  EXPECT_FALSE(q.pop().has_value());
  EXPECT_FALSE(q.push("c"));
}

TEST(BlockingQueue, TimedPopsOfAnEmptyOpenQueueAnswerNothingAndStayOpen) {
  BlockingQueue<int> q;
  EXPECT_FALSE(q.tryPop().has_value());
  EXPECT_FALSE(q.popFor(0ms).has_value());
  EXPECT_FALSE(q.popFor(5ms).has_value());
  // A deadline that has already passed must answer at once.
  EXPECT_FALSE(q.popUntil(std::chrono::steady_clock::now() - 1s).has_value());
  EXPECT_FALSE(q.drained());  // a time-out, not the end
  q.push(4);
  EXPECT_EQ(q.popFor(0ms), 4);  // a queued item needs no wait
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(BlockingQueue, MergeFoldsAnItemIntoTheLastQueuedOne) {
  BlockingQueue<std::optional<int>> q;
  // Consecutive empty markers merge; values never do.
  auto bothEmpty = [](const std::optional<int>& last, const std::optional<int>& item) { return !last && !item; };
  EXPECT_TRUE(q.pushOrMerge(std::nullopt, bothEmpty));  // nothing to merge into
  EXPECT_TRUE(q.pushOrMerge(std::nullopt, bothEmpty));
  EXPECT_TRUE(q.pushOrMerge(1, bothEmpty));
  EXPECT_TRUE(q.pushOrMerge(2, bothEmpty));
  EXPECT_TRUE(q.pushOrMerge(std::nullopt, bothEmpty));
  EXPECT_TRUE(q.pushOrMerge(std::nullopt, bothEmpty));
  q.close();
  EXPECT_FALSE(q.pushOrMerge(3, bothEmpty));
  // pop() wraps the item in a second optional, so an empty marker still counts as an item and the
  // loop stops only at the end of the closed queue.
  std::vector<std::optional<int>> popped;
  while (auto item = q.pop()) popped.push_back(*item);
  // Six accepted pushes leave four items. The second marker folds into the first, while the marker
  // after 2 finds a value in last place and is queued on its own.
  EXPECT_EQ(popped, (std::vector<std::optional<int>>{std::nullopt, 1, 2, std::nullopt}));
}

TEST(BlockingQueue, WaitingConsumersWakeForAnItemAndForTheEnd) {
  BlockingQueue<int> q;
  std::optional<int> timed, untimed, afterClose;
  std::thread a([&] { timed = q.popFor(1h); });
  std::thread b([&] { untimed = q.pop(); });
  q.push(7);
  q.push(8);
  a.join();
  b.join();
  ASSERT_TRUE(timed && untimed);
  // Either thread may get either item, so only the smaller and the larger value are fixed.
  EXPECT_EQ(std::min(*timed, *untimed), 7);
  EXPECT_EQ(std::max(*timed, *untimed), 8);

  std::thread c([&] { afterClose = q.popUntil(std::chrono::steady_clock::now() + 1h); });
  q.close();  // the consumer may be waiting already or not yet: nothing either way
  c.join();
  EXPECT_FALSE(afterClose.has_value());
}

// Several producers and consumers: every item arrives exactly once, and each
// producer's items keep their order for a consumer.
TEST(BlockingQueue, EveryItemArrivesOnceAcrossThreads) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
  BlockingQueue<std::pair<int, int>> q;
  std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // received has its full size before the threads start, so each reference stays valid, and each
    // consumer writes only to its own vector.
    consumers.emplace_back([&q, &mine = received[c], c] {
      // One consumer uses the time limit, one polls, one blocks.
      while (true) {
        std::optional<std::pair<int, int>> item;
        if (c == 0) {
          item = q.popFor(1ms);
          // No item may just mean that the millisecond ran out, so the consumer goes on until the
          // queue is drained too.
          if (!item && !q.drained()) continue;
        } else if (c == 1) {
          item = q.tryPop();
          if (!item && !q.drained()) {
            std::this_thread::yield();
            continue;
          }
        } else {
          item = q.pop();
        }
        if (!item) return;
        mine.push_back(*item);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.push({p, i});
    });
  for (auto& t : producers) t.join();
  // Closing only after the producers are joined keeps their pushes from being refused. Closing
  // before joining the consumers lets these finish, as their loops run until the queue ends.
  q.close();
  for (auto& t : consumers) t.join();

  std::vector<int> count(kProducers * kEach, 0);
  for (const auto& mine : received) {
    // Order is promised per producer within one consumer, so this starts afresh for each consumer;
    // -1 lets index 0 pass the strict comparison.
    std::vector<int> last(kProducers, -1);
    for (const auto& [p, i] : mine) {
      EXPECT_GT(i, last[p]) << "producer " << p << " out of order";
      last[p] = i;
      // Producer p owns the 2000 slots from p * 2000, so item {2, 5} counts in slot 4005. A lost
      // item leaves 0 there, a repeated one gives 2 or more.
      ++count[p * kEach + i];
    }
  }
  EXPECT_TRUE(std::all_of(count.begin(), count.end(), [](int n) { return n == 1; }));
}

}  // namespace
}  // namespace velkora
