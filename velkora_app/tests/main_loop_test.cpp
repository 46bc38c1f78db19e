// The main-loop seam: order of posted tasks and timers, one-shot answers
// with a time limit, and answers of threads coming back on the loop thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "velkora/app/main_loop.hpp"
#include "velkora/app_testing/virtual_loop.hpp"

namespace velkora::app {
namespace {

using namespace std::chrono_literals;
using testing::VirtualLoop;

// The timers are set by the first task, once the loop runs, so a test machine
// that holds the thread up before run() cannot make them due before the
// tasks posted ahead of them (due timers queue behind those).
TEST(EventLoop, RunsPostsInOrderAndTimersAtTheirTime) {
  // Everything is queued before run() is called, and run() returns only when a task calls quit().
  // The list therefore shows the full order in which the loop took its work.
  EventLoop loop;
  std::vector<std::string> seen;
  loop.post([&] {
    seen.push_back("first");
    // A task posted from a running task goes to the back of the queue, so "second", posted before
    // run(), still comes ahead of it.
    loop.post([&] { seen.push_back("posted by a task"); });
    loop.postAfter(40ms, [&] { seen.push_back("late"); });
    loop.postAfter(10ms, [&] { seen.push_back("soon"); });
    // Same delay as the timer above, so these two must run in the order they were set.
    loop.postAfter(10ms, [&] { seen.push_back("soon, posted second"); });
    // Sets a timer from another thread. The join keeps the thread from outliving the references it
    // captured, and 60 ms lies past the last timer at 40 ms, so quit() cannot cut off "late".
    std::thread([&] { loop.postAfter(60ms, [&] { loop.quit(); }); }).join();
  });
  loop.post([&] { seen.push_back("second"); });
  loop.run();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"first", "second", "posted by a task", "soon", "soon, posted second", "late"}));
}

TEST(EventLoop, RunUntilStopsAtTheConditionOrTheLimit) {
  EventLoop loop;
  int n = 0;
  for (int i = 0; i < 5; ++i) loop.post([&] { ++n; });
  // The condition is checked between tasks: the loop stops with n at 3 and leaves two of the five
  // tasks queued.
  EXPECT_TRUE(loop.runUntil([&] { return n == 3; }, 1s));
  EXPECT_EQ(n, 3);
  // The two tasks left over run here and bring n to 5. The condition can never hold, so the call
  // ends at its limit and returns false.
  EXPECT_FALSE(loop.runUntil([&] { return n == 10; }, 50ms));
  EXPECT_EQ(n, 5);
}

TEST(OneShot, FirstSettleWinsAndTheAnswerIsPosted) {
  VirtualLoop loop;
  std::vector<int> answers;
  OneShot<int> shot(loop, [&](Outcome<int> o) { answers.push_back(o.value()); });
  shot.settle(1);
  shot.completer()(2);
  EXPECT_TRUE(answers.empty());  // never inline
  loop.runReady();
  EXPECT_EQ(answers, std::vector<int>{1});
}

TEST(OneShot, TimeLimitOnTheLoopClock) {
  const struct {
    const char* what;
    std::chrono::milliseconds answerAfter;
    bool timedOut;
  } cases[] = {
      {"answer in time", 19'999ms, false}, {"answer at the limit", 20'000ms, true}, {"answer late", 21s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualLoop loop;
    std::optional<Outcome<int>> got;
    OneShot<int> shot(loop, [&](Outcome<int> o) { got = std::move(o); });
    // The limit is set before the answer's timer. In the 20'000 ms case both fall due at the same
    // moment and the limit is expected to win.
    shot.limit(20s, "the upload");
    // The lambda holds a copy of the shot, so settling a copy must reach the callback given to the
    // original.
    loop.postAfter(c.answerAfter, [shot] { shot.settle(7); });
    // Goes past the latest answer at 21 s, so an answer after the limit also gets its chance to
    // overwrite the error, and must not.
    loop.advance(30s);
    ASSERT_TRUE(got.has_value());
    if (c.timedOut) {
      EXPECT_FALSE(got->ok());
      EXPECT_EQ(describe(got->error()), "the upload: no answer within 20 s");
    } else {
      EXPECT_EQ(got->value(), 7);
    }
  }
}

TEST(Background, AnswersComeBackOnTheLoopThreadAndThreadsAreJoined) {
  EventLoop loop;
  const auto loopThread = std::this_thread::get_id();
  std::thread::id workThread;
  std::optional<Outcome<int>> ok, failed;
  {
    Background background(loop);
    background.start<int>(
        [&] {
          workThread = std::this_thread::get_id();
          return 42;
        },
        [&](Outcome<int> o) {
          EXPECT_EQ(std::this_thread::get_id(), loopThread);
          ok = std::move(o);
        });
    // An exception thrown by the job reaches the answer callback as the error of its Outcome.
    background.start<int>([]() -> int { throw StateError("no"); }, [&](Outcome<int> o) { failed = std::move(o); });
    // The two jobs may finish in either order, so the wait is for both.
    ASSERT_TRUE(loop.runUntil([&] { return ok && failed; }, 10s));
    EXPECT_EQ(background.running(), 0u);
  }
  EXPECT_NE(workThread, loopThread);
  EXPECT_EQ(ok->value(), 42);
  EXPECT_EQ(describe(failed->error()), "Bad state: no");
}

TEST(Background, AnswersAfterItIsGoneAreDropped) {
  EventLoop loop;
  bool delivered = false;
  {
    Background background(loop);
    background.start<int>([] { return 1; }, [&](Outcome<int>) { delivered = true; });
  }  // joins the thread; its answer waits in the loop
  // The condition is never true, so the loop runs for the whole 20 ms and the waiting answer would
  // be delivered if it still could be.
  loop.runUntil([] { return false; }, 20ms);
  EXPECT_FALSE(delivered);
}

TEST(SerialWorker, RunsJobsInOrderOnOneThreadAndAnswersInOrder) {
  EventLoop loop;
  std::vector<int> answers;
  std::vector<std::thread::id> threads;
  // Guards the list of thread ids, which the jobs write off the loop thread. The answers need no
  // lock because their callbacks run on the loop.
  std::mutex mutex;
  {
    SerialWorker worker(loop);
    for (int i = 0; i < 5; ++i) {
      worker.submit<int>(
          [&, i] {
            std::lock_guard lock(mutex);
            threads.push_back(std::this_thread::get_id());
            return i;
          },
          [&](Outcome<int> o) { answers.push_back(o.value()); });
    }
    ASSERT_TRUE(loop.runUntil([&] { return answers.size() == 5; }, 10s));
  }
  EXPECT_EQ(answers, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace velkora::app
