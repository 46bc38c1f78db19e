// The motion clock and every animation it drives.
#include "velkora/app/motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "velkora/app/home_model.hpp"

namespace velkora::app {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// 1/15 s less 1 ms: the frame budget of an inactive application.
constexpr double kInactiveFrameSeconds = 1.0 / 15.0 - 0.001;
// Caps the step after a pause: 5 s without a frame move the eased values by 0.1 s only. Whatever
// is measured against `now` still sees the full time.
constexpr double kMaxStep = 0.1;

// The colour moved the fraction k toward its target; a step that changes
// nothing lands on the target.
Color ease(Color c, Color target, double k) {
  const Color next = lerpColor(c, target, k);
  return next == c ? target : next;
}

// The share of the remaining way covered in dt, independent of the frame rate: two steps of dt end
// where one of 2 dt does. Rate 5 and 0.016 s give about 0.077.
double approach(double rate, double dt) { return 1.0 - std::exp(-rate * dt); }

ChipColors idleChip() {
  return ChipColors{tokens::surface, tokens::line, tokens::dim, tokens::surface, tokens::line, tokens::dim};
}

std::function<double()> unseeded() {
  // Shared because the function may be copied; all copies then draw from one sequence.
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

std::string joined(const std::vector<Unit>& units, bool names) {
  std::string out;
  for (const Unit& u : units) out += (out.empty() ? "" : ",") + (names ? u.name : u.id);
  return out;
}

}  // namespace

Motion::Motion(std::shared_ptr<FrameTicker> ticker, double height, std::function<double()> random)
    : stripHeight(height), ticker_(std::move(ticker)), random_(random ? std::move(random) : unseeded()) {
  // Makes the idle chips and pokes the clock. The particles need random_, width and stripHeight,
  // so these must be set by now.
  setUnits(defaultUnits());
  for (int i = 0; i < kParticles; ++i) particles.push_back(spawnParticle());
}

Motion::~Motion() { *alive_ = false; }

Particle Motion::spawnParticle() {
  Particle p{};
  // Drawn first because speed and radius follow from it: bright particles are larger and faster.
  // Speeds run from 21.75 (30 x 0.725) to just under 84 (60 x 1.4).
  p.brightness = 0.25 + 0.75 * random_();
  p.x = random_() * width;
  p.y = 4 + random_() * (stripHeight - 8);
  p.speed = (30 + 30 * random_()) * (0.5 + 0.9 * p.brightness);
  p.radius = 1 + 1.6 * p.brightness * (0.6 + 0.4 * random_());
  p.phaseSpeed = 1.2 + 2.2 * random_();
  p.phase = kTwoPi * random_();
  return p;
}

// ---- the clock ----

void Motion::poke() {
  // While the application is hidden the clock stays off, but listeners still hear of the change.
  if (!appHidden) start();
  notifySafely();
}

void Motion::start() {
  if (!ticker_ || ticker_->active()) return;
  // The ticker counts from its own start, so adding the epoch lets motion time go on where it
  // stood: from 12.5, a first tick of 0.016 gives 12.516. Resetting lastFrame keeps the idle time
  // out of the first step.
  tickerEpoch = now;
  lastFrame = now;
  ticker_->start();
}

void Motion::tick(double elapsedSeconds) { frame(tickerEpoch + elapsedSeconds); }

void Motion::frame(double t) {
  now = t;
  // A skipped frame leaves lastFrame alone, so the next one that counts covers its time as well.
  // At 60 Hz every fourth frame passes (0.0667 s against 0.0657 s).
  if (appInactive && t - lastFrame < kInactiveFrameSeconds) return;
  const double dt = std::min(t - lastFrame, kMaxStep);
  lastFrame = t;
  step(dt);
  listeners_.emit();
  // Decided after the listeners have run, so an animation they begin keeps the clock going.
  if (!hot() && ticker_) ticker_->stop();
}

void Motion::notifySafely() {
  // Inside a frame the notice waits until the frame is over, and several changes share one notice.
  // The alive flag guards against the Motion being gone by then.
  if (ticker_ && ticker_->inFrame()) {
    if (notifyScheduled) return;
    notifyScheduled = true;
    ticker_->afterFrame([this, alive = alive_] {
      if (!*alive) return;
      notifyScheduled = false;
      listeners_.emit();
    });
    return;
  }
  listeners_.emit();
}

// Whatever needs frames must show up here, or frame() stops the ticker halfway through it. Chips
// count through coloursMoving, particles through energy.
bool Motion::hot() const {
  if (running || !sparks.empty() || !flashes.empty() || countUp || coloursMoving || trendStart || energy > 0) {
    return true;
  }
  if (progressShown != progressTarget || unitColorNow != unitColorTarget || now < pressedUntil) return true;
  return std::any_of(bars.begin(), bars.end(), [](const auto& b) { return b.second.current != b.second.target; });
}

void Motion::step(double dt) {
  // 1, 2: the active unit's colour and the drawn progress.
  unitColorNow = ease(unitColorNow, unitColorTarget, approach(5, dt));
  progressShown += (progressTarget - progressShown) * approach(5, dt);
  // Easing alone nears the target without reaching it; the snap makes them equal, so that hot()
  // can turn false.
  if (std::fabs(progressTarget - progressShown) <= 0.05) progressShown = progressTarget;

  // 3, 4: the pulse, and the lapse of an armed stop.
  const double pulse = (std::sin(3.2 * now) + 1) / 2;
  const bool armed = running && !stopping && now < armedUntil;
  // Only an armed stop that lapses by itself flashes, not one that was carried out. setFlash is
  // enough here, since the frame notifies the listeners anyway.
  if (armedShown && !armed && running && !stopping) setFlash("btntext", tokens::text, tokens::muted, 0.6);
  armedShown = armed;

  // 5: the active chip's border breathes.
  if (running && activeUnit) {
    if (ChipColors* chip = chips.find(*activeUnit)) {
      const std::string* kind = unitKinds.find(*activeUnit);
      // Moves only the target; the border itself follows when the chips are eased below.
      chip->borderTarget = lerpColor(unitColor(kind ? *kind : ""), tokens::white, 0.22 * pulse);
    }
  }

  // 6, 7: the run button and the bar.
  Color buttonTarget;
  Color barTarget;
  if (running) {
    // The hover lift is held back for the first 0.6 s of a run, while the pointer may still rest
    // on the button it pressed.
    const bool lifts = hovered && !stopping && (!runStartedAt || now - *runStartedAt >= 0.6);
    const double lift = lifts ? 0.1 : 0.0;
    // The share of the unit's colour swings between 0.12 and 0.22 normally, and reaches 0.50 when
    // armed, hovered and at the height of the pulse.
    buttonTarget =
        lerpColor(tokens::raised, unitColorNow, (armed ? 0.26 : 0.12) + lift + (armed ? 0.14 : 0.10) * pulse);
    barTarget = lerpColor(unitColorNow, tokens::white, 0.18 * pulse);
  } else {
    buttonTarget = now < pressedUntil ? tokens::buttonPressed : hovered ? tokens::buttonHover : tokens::button;
    barTarget = tokens::accent;
  }
  buttonColor = ease(buttonColor, buttonTarget, approach(12, dt));
  barColor = ease(barColor, barTarget, approach(running ? 12 : 5, dt));
  // Sees the chips as the previous frame left them, since they are eased further down; the clock
  // therefore runs a frame longer rather than stopping too soon.
  coloursMoving = buttonColor != buttonTarget || barColor != barTarget ||
                  std::any_of(chips.begin(), chips.end(), [](const auto& c) { return !c.second.settled(); });

  // 8: bars.
  for (auto& [key, bar] : bars) {
    bar.current += (bar.target - bar.current) * approach(6, dt);
    if (std::fabs(bar.target - bar.current) <= 0.4) bar.current = bar.target;
  }

  // 9: the trend columns rise.
  if (trendStart) {
    bool allDone = true;
    for (TrendColumn& c : trend) {
      const double floor = std::min(c.target, 2.0);
      // Each column rises for 0.45 s after its own delay, fast at first: halfway (t = 0.5) a
      // target of 40 stands at 40 x 0.875 = 35. Before its turn it shows a stub of at most 2.
      const double t = (now - *trendStart - c.delay) / 0.45;
      if (t >= 1) {
        c.current = c.target;
        continue;
      }
      allDone = false;
      if (t <= 0) {
        c.current = floor;
      } else {
        const double u = 1 - t;
        c.current = std::max(floor, c.target * (1 - u * u * u));
      }
    }
    if (allDone) trendStart.reset();
  }

  // 10: flashes that have run out.
  std::vector<std::string> over;
  // Keys are gathered first so that flashes is not changed while it is walked. The extra 0.05 s
  // leaves time to draw the end colour.
  for (const auto& [key, f] : flashes)
    if (now - f.start >= f.seconds + 0.05) over.push_back(key);
  for (const std::string& key : over) flashes.erase(key);

  // 11: chips.
  for (auto& [id, chip] : chips) {
    chip.fill = ease(chip.fill, chip.fillTarget, approach(8, dt));
    chip.border = ease(chip.border, chip.borderTarget, approach(8, dt));
    chip.text = ease(chip.text, chip.textTarget, approach(8, dt));
  }

  // 12: sparks.
  const double drag = std::exp(-2.2 * dt);
  for (Spark& s : sparks) {
    s.age += dt;
    // The drag leaves a spark about 11% of its speed after one second.
    s.vx *= drag;
    s.vy *= drag;
    s.x += s.vx * dt;
    s.y += s.vy * dt;
  }
  std::erase_if(sparks, [](const Spark& s) { return s.age >= s.life; });

  // 13: the count-up.
  if (countUp && now - countUp->start >= countUp->seconds) {
    // Both are cleared before the call, so the callback runs once and may set up a new count-up
    // that is not wiped afterwards.
    countUp.reset();
    if (auto done = std::exchange(onCountUpDone, nullptr)) done();
  }

  // 14: energy follows the speed of progress.
  if (running) {
    // With no rise for 1.2 s the energy sinks toward 0.3 + 0.7 x 0.12 = 0.384; lastRise 0 means
    // that nothing has risen yet.
    if (lastRise > 0 && now - lastRise > 1.2) rateTarget = 0.12;
    rateSmoothed += (rateTarget - rateSmoothed) * approach(3, dt);
    energy = 0.3 + 0.7 * rateSmoothed;
  } else {
    rateSmoothed = 0;
    energy += (0 - energy) * approach(4, dt);
    // Without this cut the decay would never quite end and hot() would stay true. From 1.0 it
    // takes about 1.4 s.
    if (energy < 0.004) energy = 0;
  }
  if (reducedMotion) energy = 0;

  // 15: particles drift with the energy.
  if (energy > 0) {
    for (Particle& p : particles) {
      p.x += p.speed * energy * dt;
      if (p.x > width + 4) {
        // Re-enters just outside the left edge at a new height.
        p.x = -4;
        p.y = 4 + random_() * (stripHeight - 8);
      }
      p.phase = std::fmod(p.phase + p.phaseSpeed * energy * 2.5 * dt, kTwoPi);
    }
  }
}

void Motion::dispose() {
  // Clearing the alive flag as well turns a notice already put off by notifySafely into nothing.
  if (ticker_) ticker_->stop();
  *alive_ = false;
}

// ---- setters ----

void Motion::setFlash(const std::string& key, Color from, Color to, double seconds) {
  // The minimum length keeps flashColor from dividing by zero; a flash of 0 s lasts 0.05 s.
  flashes.set(key, Flash{from, to, now, std::max(seconds, 0.05)});
}

void Motion::flash(const std::string& key, Color from, Color to, double seconds) {
  setFlash(key, from, to, seconds);
  poke();
}

void Motion::dropFlash(const std::string& key) { flashes.erase(key); }

std::optional<Color> Motion::flashColor(const std::string& key) const {
  const Flash* f = flashes.find(key);
  if (f == nullptr) return std::nullopt;
  // Passes 1 while an ended flash waits for removal; the end colour is held then.
  const double fraction = (now - f->start) / f->seconds;
  return lerpColor(f->from, f->to, fraction >= 1 ? 1.0 : easeOutCubic(fraction));
}

void Motion::burst(Color color, int count, double strength) {
  for (int i = 0; i < count; ++i) {
    const double a = kTwoPi * random_();
    // Speeds of 30 to 140 times the strength in any direction, flattened to 0.6 vertically. Sparks
    // start on the centre line, within the middle 70% of the width.
    const double s = (30 + 110 * random_()) * strength;
    Spark spark{};
    spark.x = width * (0.15 + 0.7 * random_());
    spark.y = stripHeight / 2;
    spark.vx = std::cos(a) * s;
    spark.vy = 0.6 * std::sin(a) * s;
    spark.size = 1.2 + 1.6 * random_();
    spark.life = 0.6 + 0.7 * random_();
    spark.age = 0;
    spark.color = color;
    sparks.push_back(spark);
  }
  poke();
}

void Motion::setUnits(const std::vector<Unit>& next) {
  // The same ids and names in the same order change nothing. The first call gets through even with
  // an empty list, as units is still empty.
  if (!units.empty() && joined(next, false) == joined(units, false) && joined(next, true) == joined(units, true)) {
    return;
  }
  std::vector<std::string> gone;
  for (const auto& [id, chip] : chips) {
    if (std::none_of(next.begin(), next.end(), [&](const Unit& u) { return u.id == id; })) gone.push_back(id);
  }
  for (const std::string& id : gone) chips.erase(id);
  unitKinds.clear();
  for (const Unit& u : next) {
    unitKinds.set(u.id, u.kind);
    // A unit that stays keeps its chip, so a fade in progress is not interrupted.
    if (!chips.contains(u.id)) chips.set(u.id, idleChip());
  }
  units = next;
  if (activeUnit && !chips.contains(*activeUnit)) activeUnit.reset();
  poke();
}

void Motion::setActiveUnit(const std::optional<std::string>& unitId) {
  // An id without a chip counts as no active unit, and all chips then fade back to idle.
  activeUnit = unitId && chips.contains(*unitId) ? unitId : std::nullopt;
  for (auto& [id, chip] : chips) {
    if (activeUnit && id == *activeUnit) {
      const std::string* kind = unitKinds.find(id);
      const Color c = unitColor(kind ? *kind : "");
      chip.fillTarget = lerpColor(tokens::surface, c, 0.16);
      chip.borderTarget = c;
      chip.textTarget = c;
    } else {
      chip.fillTarget = tokens::surface;
      chip.borderTarget = tokens::line;
      chip.textTarget = tokens::dim;
    }
  }
  poke();
}

void Motion::setUnitColor(Color color) {
  unitColorTarget = color;
  poke();
}

void Motion::setProgressTarget(double percent) {
  const double p = std::clamp(percent, 0.0, 100.0);
  if (running) {
    if (lastSample) {
      const auto [t0, p0] = *lastSample;
      const double rise = p - p0;
      // Jumps of 3 points or more and samples at most 0.05 s apart would distort the rate, so they
      // only renew lastSample. A rise from 40 to 41 in 0.5 s is 2 per second; with a maxRate of 4,
      // rateTarget becomes 0.5.
      if (rise > 0 && rise < 3 && now - t0 > 0.05) {
        const double rate = rise / (now - t0);
        maxRate = std::max(maxRate, rate);
        rateTarget = rate / maxRate;
        lastRise = now;
      }
    }
    lastSample = std::make_pair(now, p);
  }
  progressTarget = p;
  poke();
}

void Motion::resetRun() {
  lastSample.reset();
  lastRise = 0;
  // Tiny but not zero, so the division by maxRate is defined and the first rise that counts gives
  // the full rate of 1.
  maxRate = 1e-9;
  rateTarget = 0;
  // Set together with the target, so the bar drops to zero at once instead of easing back.
  progressShown = 0;
  progressTarget = 0;
  countUp.reset();
  poke();
}

void Motion::setTrend(const std::vector<double>& heights, bool rise) {
  trend.clear();
  for (std::size_t i = 0; i < heights.size(); ++i) {
    // Each column starts 0.035 s after the one before. With the 0.05 s lead below, seven columns
    // are up after 0.05 + 0.21 + 0.45 = 0.71 s. Without a rise they stand at full height at once.
    trend.push_back(
        TrendColumn{heights[i], static_cast<double>(i) * 0.035, rise ? std::min(heights[i], 2.0) : heights[i]});
  }
  trendStart = rise ? std::optional<double>(now + 0.05) : std::nullopt;
  poke();
}

void Motion::setBarTarget(const std::string& key, double target) {
  BarMotion* bar = bars.find(key);
  if (bar == nullptr) {
    bars.set(key, BarMotion{});
    // Looked up again to change the stored bar, not a copy; a new bar grows from its default
    // height.
    bar = bars.find(key);
  }
  // An unchanged target must not wake the clock or the listeners.
  if (bar->target == target) return;
  bar->target = target;
  poke();
}

}  // namespace velkora::app
