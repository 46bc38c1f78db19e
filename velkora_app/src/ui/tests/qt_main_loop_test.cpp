// The Qt main loop: posting order, timed posts, posts from other threads and
// a task that throws.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <string>
#include <thread>
#include <vector>

#include "velkora/ui/qt_main_loop.hpp"

namespace velkora::ui {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` or 5 s.
bool spinUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, 5000); }

TEST(QtMainLoopTest, PostsRunInOrderAndNeverInline) {
  QtMainLoop loop;
  std::vector<int> seen;
  loop.post([&] { seen.push_back(1); });
  loop.post([&] {
    seen.push_back(2);
    // Posted while 2 runs, when 3 is already queued, so 4 lands behind 3 although its post call
    // sits above it in the source.
    loop.post([&] { seen.push_back(4); });
  });
  loop.post([&] { seen.push_back(3); });
  // No event loop has run yet, so a task seen here would have been called inside post itself.
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(QtMainLoopTest, TimedPostsRunByDueTimeThenPostingOrder) {
  QtMainLoop loop;
  std::vector<std::string> seen;
  QElapsedTimer clock;
  clock.start();
  qint64 lateAt = 0;
  // Posted first but due last, so the expected order can only come from the due times, not from
  // the order of the calls.
  loop.postAfter(60ms, [&] {
    seen.push_back("late");
    lateAt = clock.elapsed();
  });
  loop.postAfter(20ms, [&] { seen.push_back("early-a"); });
  loop.postAfter(20ms, [&] { seen.push_back("early-b"); });
  loop.post([&] { seen.push_back("now"); });
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"now", "early-a", "early-b", "late"}));
  // The clock starts before postAfter fixes the due time, and the time left is rounded up: 59.2 ms
  // left becomes a 60 ms timer, not 59.
  EXPECT_GE(lateAt, 60);  // never before its time; how late is the machine's business
}

TEST(QtMainLoopTest, PostsFromAnotherThreadRunOnTheLoopThread) {
  QtMainLoop loop;
  std::thread::id ranOn;
  bool ran = false;
  std::thread poster([&] {
    loop.post([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  });
  // The join blocks the loop thread until the post is queued, so the task runs later inside
  // spinUntil and the plain bool needs no lock.
  poster.join();
  ASSERT_TRUE(spinUntil([&] { return ran; }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(QtMainLoopTest, AThrowingTaskIsReportedAndTheLoopGoesOn) {
  std::vector<std::string> errors;
  QtMainLoop loop([&](const std::string& text) { errors.push_back(text); });
  bool after = false;
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([&] { after = true; });
  // The throwing task was queued first, so its error is already recorded once this flag is set.
  ASSERT_TRUE(spinUntil([&] { return after; }));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("boom"), std::string::npos);
}

TEST(QtMainLoopTest, PostsStillQueuedWhenTheLoopGoesAreDropped) {
  bool ran = false;
  {
    QtMainLoop loop;
    loop.post([&] { ran = true; });
    // The loop goes before any event is processed, so what is dropped here is the queued call that
    // would have started the timer.
    loop.postAfter(1ms, [&] { ran = true; });
  }
  QTest::qWait(30);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velkora::ui
