// What the command line shows of a run: on a terminal a progress bar with the
// step under way and its elapsed clock, redrawn in place, and one line per
// finished entry above it; elsewhere (or on a terminal without escape codes,
// TERM=dumb) plain lines only (one per step and per entry). Where the locale
// is not UTF-8 every line is plain ASCII. At the end the headline with its
// unit and each processor's figures.
//
// Used from one thread (the one consuming the run's events).
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/definitions/events.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::cli {

// How the command's text can be shown where its standard output goes.
struct Display {
  bool redraw = false;  // a terminal that takes escape codes: the bar is redrawn in place
  bool unicode = true;  // the locale is UTF-8: marks and glyphs; else plain ASCII
  int width = 80;       // columns of the terminal (redraw only)

  // Standard output's: a terminal whose TERM is set and not "dumb" redraws;
  // the locale the environment names (LC_ALL, LC_CTYPE, LANG) says whether
  // it is UTF-8.
  static Display ofStandardOutput();
  // The text as it can be shown: control characters other than line breaks
  // and tabs as "?" (texts of records and workers must not drive the
  // terminal); otherwise unchanged, or (not unicode) with each glyph the
  // command uses spelled in ASCII and any other non-ASCII character as "?".
  std::string show(std::string_view text) const;
};

class RunProgress {
 public:
  // `out` is not owned. The elapsed clock counts from `started`.
  RunProgress(std::FILE* out, Display display,
              std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());
  // A UTF-8 display; `width` is the terminal's width in columns (ignored
  // without a terminal).
  RunProgress(std::FILE* out, bool terminal, int width = 80);

  void onEvent(const EngineEvent& event);
  // A line of the command's own, printed above the bar.
  void note(const std::string& line);
  // Keeps the bar's clock going while no event comes: redraws it when the
  // elapsed second it shows has changed. Call often (every 100 ms, say).
  void tick(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Removes the bar, leaving the lines printed so far.
  void finish();

 private:
  void line(const std::string& text);
  void drawBar(bool force, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::string labelOf(const Map& entry) const;

  std::FILE* out_;
  Display display_;
  bool terminal_;
  int width_;
  List steps_;
  std::optional<std::int64_t> stepIndex_;
  std::string stepLabel_;
  double fraction_ = 0.0;
  bool barShown_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::chrono::seconds shownClock_{-1};  // the elapsed time the bar shows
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
