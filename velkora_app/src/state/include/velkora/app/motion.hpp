// The home screen's one animation engine: a change notifier with its own
// clock, advanced by the display's frame ticker only while something moves.
// Colour flashes by key, burst sparks, the energy strip's particles, the
// eased colours of the units, chips, run button and progress bar, the eased
// progress and the energy that follows its speed, the live chart's bar
// lengths, the trend columns' rise, the score count-up and the run/stop
// timing of the run button. Every animation is a function of this clock, so
// a stopped ticker freezes everything at once. Times are seconds on the
// motion clock; lengths are logical pixels. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velkora/app/colors.hpp"
#include "velkora/app/notifier.hpp"
#include "velkora/app/ordered_map.hpp"
#include "velkora/definitions/engines.hpp"

namespace velkora::app {

// The display's frame ticker, made by the window. While started it calls
// Motion::tick every frame with the seconds since it was started.
class FrameTicker {
 public:
  virtual ~FrameTicker() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool active() const = 0;
  // True while the toolkit builds a frame: a notification then waits for
  // afterFrame, so painting never sees one from within its own frame.
  virtual bool inFrame() const { return false; }
  virtual void afterFrame(std::function<void()> task) { task(); }
};

struct Flash {
  Color from;
  Color to;
  double start;
  double seconds;
};

struct Particle {
  double x, y, phase, speed, radius, phaseSpeed, brightness;
};

struct Spark {
  double x, y, vx, vy, age, size, life;
  Color color;
};

struct ChipColors {
  Color fill, border, text;
  Color fillTarget, borderTarget, textTarget;
  bool settled() const noexcept { return fill == fillTarget && border == borderTarget && text == textTarget; }
};

struct BarMotion {
  double current = 0;
  double target = 0;
};

struct TrendColumn {
  double target;
  double delay;
  double current;
};

struct CountUp {
  double start;
  double seconds;
  double score;
};

class Motion {
 public:
  static constexpr int kParticles = 26;
  static constexpr double kDefaultWidth = 312;

  // `random` answers uniform numbers in [0, 1); none: an unseeded source.
  // The units start as the three default units and the particles are
  // spawned at once.
  Motion(std::shared_ptr<FrameTicker> ticker, double stripHeight, std::function<double()> random = {});
  ~Motion();
  Motion(const Motion&) = delete;
  Motion& operator=(const Motion&) = delete;

  // Listeners notified after every frame and every setter.
  Subscription listen(std::function<void()> listener) { return listeners_.add(std::move(listener)); }

  // ---- the clock ----
  // Starts the ticker unless the application is hidden, then notifies.
  void poke();
  // Starts the ticker when it is not running, the clock going on from now.
  void start();
  // The ticker's call: the frame at tickerEpoch + elapsed.
  void tick(double elapsedSeconds);
  void frame(double t);
  void step(double dt);
  // Whether another frame is needed.
  bool hot() const;
  void dispose();

  // ---- setters (each ends with poke unless said) ----
  void flash(const std::string& key, Color from, Color to, double seconds);
  // Without poke.
  void dropFlash(const std::string& key);
  std::optional<Color> flashColor(const std::string& key) const;
  void burst(Color color, int count, double strength);
  // Nothing happens when the ids and the names are those of the units now.
  void setUnits(const std::vector<Unit>& units);
  void setActiveUnit(const std::optional<std::string>& unitId);
  void setUnitColor(Color color);
  void setProgressTarget(double percent);
  void resetRun();
  // Heights newest first; `rise` lets them grow from the floor.
  void setTrend(const std::vector<double>& heights, bool rise);
  // The live chart's bar (made at 0 when new): its target length.
  void setBarTarget(const std::string& key, double target);

  // ---- state; the home screen and the blocks write the fields the
  // state-and-lifecycle table gives them directly ----
  double width = kDefaultWidth;
  double stripHeight;
  double now = 0;
  double lastFrame = 0;
  bool running = false;
  bool stopping = false;
  bool hovered = false;
  std::optional<double> stopStartedAt;
  std::optional<double> stopForceSeconds;
  double armedUntil = 0;
  bool armedShown = false;
  bool appHidden = false;
  bool appInactive = false;
  bool reducedMotion = false;
  std::optional<std::string> activeUnit;
  std::optional<double> runStartedAt;
  Color unitColorNow = tokens::unitDefault;
  Color unitColorTarget = tokens::unitDefault;
  Color buttonColor = tokens::button;
  Color barColor = tokens::accent;
  OrderedMap<std::string, ChipColors> chips;
  OrderedMap<std::string, std::string> unitKinds;
  std::vector<Unit> units;
  double progressShown = 0;
  double progressTarget = 0;
  double pressedUntil = 0;
  OrderedMap<std::string, Flash> flashes;
  std::vector<Particle> particles;
  std::vector<Spark> sparks;
  OrderedMap<std::string, BarMotion> bars;
  std::vector<TrendColumn> trend;
  std::optional<double> trendStart;
  double energy = 0;
  std::optional<std::pair<double, double>> lastSample;  // (clock, percent)
  double lastRise = 0;
  double maxRate = 1e-9;
  double rateTarget = 0;
  double rateSmoothed = 0;
  std::optional<CountUp> countUp;
  std::function<void()> onCountUpDone;
  double tickerEpoch = 0;
  bool notifyScheduled = false;
  bool coloursMoving = false;

 private:
  void notifySafely();
  void setFlash(const std::string& key, Color from, Color to, double seconds);
  Particle spawnParticle();

  std::shared_ptr<FrameTicker> ticker_;
  std::function<double()> random_;
  Listeners<> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velkora::app
