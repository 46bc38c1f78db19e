// What the command line shows of a run: on a terminal a progress bar with the
// step under way, redrawn in place, and one line per finished entry above
// it; elsewhere plain lines only (one per step and per entry). At the end
// the headline with its unit and each processor's figures.
//
// Used from one thread (the one consuming the run's events).
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "velkora/definitions/events.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::cli {

class RunProgress {
 public:
  // `out` is not owned. `width` is the terminal's width in columns (ignored
  // without a terminal).
  RunProgress(std::FILE* out, bool terminal, int width = 80);

  void onEvent(const EngineEvent& event);
  // A line of the command's own, printed above the bar.
  void note(const std::string& line);
  // Removes the bar, leaving the lines printed so far.
  void finish();

 private:
  void line(const std::string& text);
  void drawBar(bool force);
  std::string labelOf(const Map& entry) const;

  std::FILE* out_;
  bool terminal_;
  int width_;
  List steps_;
  std::optional<std::int64_t> stepIndex_;
  std::string stepLabel_;
  double fraction_ = 0.0;
  bool barShown_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_{};
};

// The line of one finished entry: a mark, the step's label, then its
// figures (inferences per second, median latency, TOPS of a peak entry), or
// why it failed or was skipped. `ascii` uses plain-text marks.
std::string entryLine(const Map& entry, const std::string& label, bool ascii);

// The end of a run: "VELKORA SCORE" with the headline in TOPS and where it
// was measured, then one line per processor with its peak and delivered
// figures; names a missing headline plainly.
std::string summaryText(const Map& record);

}  // namespace velkora::cli
