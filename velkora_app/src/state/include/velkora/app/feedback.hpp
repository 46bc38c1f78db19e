// The texts of a run as the home screen shows them: what a landed entry
// writes into the last-result block and the live chart, the headline of the
// finished record, the texts that settle under its score, and the note on
// multi-card results. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velkora/app/colors.hpp"
#include "velkora/app/home_model.hpp"
#include "velkora/app/ordered_map.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

// Target id to its display name / its unit group, as the run's plan and
// step events told them.
using TargetTexts = OrderedMap<std::string, std::string>;

// One eligible result for the live chart.
struct ChartPost {
  std::string rowKey;
  std::string unitId;
  std::optional<double> tops;
  std::optional<std::string> precision;
  std::string variantKey;  // target + "@" + variant id
};

// What one landed entry writes.
struct Landing {
  std::string lastTitle;
  // The last-result candidates and their colour; none: left as they are
  // (a measurement that has nothing to tell).
  std::optional<std::vector<std::string>> telemetry;
  std::optional<Color> telemetryColor;
  std::optional<FlashBeat> flash;
  std::optional<ChartPost> post;
};

Landing landing(const Map& entry, const HomeState& home, const TargetTexts& targetNames,
                const TargetTexts& targetGroups);

struct Headline {
  bool comparable = false;
  std::optional<std::string> note;
  std::optional<double> tops;
  std::optional<std::string> label;  // "NPU INT8", "dGPU FP16 · large batch"
};

Headline headline(const Value& record);

// The texts that cycle under the counted-up score, the head last.
std::vector<std::string> settleCandidates(bool newBest, std::optional<double> deltaPct,
                                          const std::optional<std::string>& note,
                                          const std::optional<std::string>& label, double score);

// "+" and the fixed-point text for 0 or more, else the fixed-point text.
std::string signedFixed(int decimals, double x);

// The box totals and the cards far below their peers, joined by "  ·  ";
// none without any.
std::optional<std::string> boxNoteOf(const Value& record);

}  // namespace velkora::app
