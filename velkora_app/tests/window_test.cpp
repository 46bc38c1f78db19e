// The window's rules: placement, fitted height, fade steps, the show
// gate on virtual time and the title mirror.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkora/app/window.hpp"
#include "velkora/app_testing/virtual_loop.hpp"

namespace velkora::app {
namespace {

using namespace std::chrono_literals;
using testing::VirtualLoop;

// Checks the rules that place, size, fade and show the window, and those that pass on its title.
// Placement, height and fade are pure functions compared with worked values. ShowGate is driven on
// a virtual loop, where sizes, its timer and showNow() compete to open it and the first valid one
// wins. Each test builds its own objects, so their order does not matter.
TEST(OpticalPosition, ChoosesTheDisplayOverlappedMost) {
  // The spare width is halved and 40% of the spare height goes above: (1920 - 368) / 2 = 776 and
  // (1080 - 800) * 0.4 = 112. On the right display that is 1096 and 256, added to its origin.
  const Rect left{0, 0, 1920, 1080};
  const Rect right{1920, 0, 2560, 1440};
  const struct Case {
    const char* what;
    Rect bounds;
    std::vector<Rect> displays;
    Point want;
  } cases[] = {
      {"inside the primary", {100, 100, 368, 800}, {left, right}, {776, 112}},
      {"straddling, mostly on the second", {1800, 0, 368, 800}, {left, right}, {1920 + 1096, 256}},
      {"straddling, mostly on the first", {1700, 0, 368, 800}, {left, right}, {776, 112}},
      {"no overlap: the primary", {-5000, -5000, 368, 800}, {left, right}, {776, 112}},
      {"an exact tie keeps the earlier", {1736, 0, 368, 800}, {left, right}, {776, 112}},
      {"a display shorter than the window: its top", {0, 0, 368, 800}, {{0, 0, 1024, 600}}, {328, 0}},
      {"narrower too: its top-left corner", {0, 0, 368, 800}, {{10, 20, 300, 600}}, {10, 20}},
      {"no displays", {50, 50, 368, 800}, {}, {0, 0}},
  };
  // At x = 1736 the window has 184 pixels on each display, hence the tie; at 1800 it is 120
  // against 248.
  for (const Case& c : cases) {
    EXPECT_EQ(opticalPosition(c.bounds, c.displays), c.want) << c.what;
  }
}

// The others keep their order. The front place matters because opticalPosition() falls back to the
// first display when none overlaps.
TEST(OpticalPosition, PrimaryComesFirst) {
  const Rect a{0, 0, 100, 100};
  const Rect b{100, 0, 100, 100};
  const Rect c{200, 0, 100, 100};
  EXPECT_EQ(primaryFirst({a, b, c}, b), (std::vector<Rect>{b, a, c}));
  EXPECT_EQ(primaryFirst({a, c}, b), (std::vector<Rect>{b, a, c}));  // not listed: added in front
  EXPECT_EQ(primaryFirst({}, a), (std::vector<Rect>{a}));
}

// Fractions round up: 700.2 + 24 gives 725. The cap is the display less the frame, 1050 - 30 =
// 1020. With a display of 10 the cap would be negative, so the floor of 24 + 1 = 25 holds.
TEST(FittedHeight, ContentPlusChromeCappedByTheDisplay) {
  EXPECT_EQ(fittedHeight(700.2, 24, std::nullopt, 0), 725);
  EXPECT_EQ(fittedHeight(700, 24, 1050, 30), 724);
  EXPECT_EQ(fittedHeight(1100, 24, 1050, 30), 1020);  // the window with its frame fits the display
  EXPECT_EQ(fittedHeight(1100, 24, 10, 30), 25);      // never below the chrome and a pixel of content
}

// Each step is 0.13 lower, down to 1 - 7 * 0.13 = 0.09. The comparison is exact, so even a
// rounding difference fails.
TEST(FadeSteps, EightStepsDownFromOpaque) {
  EXPECT_EQ(fadeSteps(), (std::vector<double>{1.0, 0.87, 0.74, 0.61, 0.48, 0.35, 0.22, 0.09}));
}

TEST(ShowGate, OpensOnceWithASizeAndThePlanOrTheTimer) {
  const struct Case {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, bool>> sizes;  // (when, planned)
    bool showNowAt500ms;
    std::optional<std::chrono::milliseconds> shownAt;  // none: still hidden at 3 s
  } cases[] = {
      {"a size with the plan shows at once", {{200ms, true}}, false, 200ms},
      {"sizes without the plan wait for the timer", {{200ms, false}, {400ms, false}}, false, 1000ms},
      {"the plan after a first size", {{200ms, false}, {600ms, true}}, false, 600ms},
      {"no size by the timer: the first size shows", {{1500ms, false}}, false, 1500ms},
      {"never sized stays hidden", {}, false, std::nullopt},
      {"asked to show at once", {}, true, 500ms},
      {"asked to show before a size with the plan", {{700ms, true}}, true, 500ms},
  };
  for (const Case& c : cases) {
    VirtualLoop loop;
    int shows = 0;
    std::optional<double> shownAt;
    ShowGate gate(loop, [&] {
      ++shows;
      shownAt = loop.elapsedSeconds();
    });
    std::chrono::milliseconds at{0};
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> steps;
    for (const auto& [when, planned] : c.sizes) steps.emplace_back(when, [&gate, p = planned] { gate.sized(p); });
    if (c.showNowAt500ms) steps.emplace_back(500ms, [&gate] { gate.showNow(); });
    // showNow is added last but may come before a size, as in the case with a size at 700 ms.
    std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [when, step] : steps) {
      // Advances by the difference, so a timer due before this step fires first.
      loop.advance(when - at);
      at = when;
      step();
    }
    loop.advance(3000ms - at);
    gate.sized(true);  // a later report never shows again
    gate.showNow();
    if (c.shownAt) {
      EXPECT_EQ(shows, 1) << c.what;
      ASSERT_TRUE(shownAt.has_value()) << c.what;
      EXPECT_DOUBLE_EQ(*shownAt, c.shownAt->count() / 1000.0) << c.what;
    } else {
      EXPECT_EQ(shows, 1) << c.what;  // only the final showNow
      EXPECT_DOUBLE_EQ(*shownAt, 3.0) << c.what;
    }
  }
}

// The timer outlives the gate in the loop, so it must not touch the destroyed gate. Without the
// early destruction, the unplanned size would show at 1 s.
TEST(ShowGate, TimerAfterTheGateIsGoneDoesNothing) {
  VirtualLoop loop;
  int shows = 0;
  {
    ShowGate gate(loop, [&] { ++shows; });
    gate.sized(false);
  }
  loop.advance(2000ms);
  EXPECT_EQ(shows, 0);
}

// Compared only with the title sent last, so "Velkora" goes out again after the change: five
// updates, three sends.
TEST(TitleMirror, SendsOnlyChanges) {
  std::vector<std::string> sent;
  TitleMirror mirror([&](const std::string& t) { sent.push_back(t); });
  for (const char* t : {"Velkora", "Velkora", "Velkora — 1%", "Velkora — 1%", "Velkora"}) mirror.update(t);
  EXPECT_EQ(sent, (std::vector<std::string>{"Velkora", "Velkora — 1%", "Velkora"}));
}

}  // namespace
}  // namespace velkora::app
