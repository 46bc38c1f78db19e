// Box measurement: the in-window count, the window handshake and stops.
#include "velkora/measure/box_measure.hpp"

#include <gtest/gtest.h>

#include "velkora/formats/errors.hpp"
#include "velkora/test_support/fake_engine.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;

// The expected shares are exact in binary, so plain equality works. A call from 999,000 to
// 1,001,000 has 1,000 of its 2,000 us inside and counts 0.5; one of 4,000 us with 1,000 inside
// counts 0.25. A call that ends exactly where the window starts counts nothing.
TEST(InWindowCount, CountsTheShareOfEachCallInsideTheWindow) {
  const BoxWindow w{1'000'000, 2'000'000};
  const struct {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    double count;
  } cases[] = {
      {"straddling the start", {{999'000, 1'001'000}}, 0.5},
      {"wholly before", {{900'000, 1'000'000}}, 0.0},
      {"wholly inside", {{1'100'000, 1'200'000}, {1'200'000, 1'300'000}}, 2.0},
      {"straddling the end", {{1'999'000, 2'003'000}}, 0.25},
      {"longer than the window", {{0, 4'000'000}}, 0.25},
      {"zero-length call", {{1'500'000, 1'500'000}}, 0.0},
      {"extreme window bounds", {{1'500'000, 1'600'000}}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This case is picked by its text, so the text here and in the table must stay the same. With
    // bounds at both ends of int64, the length of the window itself does not fit in an int64.
    const BoxWindow window = std::string(c.what) == "extreme window bounds"
                                 ? BoxWindow{std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()}
                                 : w;
    EXPECT_EQ(inWindowCount(c.calls, window), c.count);
  }
}

TEST(BoxWindow, JsonRoundTripAndTypes) {
  const BoxWindow w{1, 2};
  EXPECT_EQ(BoxWindow::fromJson(Value(w.toJson())), w);
  EXPECT_EQ(w.toJson().keys(), (std::vector<std::string>{"start_us", "end_us"}));
  // A whole number stored as a double is still refused: the bounds must be integers. The next line
  // expects the same error for a missing bound.
  EXPECT_THROW(BoxWindow::fromJson(Value(Map{{"start_us", 1.0}, {"end_us", 2}})), TypeError);
  EXPECT_THROW(BoxWindow::fromJson(Value(Map{{"start_us", 1}})), TypeError);
}

// Gives each test its own folder, workload and fake backend, so the call counts start afresh.
class BoxTest : public ::testing::Test {
 protected:
  BoxTest() { workload_ = testing::fakeWorkload(folder_); }
  test_support::TempDir tmp_{"velkora_box"};
  // Must stay below tmp_, which it is initialised from; the constructor body then finds both
  // ready.
  const fs::path folder_ = tmp_.path();
  Workload workload_;
  FakeBackend backend_;
};

// Runs a whole box measurement against real time, with calls of at least 2 ms and a window of 100
// ms that opens 50 ms after arming.
TEST_F(BoxTest, MeasuresInsideTheWindowItIsGiven) {
  backend_.script.predictSleepSeconds = 0.002;
  workload_.flops = 1e12;
  std::int64_t armedAt = 0;
  int callsBeforeWindow = 0;
  const ArmFn arm = [&] {
    armedAt = nowUs();
    // Noted at arming, so that warm-up calls can be subtracted from the total below.
    callsBeforeWindow = backend_.counts.predicts;
    return BoxWindow{armedAt + 50'000, armedAt + 150'000};
  };
  const Map r = defaultBoxMeasure(backend_, backend_.target("gpu"), workload_, workload_.variants[0], arm, {});
  // The calls ran until the window had closed, however late the machine let them.
  EXPECT_GE(nowUs(), armedAt + 150'000);
  EXPECT_EQ(r.keys(),
            (std::vector<std::string>{"iters_in_window", "window_s", "ips", "tops", "start_lag_ms", "gate_pass"}));
  EXPECT_EQ(r.at("window_s").asDouble(), 0.1);
  // Of the calls made for the window, all count but the first and the last,
  // which may straddle its edges and count in part: this holds however long a
  // loaded machine makes each call.
  const int windowCalls = backend_.counts.predicts - callsBeforeWindow;
  const double count = r.at("iters_in_window").asDouble();
  EXPECT_GE(windowCalls, 1);
  EXPECT_GE(count, windowCalls - 2.0);
  EXPECT_LE(count, static_cast<double>(windowCalls));
  EXPECT_LE(count, 50.0);  // 100 ms of calls of at least 2 ms
  EXPECT_EQ(r.at("ips").asDouble(), count / 0.1);
  // Exact comparison of doubles: another order of these operations could differ in the last bit.
  EXPECT_EQ(r.at("tops").asDouble(), 1e12 * count / 0.1 / 1e12);
  // Calls begin up to 2 ms before the window.
  EXPECT_GE(r.at("start_lag_ms").asDouble(), -2.5);
  EXPECT_EQ(r.at("gate_pass"), Value(true));  // echo outputs equal the reference
  EXPECT_GE(backend_.counts.predicts, 3);
  // The session that defaultBoxMeasure loaded must be closed exactly once.
  EXPECT_EQ(backend_.counts.closes, 1);
}

TEST_F(BoxTest, NoReferenceAndNoFlops) {
  workload_.referencePath.reset();
  workload_.flops.reset();
  const ArmFn arm = [] {
    const std::int64_t now = nowUs();
    return BoxWindow{now, now + 10'000};
  };
  const Map r = defaultBoxMeasure(backend_, backend_.target("gpu"), workload_, workload_.variants[0], arm, {});
  // Without a reference there is nothing to judge, so the gate is null and not false; unknown
  // flops give 0 tops.
  EXPECT_TRUE(r.at("gate_pass").isNull());
  EXPECT_EQ(r.at("tops").asDouble(), 0.0);
}

// The session must be closed once whether the wait is stopped, the arm callback reports a stop, or
// the callback fails. The error from the callback must come out with its own type.
TEST_F(BoxTest, StopOrFailureClosesTheSession) {
  const struct {
    const char* what;
    ArmFn arm;
    bool stopAfterArm;
  } cases[] = {
      // The window opens in an hour: only the stop can end the wait.
      {"stop while waiting for the window", [] { return BoxWindow{nowUs() + 3'600'000'000, nowUs() + 3'700'000'000}; }, true},
      {"stop while the arm callback waits", []() -> BoxWindow { throw Stopped{}; }, false},
      {"arm fails", []() -> BoxWindow { throw StateError("no window"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBackend b;
    bool armed = false;
    const ArmFn arm = [&] {
      armed = true;
      return c.arm();
    };
    // Stays false until the arm callback has run, so the warm-up passes and the stop falls into
    // the wait for the window.
    const StopCheck stop = [&] { return c.stopAfterArm && armed; };
    const std::string what = c.what;
    // EXPECT_THROW needs its type at compile time, hence a branch instead of a column in the
    // table.
    if (what == "arm fails")
      EXPECT_THROW(defaultBoxMeasure(b, b.target("gpu"), workload_, workload_.variants[0], arm, stop), StateError);
    else
      EXPECT_THROW(defaultBoxMeasure(b, b.target("gpu"), workload_, workload_.variants[0], arm, stop), Stopped);
    EXPECT_EQ(b.counts.closes, 1);
  }
}

// Calls boxMeasure directly on a session, with a stop check that is true from the start. The arm
// callback must not run, since arming would announce a card that is not going to measure.
TEST_F(BoxTest, StopDuringWarmupNeverArms) {
  bool armed = false;
  const ArmFn arm = [&] {
    armed = true;
    return BoxWindow{};
  };
  EXPECT_THROW(boxMeasure(*backend_.load(workload_.variants[0], backend_.target("gpu")), workload_, arm,
                          [] { return true; }),
               Stopped);
  EXPECT_FALSE(armed);
  // One warm-up call is made before the stop takes effect.
  EXPECT_EQ(backend_.counts.predicts, 1);
}

}  // namespace
}  // namespace velkora
