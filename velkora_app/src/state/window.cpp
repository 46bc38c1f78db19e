// Window placement, fitted height, show gate and fade steps.
#include "velkora/app/window.hpp"

#include <algorithm>
#include <cmath>

namespace velkora::app {

// Works out the window's place, height and fade steps, and decides when it first appears.
// opticalPosition falls back on the front display, which is why the primary is put there; erasing
// it first avoids a duplicate. ShowGate opens once, when the window is sized and either its place
// is planned or the timer has fired.
std::vector<Rect> primaryFirst(std::vector<Rect> displays, const Rect& primary) {
  std::erase(displays, primary);
  displays.insert(displays.begin(), primary);
  return displays;
}

Point opticalPosition(const Rect& bounds, const std::vector<Rect>& displays) {
  if (displays.empty()) return {};
  const Rect* chosen = &displays.front();
  double best = 0;
  for (const Rect& d : displays) {
    const double left = std::max(bounds.x, d.x);
    const double top = std::max(bounds.y, d.y);
    const double right = std::min(bounds.x + bounds.width, d.x + d.width);
    const double bottom = std::min(bounds.y + bounds.height, d.y + d.height);
    // Both sides are tested because a window diagonally off a display has two negative
    // differences, whose product would be a positive area.
    const double area = (right > left && bottom > top) ? (right - left) * (bottom - top) : 0.0;
    // A strict comparison: ties keep the earlier display, and no overlap keeps the front one.
    if (area > best) {
      best = area;
      chosen = &d;
    }
  }
  // Centred across, two fifths of the spare height above: a 500 high window on a 1000 high display
  // gets 200 above and 300 below. A window larger than the display starts at its top left corner.
  return {chosen->x + std::max(0.0, (chosen->width - bounds.width) / 2),
          chosen->y + std::max(0.0, (chosen->height - bounds.height) * 2 / 5)};
}

double fittedHeight(double contentHeight, double chromeHeight, std::optional<double> availableHeight,
                    double frameHeight) {
  // Each part is rounded up by itself: 400.2 and 28.5 give 401 + 29 = 430.
  const double wanted = std::ceil(contentHeight) + std::ceil(chromeHeight);
  if (!availableHeight) return wanted;
  // Never below the chrome and one pixel of content, however small the display.
  const double room = std::max(std::floor(*availableHeight - frameHeight), std::ceil(chromeHeight) + 1);
  return std::min(wanted, room);
}

// Gives eight steps, from 1.00, 0.87 and 0.74 down to 0.09; the next would be negative.
std::vector<double> fadeSteps() {
  std::vector<double> steps;
  // Counted in hundredths so that 1.0 - 8 * 0.13 lands on the same steps
  // whatever the rounding of the doubles.
  for (int o = 100; o > 2; o -= 13) steps.push_back(o / 100.0);
  return steps;
}

struct ShowGate::State {
  std::function<void()> showFirst;
  bool sized = false;
  bool planned = false;
  bool timerFired = false;
  bool shown = false;

  void maybe() {
    if (shown || !sized || !(planned || timerFired)) return;
    open();
  }
  void open() {
    // Set before the callback runs, so a call back into the gate from there does not open it
    // twice.
    shown = true;
    if (auto show = std::exchange(showFirst, nullptr)) show();
  }
};

ShowGate::ShowGate(MainLoop& loop, std::function<void()> showFirst) : state_(std::make_shared<State>()) {
  state_->showFirst = std::move(showFirst);
  // The weak pointer lets the timer outlive the gate without keeping its state alive.
  loop.postAfter(kShowTimeout, [weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) {
      state->timerFired = true;
      state->maybe();
    }
  });
}

ShowGate::~ShowGate() = default;

void ShowGate::sized(bool planned) {
  state_->sized = true;
  // Once planned, it stays so; a later sized(false) does not take it back.
  state_->planned = state_->planned || planned;
  state_->maybe();
}

// Skips both conditions, even for a window not yet sized.
void ShowGate::showNow() {
  if (!state_->shown) state_->open();
}

bool ShowGate::shown() const noexcept { return state_->shown; }

void TitleMirror::update(const std::string& title) {
  if (last_ == title) return;
  last_ = title;
  if (setTitle_) setTitle_(title);
}

}  // namespace velkora::app
