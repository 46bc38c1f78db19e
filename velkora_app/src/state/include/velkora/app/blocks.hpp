// The pure geometry, texts and colours of the home screen's blocks: the
// live chart, the trend strip, the status card, the unit chips, the last
// result, the progress block, the run button and the quiet links. The
// window paints what these answer; lengths are logical pixels. Text widths
// come from a measurer the window gives, so nothing here depends on fonts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/colors.hpp"
#include "velkora/app/home_model.hpp"
#include "velkora/app/motion.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

// ---- text fitting ----

// The width of one line of text in the block's style.
using TextMeasure = std::function<double(const std::string&)>;

// The text when it fits; else cut by code points until it and "…" fit
// (trailing blanks before the cut removed), never below one code point.
std::string ellipsize(const std::string& text, double maxWidth, const TextMeasure& measure);
// The first candidate that fits; when none does, the last one ellipsized;
// "" for none.
std::string fitFirst(const std::vector<std::string>& candidates, double maxWidth, const TextMeasure& measure);
// A target name for the status card: the full name when it fits, else the
// short one, ellipsized when that does not fit either.
std::string fitTargetName(const std::string& name, double maxWidth, const TextMeasure& measure);

// The pulse of running things, 0..1, on the motion clock.
double pulseAt(double clock);
// ".", "..", "...", stepping 2.4 times a second.
std::string waitingDots(double clock);

// ---- live chart ----

inline constexpr double kLiveLabelWidth = 76;  // bars start here
inline constexpr double kLiveTop = 18;         // the first row's top, below the title and legend
// Row labels end at kLiveLabelRight, cut to kLiveLabelCut.
inline constexpr double kLiveLabelRight = 68;
inline constexpr double kLiveLabelCut = 66;

struct LiveGeometry {
  double barHeight;  // h
  double barGap;     // g, between the bars of a row
  double rowGap;     // R, between rows
  double groupHeight(std::size_t units) const;
};
LiveGeometry liveGeometry(std::size_t rows, std::size_t units);
double liveChartHeight(const HomeState& s);
// The full-scale TOPS: the largest stats or ghost value of a planned row.
double liveScaleMax(const HomeState& s);
// The target bar length of every (row, unit) pair of the plan.
OrderedMap<PairKey, double> liveTargets(const HomeState& s, double width);
// The key of a pair's bar in Motion::bars.
std::string liveBarKey(const PairKey& pair);
// Keeps the motion's bars on their targets; true (and the motion poked)
// when any target changed.
bool retargetLiveBars(Motion& motion, const HomeState& s, double width);
// The pair whose band holds the pointer's y, when it has a value.
std::optional<PairKey> liveHit(const HomeState& s, double y);

struct LiveLabel {
  std::string text;
  Color color;
  bool inside;  // drawn inside the bar, right-aligned, in white
};
// The value label of a pair whose bar ends at barEnd: the hovered pair's
// value with its change against the ghost, else the row leader's value.
std::optional<LiveLabel> liveValueLabel(const HomeState& s, const Motion& motion, const PairKey& pair,
                                        const std::optional<PairKey>& hovered, double barEnd, double width);
Color liveBarColor(const HomeState& s, const Motion& motion, const PairKey& pair,
                   const std::optional<PairKey>& hovered);
// The ghost tick's x, when the ghost has a value for the pair.
std::optional<double> liveGhostTickX(const HomeState& s, const PairKey& pair, double width);
std::string liveChartLabel(const HomeState& s);
// The text the chart shows without rows.
std::string liveEmptyText(const HomeState& s);

// The hovered bar: its fade back and the drop of its flash.
class LiveHover {
 public:
  const std::optional<PairKey>& pair() const noexcept { return pair_; }
  void set(Motion& motion, const HomeState& s, const std::optional<PairKey>& pair);
  // Cleared when its pair no longer has a value.
  void follow(const HomeState& s);

 private:
  std::optional<PairKey> pair_;
};

// ---- trend strip ----

inline constexpr double kTrendHeight = 41;
inline constexpr double kTrendColumnMax = 26;  // the tallest column

struct TrendGeometry {
  List runs;  // scored runs, oldest first, at most 24
  double width = 0;
  double vmax = 0;
  double slotWidth = 0;
  double barWidth = 0;
  std::optional<double> bestFull;

  // "12 runs  ·  best 10.2 TOPS"; empty without runs.
  std::string caption() const;
  double columnHeight(const Value& run) const;
  // Newest first.
  std::vector<double> heights() const;
  // The run of column i (0 the newest).
  const Value& run(std::size_t i) const { return runs[runs.size() - 1 - i]; }
  std::size_t columns() const noexcept { return runs.size(); }
};
TrendGeometry trendGeometry(const List& history, double width);
Color trendFill(const Value& run, bool newest);
std::vector<double> trendColumnHeights(const TrendGeometry& g, const Motion& motion);
// Hands the heights to the motion; a rise also flashes the newest column.
void syncTrend(Motion& motion, const TrendGeometry& g, bool rise);
std::optional<std::size_t> trendHit(const TrendGeometry& g, double x, double y);
// The caption of a hovered column, or the geometry's.
std::string trendHoverCaption(const TrendGeometry& g, std::optional<std::size_t> hovered);
std::string trendLabel(const TrendGeometry& g);
Color trendColumnColor(const TrendGeometry& g, const Motion& motion, std::size_t i, std::optional<std::size_t> hovered);

class TrendHover {
 public:
  std::optional<std::size_t> index() const noexcept { return index_; }
  void set(Motion& motion, const TrendGeometry& g, std::optional<std::size_t> index);
  void clear() noexcept { index_.reset(); }

 private:
  std::optional<std::size_t> index_;
};

// ---- status card, chips, last result, progress, button, links ----

struct CardColumns {
  double left;
  double right;
};
CardColumns cardColumns(double width);
Color processorColor(const Motion& motion);
// The WORKLOAD value's colour: its flash, else the text token.
Color modelColor(const Motion& motion);

struct ChipLayout {
  struct Chip {
    std::string id;  // empty for the placeholder
    std::string name;
    double x;
  };
  std::vector<Chip> chips;
  double width = 0;  // of each chip
  double gap = 0;
};
// The motion's units, plus "NO NPU" when none is an npu.
ChipLayout chipLayout(const Motion& motion, double width);
std::string chipsLabel(const Motion& motion);
// A chip's colours as the motion eases them; the placeholder's are fixed.
ChipColors chipColors(const Motion& motion, const ChipLayout::Chip& chip);

std::string lastResultTitle(const HomeState& s);
// The telemetry line: the count-up, the waiting text, or the first
// candidate that fits.
std::string telemetryText(const HomeState& s, const Motion& motion, const std::optional<std::string>& countUp,
                          double width, const TextMeasure& measure);
Color telemetryTextColor(const HomeState& s, const Motion& motion, bool countingUp);

// The progress bar's filled length.
double progressLength(const Motion& motion, double width);
Color progressLabelColor(const Motion& motion);
// "57%".
std::string progressValueText(const Motion& motion);

struct EnergyDot {
  double x;
  double y;
  double radius;
  Color color;
};
// The energy strip's particles, then the burst sparks, as drawn now.
std::vector<EnergyDot> energyDots(const Motion& motion);

struct PillLabel {
  std::string text;
  Color color;
};
PillLabel pillLabel(const Motion& motion, bool armedByKey);
// Presses are ignored while stopping and in the first 0.6 s of a run.
bool pillTakesPresses(const Motion& motion);
// The pill's top: 2, or 3 in the pressed look.
double pillTop(const Motion& motion);

struct QuietLinkSpec {
  std::string key;
  std::string label;
};
std::vector<QuietLinkSpec> quietLinks(bool showReports, bool hasLog);
// A quiet link's colour: muted while hovered, else its flash, else dim.
Color quietLinkColor(const Motion& motion, const std::string& label, bool hovered);
// The pointer enters (the flash goes) or leaves (it fades back over 0.35 s).
void quietLinkHover(Motion& motion, const std::string& label, bool entered);

}  // namespace velkora::app
