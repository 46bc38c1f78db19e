// The home model, its ghost and its texts.
#include "velkora/app/home_model.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <system_error>

#include "velkora/app/text.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/stats/clean.hpp"

namespace velkora::app {

namespace fs = std::filesystem;

namespace {

// Builds and edits the state behind the home screen: plan rows and units, live results, and the
// ghost, which holds the values of an earlier run. The ghost comes from the history list, searched
// from the back, through record files read by way of a small cache. HomeModel edits through
// update(), which replaces the whole state, and sends its beats after that. Posted results are
// collected per target in liveValues_ and reduced to one value per row and unit; they are dropped
// unless that row and unit are already in the state, so a plan has to be in place first.
constexpr const char* kPeakKey = "peak";
constexpr std::size_t kRecordCacheSize = 4;

const Unit* unitWithId(const std::vector<Unit>& units, std::string_view id) {
  for (const Unit& u : units)
    if (u.id == id) return &u;
  return nullptr;
}

bool isRole(std::string_view role) { return role == "cpu" || role == "gpu" || role == "npu"; }

}  // namespace

std::string Ghost::caption() const {
  std::string out = quick ? "prev quick run" : "prev run";
  if (score) out += "  ·  Velkora " + fixed(*score, 1) + " TOPS";
  if (!date.empty()) out += "  ·  " + date;
  return out;
}

std::vector<Unit> defaultUnits() {
  return {Unit{"cpu", "cpu", "", "CPU"}, Unit{"gpu", "gpu", "", "GPU"}, Unit{"npu", "npu", "", "NPU"}};
}

std::optional<std::string> HomeState::kindOf(std::string_view unitId) const {
  const Unit* u = unitWithId(units, unitId);
  if (u == nullptr) return std::nullopt;
  return u->kind;
}

std::string HomeState::shortOf(std::string_view unitId) const {
  const Unit* u = unitWithId(units, unitId);
  return u != nullptr ? u->name : "?";
}

std::string HomeState::valueText(const PairKey& pair) const {
  const double* v = stats.find(pair);
  if (v == nullptr) return "";
  std::string out = fixed(*v, 2);
  if (const auto* p = prec.find(pair); p != nullptr && *p && **p != "fp16" && **p != "fp32") out += " " + **p;
  return out;
}

const std::string* HomeState::rowLabel(std::string_view key) const {
  for (const RowPair& r : rows)
    if (r.key == key) return &r.label;
  return nullptr;
}

bool HomeState::hasUnit(std::string_view unitId) const { return unitWithId(units, unitId) != nullptr; }

// ---- functions ----

std::vector<RowPair> rowsFromSteps(const List& steps) {
  std::vector<RowPair> rows;
  // The peak row is looked for first, so it leads wherever its step stands in the plan, and the
  // break keeps it to one row.
  for (const Value& s : steps) {
    if (s["kind"] == Value(kPeakKey)) {
      rows.push_back(RowPair{kPeakKey, "Peak (matrix)"});
      break;
    }
  }
  std::vector<std::string> seen;
  for (const Value& s : steps) {
    if (s["kind"] == Value(kPeakKey)) continue;
    const auto workload = textOf(s["workload"]);
    // Rows keep the order in which workloads first appear; later steps of the same workload add
    // nothing, so the first step's name becomes the label.
    if (!workload || std::find(seen.begin(), seen.end(), *workload) != seen.end()) continue;
    seen.push_back(*workload);
    const auto name = textOf(s["name"]);
    rows.push_back(RowPair{*workload, name ? *name : *workload});
  }
  return rows;
}

std::vector<Unit> unitsFromSteps(const List& steps) {
  std::vector<Unit> units = unitsOf(steps, true);
  return units.empty() ? defaultUnits() : units;
}

// Gives the longest text first and drops segments from the end: head "H" with "a" and "b" yields
// "H  a  ·  b", then "H  a". The head stands alone only when there are no segments at all.
std::vector<std::string> segmentCandidates(const std::string& head, const std::vector<std::string>& segments) {
  if (segments.empty()) return {head};
  std::vector<std::string> out;
  for (std::size_t n = segments.size(); n >= 1; --n) {
    std::string text = head + "  ";
    for (std::size_t i = 0; i < n; ++i) text += (i == 0 ? "" : "  ·  ") + segments[i];
    out.push_back(std::move(text));
  }
  return out;
}

// nullopt means the file is missing or its time cannot be read; a file that is there but fails to
// load gives an empty map instead. That empty map is cached too, so the file is not tried again
// until its time changes or the entry is evicted.
std::optional<Map> cachedRecord(const fs::path& path) {
  struct Cached {
    fs::path path;
    fs::file_time_type modified;
    Map record;
  };
  static std::mutex mutex;
  static std::deque<Cached> cache;  // oldest first

  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::nullopt;
  const fs::file_time_type modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  {
    std::lock_guard lock(mutex);
    // The modification time is part of the match, so a rewritten file is loaded afresh while its
    // old entry waits to be evicted.
    for (const Cached& c : cache)
      if (c.path == path && c.modified == modified) return c.record;
  }
  Map record;
  try {
    record = loadRecord(path);
  } catch (...) {
    // An unreadable record yields no ghost values.
  }
  // The lock is not held during loading, so a slow read does not block other callers. Two of them
  // can load the same file at once and each add an entry.
  std::lock_guard lock(mutex);
  if (cache.size() >= kRecordCacheSize) cache.pop_front();
  cache.push_back(Cached{path, modified, record});
  return record;
}

std::string shortDate(const Value& value) {
  const std::string text = value.isString() ? value.asString() : pyStr(value);
  // A text under ten code points has no full date. Longer ones are cut to ten, so
  // "2024-03-05T09:30" is parsed as "2024-03-05".
  if (codePointCount(text) <= 9) return "";
  const auto time = parseDateTime(firstCodePoints(text, 10));
  if (!time) return "";
  const std::tm tm = localParts(*time);
  return std::string(monthAbbrev(tm.tm_mon + 1)) + " " + two(tm.tm_mday);
}

Ghost ghostFromHistory(const List& history) {
  const Value* taken = nullptr;
  std::optional<Map> record;
  const Value* newestQuick = nullptr;
  std::optional<Map> newestQuickRecord;
  // Walks from the back of the list. The first full run with a record ends the search; the first
  // quick run met is only kept as a fallback, used when no full run has a record.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const auto path = textOf((*it)["path"]);
    if (!path) continue;
    std::optional<Map> r = cachedRecord(*path);
    if (!r) continue;
    if ((*it)["quick"] == Value(true)) {
      if (newestQuick == nullptr) {
        newestQuick = &*it;
        newestQuickRecord = std::move(r);
      }
      continue;
    }
    taken = &*it;
    record = std::move(r);
    break;
  }
  if (taken == nullptr) {
    taken = newestQuick;
    record = std::move(newestQuickRecord);
  }
  if (taken == nullptr) return Ghost{};

  const Value recordValue(*record);
  const UnitsByTarget units = unitByTarget(recordValue, true);
  Ghost ghost;
  const Value& entries = recordValue["entries"];
  if (entries.isList()) {
    for (const Value& e : entries.asList()) {
      if (!e.isMap()) continue;
      const Value& stats = e["stats"];
      const auto tops = stats.isMap() ? finiteNumber(stats["tops"]) : std::nullopt;
      std::optional<std::string> unitId;
      if (const auto target = textOf(e["target"])) {
        if (const Unit* u = units.find(*target)) unitId = u->id;
      }
      if (!unitId) {
        if (const auto role = textOf(e["role"]); role && isRole(*role)) unitId = role;
      }
      // Peak entries are keyed as rowsFromSteps() keys the peak row, so ghost values line up with
      // the chart rows.
      const std::optional<std::string> rowKey =
          e["kind"] == Value(kPeakKey) ? std::optional<std::string>(kPeakKey) : textOf(e["workload"]);
      if (!tops || *tops <= 0 || !unitId || !rowKey) continue;
      const PairKey key{*rowKey, *unitId};
      const double* old = ghost.values.find(key);
      // Several entries can fall on one row and unit, for example two targets of the same unit;
      // the largest wins, so 8 and then 10 leave 10.
      ghost.values.set(key, std::max(old != nullptr ? *old : 0.0, *tops));
    }
  }
  if (ghost.empty()) return Ghost{};
  const Value& score = (*taken)["score"];
  if (score.isNumber()) ghost.score = score.asDouble();
  ghost.date = shortDate((*taken)["created"]);
  ghost.quick = (*taken)["quick"] == Value(true);
  return ghost;
}

// A ghost passed as named wins outright. Otherwise the history decides, and ghost is used only
// when the history is empty; a history whose runs give no ghost reads "no runs yet".
std::string lastRunText(const List& history, const Ghost& ghost, const Ghost* named) {
  Ghost fromHistory;
  const Ghost* g = named;
  if (g == nullptr) {
    if (history.empty()) {
      g = &ghost;
    } else {
      fromHistory = ghostFromHistory(history);
      g = &fromHistory;
    }
  }
  if (g->empty() || !g->score) return "no runs yet";
  std::string out = "Velkora " + fixed(*g->score, 1) + " TOPS";
  if (g->quick) out += "  ·  quick run";
  if (!g->date.empty()) out += "  ·  " + g->date;
  return out;
}

TargetName shortTargetName(const std::string& name) {
  const std::size_t paren = name.find(" (");
  std::string cut = trimmed(paren == std::string::npos ? name : name.substr(0, paren));
  if (cut.empty()) cut = name;
  for (const char* prefix : {"Apple ", "Qualcomm ", "Intel ", "AMD ", "NVIDIA "}) {
    const std::string_view p(prefix);
    // More than three code points must remain after the prefix: a six-character prefix needs a
    // name of at least ten. Shorter names stay whole in both forms.
    if (cut.starts_with(p) && codePointCount(cut) > codePointCount(p) + 3) {
      return TargetName{cut, shortModel(std::string_view(cut).substr(p.size()))};
    }
  }
  return TargetName{cut, cut};
}

// ---- the model ----

namespace {

HomeState builtState(const List& history, const fs::path& dataDir) {
  HomeState s;
  s.ghost = ghostFromHistory(history);
  s.hasGhost = !s.ghost.empty();
  s.telemetry = {lastRunText(history, s.ghost, &s.ghost)};
  std::error_code ec;
  const fs::path latest = dataDir / "latest_report.html";
  if (fs::exists(latest, ec)) s.reportPath = latest;
  return s;
}

}  // namespace

HomeModel::HomeModel(HistoryStore& history, const fs::path& dataDir)
    : Notifier(builtState(history.state(), dataDir)), history_(history) {}

// fn edits a copy, and state() keeps giving the old state until replace(). If fn throws, nothing
// changes.
void HomeModel::update(const std::function<void(HomeState&)>& fn) {
  HomeState next = state();
  fn(next);
  replace(std::move(next));
}

Subscription HomeModel::listenBeats(std::function<void(const Beat&)> listener) {
  return beats_.add(std::move(listener));
}

void HomeModel::send(Beat beat) {
  if (!closed_) beats_.emit(beat);
}

void HomeModel::setStatus(const std::string& processor, const std::string& unitId, const std::string& model) {
  const bool modelChanged = state().model != model;
  update([&](HomeState& s) {
    s.model = model;
    s.processor = processor;
    s.activeUnit = s.hasUnit(unitId) ? std::optional<std::string>(unitId) : std::nullopt;
  });
  if (modelChanged) {
    const auto kind = state().kindOf(unitId);
    const Color from = kind && hasUnitColor(*kind) ? unitColor(*kind) : tokens::link;
    send(FlashBeat{"model", from, tokens::text, 1.0});
  }
}

void HomeModel::postResult(const std::string& rowKey, const std::string& unitId, std::optional<double> tops,
                           std::optional<std::string> precision, const std::string& target) {
  const HomeState& s = state();
  if (!tops || s.rowLabel(rowKey) == nullptr || !s.hasUnit(unitId)) return;
  // A target's newer result replaces its older one, even when lower. If A has 10 and B 14, the
  // pair shows 14; should B then post 9, it falls back to 10.
  liveValues_.set({rowKey, unitId, target}, {*tops, precision});

  std::pair<double, std::optional<std::string>> value{0.0, std::nullopt};
  for (const auto& [key, v] : liveValues_) {
    if (std::get<0>(key) == rowKey && std::get<1>(key) == unitId && v.first > value.first) value = v;
  }
  const PairKey pair{rowKey, unitId};
  const double* oldValue = s.stats.find(pair);
  const double old = oldValue != nullptr ? *oldValue : 0.0;
  const auto* oldPrec = s.prec.find(pair);
  const std::optional<std::string> oldPrecision = oldPrec != nullptr ? *oldPrec : std::nullopt;
  // The maximum above starts at 0, so a first result of zero or below changes nothing and gets no
  // entry.
  if (value.first == old && value.second == oldPrecision) return;

  const bool beaten = [&] {
    const double* g = s.ghost.values.find(pair);
    return g != nullptr && *g < value.first;
  }();
  const std::optional<std::string> kind = s.kindOf(unitId);
  update([&](HomeState& next) {
    next.stats.set(pair, value.first);
    next.prec.set(pair, value.second);
    // A value can fall as well as rise, so the leaders are worked out again from all pairs. On a
    // tie the pair met first stays leader.
    next.best.clear();
    OrderedMap<std::string, double> top;
    for (const auto& [k, v] : next.stats) {
      const double* held = top.find(k.first);
      if (held == nullptr || v > *held) {
        top.set(k.first, v);
        next.best.set(k.first, k.second);
      }
    }
  });
  // A drop, or a change of precision alone, updates the numbers but sends no beats.
  if (!(value.first > old)) return;
  const Color color = unitColor(kind ? *kind : "");
  send(BurstBeat{color, beaten ? 16 : 9, beaten ? 0.8 : 0.55});
  send(FlashBeat{"val:" + rowKey + ":" + unitId, tokens::white, tokens::text, 0.8});
  if (beaten) send(FlashBeat{"ghost:" + rowKey + ":" + unitId, color, tokens::dim, 1.4});
}

void HomeModel::preview(const List& steps, const std::optional<std::string>& packNote, std::string_view emptyReason) {
  update([&](HomeState& s) {
    s.rows = rowsFromSteps(steps);
    s.units = unitsFromSteps(steps);
    s.planSteps = static_cast<std::int64_t>(steps.size());
    s.planned = true;
    const std::vector<CardGroup> groups = cardGroups(steps);
    s.boxLine = !groups.empty();
    if (steps.empty()) {
      s.readyText = "Ready  ·  " + (packNote ? *packNote : std::string(emptyReason));
      return;
    }
    std::string text = "Ready  ·  " + std::to_string(s.rows.size()) + " workload" + (s.rows.size() == 1 ? "" : "s");
    for (const CardGroup& g : groups) text += "  ·  " + std::to_string(g.cards) + " × " + g.label;
    text += "  ·  score v" + std::string(kScoreVersion);
    s.readyText = std::move(text);
  });
}

void HomeModel::resetChart() {
  // Left in place, the old run's values would enter the maximum again at the next postResult().
  liveValues_.clear();
  Ghost ghost = state().ghost;
  // With hasGhost unset the history is not consulted. A rebuilt ghost that turns out empty does
  // not displace the present one.
  if (state().hasGhost) {
    Ghost fresh = ghostFromHistory(history_.state());
    if (!fresh.empty()) ghost = std::move(fresh);
  }
  update([&](HomeState& s) {
    s.stats.clear();
    s.prec.clear();
    s.best.clear();
    s.ghost = std::move(ghost);
  });
}

void HomeModel::showLastRun() {
  // No ghost is named here, so a history with entries is read anew and the state's ghost counts
  // only without them.
  const std::string text = lastRunText(history_.state(), state().ghost);
  update([&](HomeState& s) {
    s.lastTitle = "LAST RUN";
    s.telemetry = {text};
    s.telemetryColor = std::nullopt;
    s.telemetryLoading = false;
  });
}

}  // namespace velkora::app
