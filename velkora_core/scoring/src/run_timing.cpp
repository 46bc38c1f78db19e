/*
 * Accounts for where the wall time of a run went, by engine and by phase, and reads that account
 * back from a stored record. attempt adds the phase times of one attempt to the row of its engine;
 * toJson joins those rows with the run-level phases and books the unexplained rest of the wall
 * time as set-up. runTimeView turns the stored map into labelled rows. Times stay unrounded until
 * toJson writes them, so small errors do not add up.
 */
#include "velkora/scoring/run_timing.hpp"

#include <cmath>

#include "velkora/stats/stats.hpp"

namespace velkora {

namespace {

// The order of this table is the order in which runTimeView lists the phases it knows.
constexpr std::pair<std::string_view, const char*> kLabels[] = {
    {"verify_s", "pack check"},
    {"prepare_s", "preparing engines"},
    {"load_s", "load"},
    {"warmup_s", "warm-up"},
    {"loop_s", "timed loop"},
    {"check_s", "timed-output check"},
    {"eval_s", "accuracy (eval set)"},
    {"placement_s", "placement"},
    {"probe_s", "probes"},
    {"other_s", "worker and input prep"},
    {"idle_s", "attempt spacing"},
    {"setup_s", "set-up and scoring"},
};

// A difference that is negative or not a number counts as nothing.
double atLeastZero(double x) { return x > 0.0 ? x : 0.0; }

// Absent, null and text values count as zero, so a sum over them stays a number.
double number(const Value& v) { return v.isNumber() ? v.asDouble() : 0.0; }

double rounded(double x) { return pyRound(x, 3); }

// These are the keys of an engine row that toJson adds to the phase totals. "attempts" is left out
// because it is a count, not a time.
constexpr std::array<std::string_view, 8> kRowPhaseKeys = {"load_s",  "warmup_s",    "loop_s",  "check_s",
                                                           "eval_s",  "placement_s", "probe_s", "other_s"};

}  // namespace

// The null answer for an unknown key has a use: runTimeView shows such phases under their raw key.
const char* phaseLabel(std::string_view key) noexcept {
  for (const auto& [k, label] : kLabels)
    if (k == key) return label;
  return nullptr;
}

// Time that the worker did not explain goes to "other_s". An attempt of 10 s with 2 s of load and
// 5 s of loop adds 3 s there; without stats the full 10 s go there. Phases that sum to more than
// the attempt add nothing.
void RunTiming::attempt(const std::string& engine, const Map* stats, double seconds) {
  Value* row = byEngine.find(engine);
  if (!row) {
    // A new row starts with its phases at zero, because the additions below read the old value
    // with at and need the key to exist.
    Map fresh{{"attempts", std::int64_t{0}}};
    for (std::string_view key : kWorkerPhaseKeys) fresh.set(std::string(key), 0.0);
    fresh.set("other_s", 0.0);
    row = &byEngine.set(engine, std::move(fresh));
  }
  Map& r = row->asMap();
  r.set("attempts", r.at("attempts").asInt() + 1);
  double sum = 0.0;
  for (std::string_view key : kWorkerPhaseKeys) {
    const Value* v = stats ? stats->find(key) : nullptr;
    if (!v || !v->isNumber()) continue;
    double s = v->asDouble();
    r.set(std::string(key), r.at(key).asDouble() + s);
    sum += s;
  }
  r.set("other_s", r.at("other_s").asDouble() + atLeastZero(seconds - sum));
}

Map RunTiming::toJson(double wallSeconds) const {
  Map phases;
  for (std::string_view key : kWorkerPhaseKeys) phases.set(std::string(key), 0.0);
  phases.set("other_s", 0.0);
  // A run-level phase replaces the zero set above, and the engine times are added on top of it
  // afterwards. number makes sure that the totals can be read as doubles later.
  for (const auto& [key, value] : runPhases) phases.set(key, number(value));

  double engineSum = 0.0;
  Map engines;
  for (const auto& [engine, rowValue] : byEngine) {
    const Map& row = rowValue.asMap();
    Map out;
    for (const auto& [key, value] : row) {
      out.set(key, key == "attempts" ? value : Value(rounded(number(value))));
    }
    engines.set(engine, std::move(out));
    for (std::string_view key : kRowPhaseKeys) {
      const Value* v = row.find(key);
      if (!v || !v->isNumber()) continue;
      Value& total = phases.at(key);
      total = total.asDouble() + v->asDouble();
      engineSum += v->asDouble();
    }
  }
  double runSum = 0.0;
  for (const auto& [key, value] : runPhases) runSum += number(value);
  // With a wall time of 100 s, 80 s in engines and 15 s in run-level phases, set-up gets 5 s. Both
  // sums use unrounded times.
  phases.set("setup_s", atLeastZero(wallSeconds - engineSum - runSum));
  for (auto& [key, value] : phases) value = rounded(value.asDouble());

  const Value* verify = runPhases.find("verify_s");
  return Map{{"wall_s", rounded(wallSeconds)},
             {"verify_s", rounded(verify ? number(*verify) : 0.0)},
             {"by_engine", std::move(engines)},
             {"by_phase", std::move(phases)}};
}

// A record without timing gives no view at all, so the caller can tell it from a run whose times
// are zero.
std::optional<RunTimeView> runTimeView(const Value& record) {
  const Value& timing = record["timing"];
  if (!timing.isMap() || timing.asMap().empty()) return std::nullopt;
  RunTimeView view;
  const Value& engines = timing["by_engine"];
  if (engines.isMap()) {
    for (const auto& [engine, rowValue] : engines.asMap()) {
      EngineTime row;
      row.engine = engine;
      if (rowValue.isMap()) {
        const Value& attempts = rowValue["attempts"];
        // A count that is not a finite number reads as none rather than
        // overflowing the conversion.
        if (attempts.isInt()) {
          row.attempts = attempts.asInt();
        } else if (attempts.isDouble() && std::isfinite(attempts.asDouble()) &&
                   std::fabs(attempts.asDouble()) < 9.2e18) {
          // The largest 64-bit integer is about 9.223e18, so the bound above keeps this cast in
          // range. A stored 3.7 reads as 3.
          row.attempts = static_cast<std::int64_t>(std::trunc(attempts.asDouble()));
        }
        // Matching the "_s" ending also counts phases that the tables here do not know, while
        // "attempts" does not match.
        for (const auto& [key, value] : rowValue.asMap()) {
          if (key.size() >= 2 && key.compare(key.size() - 2, 2, "_s") == 0 && value.isNumber())
            row.seconds += value.asDouble();
        }
        // The load time is shown separately but is already part of seconds; adding the two would
        // count it twice.
        row.loadSeconds = number(rowValue["load_s"]);
      }
      view.engineRows.push_back(std::move(row));
    }
  }
  view.wallSecs = number(timing["wall_s"]);
  view.verifySecs = number(timing["verify_s"]);
  const Value& phases = timing["by_phase"];
  if (phases.isMap()) {
    for (const auto& [key, label] : kLabels) {
      const Value* v = phases.asMap().find(key);
      if (v && v->isNumber()) view.phaseRows.emplace_back(label, v->asDouble());
    }
    // Phases without a label follow the known ones, so a record with unfamiliar keys still shows
    // that time.
    for (const auto& [key, value] : phases.asMap()) {
      if (phaseLabel(key) == nullptr && value.isNumber()) view.phaseRows.emplace_back(key, value.asDouble());
    }
  }
  return view;
}

}  // namespace velkora
