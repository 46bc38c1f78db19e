// The home screen's state apart from animation: the planned chart rows and
// processor units, the status card, progress and last-result texts, the
// live TOPS of every (row, unit) pair, the previous run's values (the
// ghost), and the beats: one-shot cues for the motion, delivered
// synchronously to their listeners inside the call that emits them.
// Loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "velkora/app/colors.hpp"
#include "velkora/app/history.hpp"
#include "velkora/app/notifier.hpp"
#include "velkora/app/ordered_map.hpp"
#include "velkora/definitions/engines.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

// A chart row: a workload id or "peak", and its label.
struct RowPair {
  std::string key;
  std::string label;
  friend bool operator==(const RowPair&, const RowPair&) = default;
};

// (row key, unit id)
using PairKey = std::pair<std::string, std::string>;

// The previous run, drawn as ghost marks in the live chart.
struct Ghost {
  OrderedMap<PairKey, double> values;
  std::optional<double> score;
  std::string date;  // empty when the run's date cannot be read
  bool quick = false;

  bool empty() const noexcept { return values.empty(); }
  // "prev run  ·  Velkora 12.3 TOPS  ·  Mar 01" ("prev quick run" for a
  // quick run; the score and date parts only when known).
  std::string caption() const;
  friend bool operator==(const Ghost&, const Ghost&) = default;
};

// The cpu, gpu and npu units with the names "CPU", "GPU", "NPU".
std::vector<Unit> defaultUnits();

inline constexpr const char* kPreparingText = "Preparing…";
inline constexpr const char* kNoPackText = "no workload pack installed";

struct HomeState {
  std::vector<RowPair> rows;                 // chart rows in plan order
  std::vector<Unit> units = defaultUnits();  // units of the plan, card groups merged
  std::int64_t planSteps = 0;
  bool planned = false;                                  // a preview has been applied
  std::string readyText = kPreparingText;                // status line while no progress text is set
  std::string model = "Idle";                            // the workload being measured
  std::string processor = "—";                           // the target's name, later the score
  std::string targetTitle = "TARGET";                    // caption of processor
  std::string lastTitle = "LAST RUN";                    // caption of the last-result block
  std::vector<std::string> telemetry;                    // last-result candidates, longest first
  bool telemetryLoading = false;                         // the run's first result has not landed
  std::optional<Color> telemetryColor;                   // none: the dim token
  OrderedMap<PairKey, double> stats;                     // best TOPS of the row on the unit in this run
  OrderedMap<PairKey, std::optional<std::string>> prec;  // precision of that value
  OrderedMap<std::string, std::string> best;             // row key to its leading unit
  Ghost ghost;
  bool hasGhost = false;  // the ghost had values when the model was built
  std::optional<std::filesystem::path> reportPath;
  std::optional<std::filesystem::path> errorLog;  // last_error.txt once a failure was logged
  std::optional<std::string> uploadNote;
  std::optional<std::string> activeUnit;    // id of the unit being measured
  std::optional<std::string> progressText;  // replaces readyText while set
  std::optional<double> titleScore;         // the finished run's headline score
  bool boxLine = false;                     // the plan has card groups
  std::optional<std::string> boxNote;

  // The kind of the unit with that id, or none.
  std::optional<std::string> kindOf(std::string_view unitId) const;
  // That unit's name, or "?".
  std::string shortOf(std::string_view unitId) const;
  // The pair's value with two decimals and, unless its precision is fp16 or
  // fp32, a blank and the precision. Empty without a value.
  std::string valueText(const PairKey& pair) const;
  // The row's label, or none when no row has the key.
  const std::string* rowLabel(std::string_view key) const;
  bool hasUnit(std::string_view unitId) const;
};

struct FlashBeat {
  std::string key;
  Color from;
  Color to;
  double seconds;
};
struct BurstBeat {
  Color color;
  int count;
  double strength;
};
struct ProgressBeat {
  double percent;
};
struct TrendRiseBeat {};
struct CountUpBeat {
  double score;
  std::vector<std::string> candidates;  // texts that settle under the score, longest first
  std::string settled;                  // the score's final text
  bool newBest;
};
using Beat = std::variant<FlashBeat, BurstBeat, ProgressBeat, TrendRiseBeat, CountUpBeat>;

class HomeModel final : public Notifier<HomeState> {
 public:
  // Built from the history of the current score version (without watching
  // it) and the data folder's latest_report.html.
  HomeModel(HistoryStore& history, const std::filesystem::path& dataDir);

  // The state becomes fn applied to a copy of it.
  void update(const std::function<void(HomeState&)>& fn);
  // Beats in order, delivered inside the emitting call.
  Subscription listenBeats(std::function<void(const Beat&)> listener);
  // Emits a beat (dropped once the stream is closed).
  void send(Beat beat);
  // Ends the beat stream: later beats are dropped.
  void closeBeats() noexcept { closed_ = true; }

  // A step of a run began.
  void setStatus(const std::string& processor, const std::string& unitId, const std::string& model);
  // One eligible result landed.
  void postResult(const std::string& rowKey, const std::string& unitId, std::optional<double> tops,
                  std::optional<std::string> precision, const std::string& target);
  // The plan of a run is known. With no steps the Ready line tells
  // `packNote`, else `emptyReason`.
  void preview(const List& steps, const std::optional<std::string>& packNote,
               std::string_view emptyReason = kNoPackText);
  // A run starts: the live values go, the ghost follows the history.
  void resetChart();
  // A run ended without a result.
  void showLastRun();

 private:
  HistoryStore& history_;
  // (row key, unit id, target) to (TOPS, precision), for this run.
  OrderedMap<std::tuple<std::string, std::string, std::string>, std::pair<double, std::optional<std::string>>>
      liveValues_;
  Listeners<const Beat&> beats_;
  bool closed_ = false;
};

// ---- functions of the model ----

// ("peak", "Peak (matrix)") first when any step is a peak step, then each
// workload once, in plan order, labelled with its step's "name".
std::vector<RowPair> rowsFromSteps(const List& steps);
// The steps' units with card groups merged; the default units when none.
std::vector<Unit> unitsFromSteps(const List& steps);
// For n from all segments down to 1: head, two blanks and the first n
// segments joined by "  ·  "; the head alone without segments.
std::vector<std::string> segmentCandidates(const std::string& head, const std::vector<std::string>& segments);
// The ghost of the newest full run (or, with only quick runs, the newest
// quick run) whose record can be read; empty without one.
Ghost ghostFromHistory(const List& history);
// "Velkora 12.3 TOPS  ·  quick run  ·  Mar 01", or "no runs yet". The named
// ghost when given, else the given ghost when the history is empty, else
// the ghost of the history.
std::string lastRunText(const List& history, const Ghost& ghost, const Ghost* named = nullptr);
// "Mar 01" from a value whose text starts with a date; empty otherwise.
std::string shortDate(const Value& value);

struct TargetName {
  std::string full;
  std::string shortName;
};
// A target display name for the status card: cut before " (", and for the
// vendors' names the shortened model after the vendor.
TargetName shortTargetName(const std::string& name);

// The record at the path, read at most once per modification time (four
// records kept for the whole process); none for a missing file, an empty
// record for one that cannot be read.
std::optional<Map> cachedRecord(const std::filesystem::path& path);

}  // namespace velkora::app
