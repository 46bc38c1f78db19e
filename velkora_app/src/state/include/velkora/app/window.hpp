// The rules of the application window that do not need the toolkit: where
// it opens, the height it may take on its display, when it is first shown,
// and the steps of its fade-out. Loop thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/main_loop.hpp"

namespace velkora::app {

// Logical pixels.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The window before its content has reported a size.
inline constexpr double kInitialWindowWidth = 368;
inline constexpr double kInitialWindowHeight = 800;
// The show gate opens at the latest this long after it was made (with a
// size set).
inline constexpr std::chrono::milliseconds kShowTimeout{1000};
// Between two opacity steps of the fade-out.
inline constexpr std::chrono::milliseconds kFadeStepInterval{16};

// The display list with the primary display's rectangle moved to the front
// (an equal rectangle already in the list is taken out first).
std::vector<Rect> primaryFirst(std::vector<Rect> displays, const Rect& primary);

// Where a window of `bounds` opens: on the display (primary first) it
// overlaps most, ties and no overlap at all keeping the earlier, centred
// across and with two fifths of the free height above it; a window larger
// than the display is aligned to its top-left corner. The origin without
// displays.
Point opticalPosition(const Rect& bounds, const std::vector<Rect>& displays);

// The height the window's content area gets: the content plus the chrome
// inside the window (the menu bar), both rounded up, but never more than
// the display's available height less the frame around the window, so the
// whole window stays on the display (the content then scrolls). An unknown
// available height (none) caps nothing.
double fittedHeight(double contentHeight, double chromeHeight, std::optional<double> availableHeight,
                    double frameHeight);

// Opacities of the fade-out, one per step: 1.0, 0.87, ... 0.09.
std::vector<double> fadeSteps();

// Shows the window once: as soon as a size has been set and either the
// plan was loaded or kShowTimeout has passed since the gate was made; or at
// once when asked to (the consent screen, which reports no size). Later
// sizes only resize.
class ShowGate {
 public:
  ShowGate(MainLoop& loop, std::function<void()> showFirst);
  ~ShowGate();
  ShowGate(const ShowGate&) = delete;
  ShowGate& operator=(const ShowGate&) = delete;

  void sized(bool planned);
  void showNow();
  bool shown() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Hands a title to the window only when it changed.
class TitleMirror {
 public:
  explicit TitleMirror(std::function<void(const std::string&)> setTitle) : setTitle_(std::move(setTitle)) {}
  void update(const std::string& title);

 private:
  std::function<void(const std::string&)> setTitle_;
  std::optional<std::string> last_;
};

}  // namespace velkora::app
