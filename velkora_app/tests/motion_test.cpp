// The motion clock on a seeded random source and frames given by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "velkora/app/home_model.hpp"
#include "velkora/app/motion.hpp"

namespace velkora::app {
namespace {

// Ticker that only records what it is told. It never produces a frame: the tests call frame() or
// tick() on the motion themselves and read here whether it asked for frames.
class FakeTicker final : public FrameTicker {
 public:
  void start() override {
    active_ = true;
    // Counts each call, also one made while already active, so a test can tell that nothing asked
    // for a start.
    ++starts;
  }
  void stop() override { active_ = false; }
  bool active() const override { return active_; }
  // Set by a test to make the motion believe it is inside a frame.
  bool inFrame() const override { return building; }
  // Tasks are kept and not run; the test runs them when it wants the frame to end.
  void afterFrame(std::function<void()> task) override { after.push_back(std::move(task)); }

  int starts = 0;
  bool building = false;
  std::vector<std::function<void()>> after;

 private:
  bool active_ = false;
};

// Random source with values from 0 up to 1. The engine is shared because std::function copies its
// target: every copy goes on in one sequence and does not restart it. Two calls with the same seed
// give equal, separate sequences.
std::function<double()> seeded(unsigned seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

// Gives each test a fresh motion at a fixed seed. runTo() steps from the current time, so it may
// stop up to one frame short of the time asked for. The 1e-9 keeps rounding in the repeated sum
// from losing the last frame.
class MotionTest : public ::testing::Test {
 protected:
  // Frames every 1/60 s until `until` on the motion clock.
  void runTo(double until) {
    while (motion_.now + 1.0 / 60 <= until + 1e-9) motion_.frame(motion_.now + 1.0 / 60);
  }

  // Must stay above motion_, which is built from it: members are initialised in the order they are
  // declared.
  std::shared_ptr<FakeTicker> ticker_ = std::make_shared<FakeTicker>();
  Motion motion_{ticker_, 34, seeded(7)};
};

TEST_F(MotionTest, ParticlesAreSpawnedFromTheRandomSource) {
  Motion again(std::make_shared<FakeTicker>(), 34, seeded(7));
  ASSERT_EQ(motion_.particles.size(), 26u);
  for (std::size_t i = 0; i < motion_.particles.size(); ++i) {
    const Particle& p = motion_.particles[i];
    // Exact equality is right here, as both motions drew from sequences with the same seed.
    EXPECT_EQ(p.x, again.particles[i].x);
    EXPECT_GE(p.brightness, 0.25);
    EXPECT_LT(p.brightness, 1.0);
    EXPECT_GE(p.y, 4.0);
    EXPECT_LT(p.y, 30.0);
    EXPECT_GE(p.x, 0.0);
    EXPECT_LT(p.x, 312.0);
  }
  // The chips and unit kinds are there before any setUnits() call.
  EXPECT_EQ(motion_.chips.size(), 3u);
  EXPECT_EQ(*motion_.unitKinds.find("npu"), "npu");
}

TEST_F(MotionTest, FlashesLastAtLeastFiftyMillisecondsAndRestart) {
  motion_.frame(1.0);
  motion_.flash("model", tokens::link, tokens::text, 0);
  // Asked for 0 seconds, stored as 0.05, so even the shortest flash is seen. At 1.04 it is 0.04 s
  // old and still has a colour.
  EXPECT_EQ(motion_.flashes.find("model")->seconds, 0.05);
  EXPECT_EQ(motion_.flashColor("model"), tokens::link);
  motion_.frame(1.04);
  EXPECT_TRUE(motion_.flashColor("model").has_value());
  motion_.flash("model", tokens::white, tokens::dim, 1.0);  // asked again: from its new colours, now
  EXPECT_EQ(motion_.flashColor("model"), tokens::white);
  motion_.frame(1.54);
  // The restart was at 1.04, so 1.54 is 0.5 s into a flash of 1 s: half the time, eased.
  EXPECT_EQ(motion_.flashColor("model"), lerpColor(tokens::white, tokens::dim, easeOutCubic(0.5)));
  motion_.frame(2.04);
  EXPECT_EQ(motion_.flashColor("model"), tokens::dim);  // ran its second, kept 0.05 s longer
  // The flash ended at 2.04 and is kept until 2.09; 2.1 is the first frame after that.
  motion_.frame(2.1);
  EXPECT_FALSE(motion_.flashColor("model").has_value());
  motion_.flash("x", tokens::white, tokens::dim, 1.0);
  motion_.dropFlash("x");
  EXPECT_TRUE(motion_.flashes.empty());
}

TEST_F(MotionTest, EnergyFollowsTheRisesOfProgress) {
  motion_.running = true;
  motion_.frame(1.0);
  motion_.setProgressTarget(1.0);  // the first report only records a sample
  EXPECT_EQ(motion_.lastRise, 0.0);
  motion_.frame(1.03);
  motion_.setProgressTarget(2.0);  // within 0.05 s of the sample
  EXPECT_EQ(motion_.lastRise, 0.0);
  motion_.frame(1.2);
  motion_.setProgressTarget(5.5);  // a rise of 3.5 points
  // This jump leaves lastRise alone, while the step of one point 0.2 s later sets it to the time
  // of that report.
  EXPECT_EQ(motion_.lastRise, 0.0);
  motion_.frame(1.4);
  motion_.setProgressTarget(6.5);
  EXPECT_EQ(motion_.lastRise, 1.4);
  EXPECT_DOUBLE_EQ(motion_.rateTarget, 1.0);  // the fastest rate yet
  // Targets above 100 are held at 100.
  motion_.setProgressTarget(150);
  EXPECT_EQ(motion_.progressTarget, 100.0);
  // No rise for more than 1.2 s: the energy settles toward 0.3 + 0.7 * 0.12.
  runTo(12.0);
  EXPECT_EQ(motion_.rateTarget, 0.12);
  EXPECT_NEAR(motion_.energy, 0.3 + 0.7 * 0.12, 1e-6);
  // The run ends: the energy decays to 0 and the ticker stops.
  motion_.running = false;
  // The progress goes back to 0 too, so that nothing is left moving by the end and the ticker can
  // stop.
  motion_.setProgressTarget(0);
  runTo(20.0);
  // Exactly 0, not merely close: the decay has to finish, or the ticker would never be let go.
  EXPECT_EQ(motion_.energy, 0.0);
  EXPECT_FALSE(motion_.hot());
  EXPECT_FALSE(ticker_->active());
}

TEST_F(MotionTest, ReducedMotionStillsTheParticlesOnly) {
  motion_.reducedMotion = true;
  motion_.running = true;
  // A copy, because frames move the particles in place.
  const std::vector<Particle> before = motion_.particles;
  motion_.setBarTarget("bar:resnet:npu", 100);
  motion_.flash("telemetry", tokens::white, tokens::text, 0.7);
  motion_.setUnitColor(unitColor("npu"));
  motion_.countUp = CountUp{0, 1.1, 12.0};
  bool settled = false;
  motion_.onCountUpDone = [&] { settled = true; };
  // Two seconds is longer than the flash of 0.7 s and enough for the bar, the unit colour and the
  // count-up to reach their ends. With reduced motion these still run; only the energy and the
  // particles stay at rest.
  runTo(2.0);
  EXPECT_EQ(motion_.particles[0].x, before[0].x);
  EXPECT_EQ(motion_.energy, 0.0);
  EXPECT_EQ(motion_.bars.find("bar:resnet:npu")->current, 100.0);
  EXPECT_EQ(motion_.unitColorNow, unitColor("npu"));
  EXPECT_TRUE(settled);
  EXPECT_FALSE(motion_.countUp.has_value());
  EXPECT_FALSE(motion_.flashColor("telemetry").has_value());
}

TEST_F(MotionTest, ParticlesDriftAndWrap) {
  motion_.running = true;
  runTo(0.5);
  EXPECT_GT(motion_.energy, 0.29);
  double before = motion_.particles[0].x;
  motion_.frame(motion_.now + 0.05);
  EXPECT_GT(motion_.particles[0].x, before);
  // Puts each particle 0.01 short of 4 past the right edge, so that the next frame carries even
  // the slowest one over it. They come back at exactly -4, with the overshoot dropped.
  for (Particle& p : motion_.particles) p.x = motion_.width + 3.99;
  motion_.frame(motion_.now + 0.1);
  for (const Particle& p : motion_.particles) EXPECT_EQ(p.x, -4.0);
}

TEST_F(MotionTest, TheArmLapseFlashesTheButtonTextOnce) {
  motion_.running = true;
  motion_.frame(1.0);
  // The arming ends between the two runTo() calls, at 2.0. The frame that notices this starts the
  // flash.
  motion_.armedUntil = 2.0;
  runTo(1.9);
  EXPECT_TRUE(motion_.armedShown);
  EXPECT_FALSE(motion_.flashes.contains("btntext"));
  runTo(2.05);
  ASSERT_TRUE(motion_.flashes.contains("btntext"));
  const double started = motion_.flashes.find("btntext")->start;
  runTo(2.5);
  // An unchanged start time shows that later frames, which also see the arming over, do not start
  // the flash again.
  EXPECT_EQ(motion_.flashes.find("btntext")->start, started);
}

TEST_F(MotionTest, ASingleTrendColumnRisesInHalfASecond) {
  motion_.frame(3.0);
  motion_.setTrend({40}, true);
  // 2.0 is the least height of a rising column, not the start of the curve: halfway the value is
  // 40 * 0.875 = 35, without the 2 added.
  EXPECT_EQ(motion_.trend[0].current, 2.0);
  motion_.frame(3.05);
  EXPECT_EQ(motion_.trend[0].current, 2.0);
  motion_.frame(3.275);
  // The rise runs from 3.05 to 3.5, so 3.275 is its middle, and easeOutCubic(0.5) is 1 - 0.5^3 =
  // 0.875.
  EXPECT_NEAR(motion_.trend[0].current, 40 * (1 - 0.125), 1e-9);
  motion_.frame(3.49);
  EXPECT_LT(motion_.trend[0].current, 40.0);
  EXPECT_TRUE(motion_.trendStart.has_value());
  // The last frame sets the exact target and clears trendStart, which marks a rise still going on.
  motion_.frame(3.5);
  EXPECT_EQ(motion_.trend[0].current, 40.0);
  EXPECT_FALSE(motion_.trendStart.has_value());
  motion_.setTrend({40, 1}, false);
  // Without the rise a column takes its value at once, even one below 2.0.
  EXPECT_EQ(motion_.trend[1].current, 1.0);
  EXPECT_EQ(motion_.trend[1].delay, 0.035);
}

TEST_F(MotionTest, ChipsOfTheActiveUnit) {
  motion_.setUnits({Unit{"cpu", "cpu", "", "CPU"}, Unit{"npu0", "npu", "", "NPU"}});
  EXPECT_FALSE(motion_.chips.contains("gpu"));
  motion_.setActiveUnit(std::string("npu0"));
  // Chips are found by the unit's id, "npu0", but coloured by its kind, "npu".
  EXPECT_EQ(motion_.chips.find("npu0")->textTarget, unitColor("npu"));
  EXPECT_EQ(motion_.chips.find("npu0")->fillTarget, lerpColor(tokens::surface, unitColor("npu"), 0.16));
  runTo(3.0);
  EXPECT_TRUE(motion_.chips.find("npu0")->settled());
  // An id that is not among the units clears the active unit, and the chip that was active heads
  // back to dim.
  motion_.setActiveUnit(std::string("tpu"));
  EXPECT_FALSE(motion_.activeUnit.has_value());
  EXPECT_EQ(motion_.chips.find("npu0")->textTarget, tokens::dim);
  motion_.setActiveUnit(std::string("npu0"));
  // Read after the chip change above has made its own start, so any further start could only come
  // from the setUnits() call below.
  const int starts = ticker_->starts;
  motion_.setUnits({Unit{"cpu", "cpu", "", "CPU"}, Unit{"npu0", "npu", "", "NPU"}});  // the same: nothing
  EXPECT_EQ(ticker_->starts, starts);
  // Removing the active unit from the list clears it as well.
  motion_.setUnits({Unit{"cpu", "cpu", "", "CPU"}});
  EXPECT_FALSE(motion_.activeUnit.has_value());
}

TEST_F(MotionTest, TheTickerRunsOnlyWhileSomethingMoves) {
  runTo(1.0);
  EXPECT_FALSE(ticker_->active());
  motion_.appHidden = true;
  motion_.poke();
  EXPECT_FALSE(ticker_->active());  // hidden: no frames
  motion_.appHidden = false;
  // A press that is still shown counts as movement, so this poke starts the ticker.
  motion_.pressedUntil = motion_.now + 0.18;
  motion_.poke();
  EXPECT_TRUE(ticker_->active());
  EXPECT_EQ(motion_.tickerEpoch, motion_.now);
  // tick() takes the time since the ticker started, not motion time: 0.5 becomes tickerEpoch +
  // 0.5.
  motion_.tick(0.5);  // the clock goes on from the epoch
  EXPECT_DOUBLE_EQ(motion_.now, motion_.tickerEpoch + 0.5);
  runTo(3.0);
  EXPECT_FALSE(ticker_->active());

  // Inactive: frames closer than 1/15 s less 1 ms do nothing.
  motion_.appInactive = true;
  // The gap is measured from the last frame that was drawn. 1/15 s less 1 ms is about 0.0657 s, so
  // 0.06 is skipped without moving lastFrame and 0.067 is drawn.
  const double last = motion_.lastFrame;
  motion_.frame(last + 0.06);
  EXPECT_EQ(motion_.lastFrame, last);
  motion_.frame(last + 0.067);
  EXPECT_EQ(motion_.lastFrame, last + 0.067);

  // A notification asked for inside a frame waits for its end, once.
  int notified = 0;
  Subscription listen = motion_.listen([&] { ++notified; });
  ticker_->building = true;
  motion_.dropFlash("none");
  motion_.setUnitColor(tokens::link);
  motion_.setUnitColor(tokens::text);
  EXPECT_EQ(notified, 0);
  // Several changes in one frame share a single waiting task; notifyScheduled stays set until that
  // task has run.
  ASSERT_EQ(ticker_->after.size(), 1u);
  ticker_->building = false;
  ticker_->after[0]();
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(motion_.notifyScheduled);
}

TEST_F(MotionTest, BurstsMakeSparksThatFadeAndTheButtonFollowsTheRun) {
  motion_.burst(unitColor("cpu"), 9, 0.55);
  ASSERT_EQ(motion_.sparks.size(), 9u);
  for (const Spark& s : motion_.sparks) {
    EXPECT_EQ(s.y, 17.0);
    EXPECT_GE(s.life, 0.6);
    EXPECT_LT(s.life, 1.3);
  }
  // The longest life is below 1.3 s, so by 1.4 s every spark must have been removed.
  runTo(1.4);
  EXPECT_TRUE(motion_.sparks.empty());

  motion_.running = true;
  motion_.setUnitColor(unitColor("npu"));
  runTo(4.0);
  EXPECT_NE(motion_.buttonColor, tokens::button);
  motion_.running = false;
  motion_.hovered = true;
  // Three seconds let the colours land exactly on their targets. Hovering changes the button only;
  // the bar goes back to its accent colour.
  runTo(7.0);
  EXPECT_EQ(motion_.buttonColor, tokens::buttonHover);
  EXPECT_EQ(motion_.barColor, tokens::accent);
}

}  // namespace
}  // namespace velkora::app
