/*
 * Turns the raw outcome of planned steps into record data and judges whether the finished record
 * can be compared. The attempts of a step are merged into one stats map, with the keep count
 * limiting which of them may supply the median, and that map is then wrapped with the step's
 * identity as an entry. The comparability verdict works later, on the whole record, and gathers
 * every reason against it instead of stopping at the first. No state is kept between calls.
 */
#include "velkora/scoring/entries.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "velkora/measure/job.hpp"
#include "velkora/stats/stats.hpp"

namespace velkora {

namespace {

Value optionalText(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Per-attempt phase times and internal values never reach a combined map.
constexpr std::array<std::string_view, 8> kDroppedKeys = {"_raw_output", "warmup_s",    "loop_s",   "check_s",
                                                          "eval_s",      "placement_s", "probe_s",  "attempt_s"};

// An absent key reads as null, so the per-attempt rows built below always carry the same four
// keys.
Value valueOf(const Value& stats, std::string_view key) {
  const Value* v = stats.find(key);
  return v ? *v : Value();
}

}  // namespace

Map buildEntry(const Step& step, const std::optional<Map>& stats, const std::optional<std::string>& error,
               const std::optional<std::string>& skipped) {
  const Variant& v = step.variant;
  Map entry{{"workload", step.workload->id},
            {"kind", step.workload->kind},
            {"target", step.target.id()},
            {"backend", step.backend->name()},
            {"role", step.target.role},
            {"precision", v.precision},
            {"variant", v.tag()},
            {"variant_id", v.id},
            {"division", v.division},
            {"act", v.act},
            {"weights", v.weights},
            {"sha256", optionalText(v.sha256)},
            {"validated", v.validated},
            {"quant", optionalText(v.quant)},
            {"stats", stats ? Value(*stats) : Value()}};
  // A skip reason wins over everything else: the early return means no "error" is written, even
  // when an error text was passed.
  if (skipped) {
    entry.set("skipped", *skipped);
    return entry;
  }
  if (stats) {
    const Value* e = stats->find("error");
    // Any non-null error that is not an empty text is copied as it is, whatever its type.
    if (e && !e->isNull() && !(e->isString() && e->asString().empty())) entry.set("error", *e);
  } else {
    entry.set("error", error ? *error : std::string(kNoFailureText));
  }
  return entry;
}

// Half of all attempts, rounded up, with crashes counted in the total. Three successes and two
// crashes give (2 + 3 + 1) / 2 = 3, so all three successes are kept. The result can exceed the
// number of successes, which combineAttempts treats as keeping all of them.
std::optional<std::int64_t> keepCount(const Step& step, std::int64_t successful, std::int64_t crashed) {
  if (!step.workload->isPeak()) return std::nullopt;
  return (crashed + successful + 1) / 2;
}

std::optional<Map> combineAttempts(const List& attempts, std::optional<std::int64_t> keep) {
  if (attempts.empty()) return std::nullopt;
  // The first attempt is the base, so keys outside kMeasurementKeys keep its values unless they
  // are set or erased below. A lone attempt skips the merging and gets no "counted",
  // "repeat_spread" or "repeat_cv".
  Map result = attempts.front().asMap();
  if (attempts.size() >= 2) {
    std::vector<const Map*> maps;
    maps.reserve(attempts.size());
    for (const Value& a : attempts) maps.push_back(&a.asMap());
    std::vector<std::size_t> order = orderByIps(maps);
    std::size_t count = order.size();
    std::size_t first = 0;
    // The sign is tested before the cast, since a negative count would become a huge unsigned one.
    // A negative or too large keep leaves first at 0, which uses every attempt.
    if (keep && *keep >= 0 && static_cast<std::size_t>(*keep) < count) {
      first = count - static_cast<std::size_t>(*keep);
    }
    std::size_t kept = count - first;
    // A keep count of 0 keeps nothing to take a median from; fall back to all.
    if (kept == 0) {
      first = 0;
      kept = count;
    }
    // This picks a real attempt, never an average, so the copied figures belong together. With
    // rates 10, 20, 30, 40, 50 and keep 3, first is 2 and the index is 2 + (3 - 1) / 2 = 3, the
    // attempt at 40. An even number kept takes the lower of the two middle ones.
    const Map& median = *maps[order[first + (kept - 1) / 2]];
    for (std::string_view key : kMeasurementKeys)
      if (const Value* v = median.find(key)) result.set(std::string(key), *v);
    // Holds the number actually used after the limits above, which may differ from the keep asked
    // for.
    if (keep) result.set("counted", static_cast<std::int64_t>(kept));

    // Spreads over every attempt's ips that is a finite number; a smallest ips
    // of 0 (or none at all) leaves the spread undefined rather than infinite.
    std::vector<double> ips;
    for (const Map* m : maps) {
      const Value* v = m->find("ips");
      if (v && v->isNumber() && std::isfinite(v->asDouble())) ips.push_back(v->asDouble());
    }
    Value spread, cv;
    if (!ips.empty()) {
      double m = pyMedian(ips);
      std::vector<double> deviations;
      deviations.reserve(ips.size());
      for (double x : ips) deviations.push_back(std::fabs(x - m));
      double mad = pyMedian(deviations);
      // Rates 90, 100 and 120 have median 100 and deviations 10, 0 and 20, whose median is 10. The
      // spread is 120 / 90 - 1, about 0.33, and the cv is 10 * 1.4826 / 100, about 0.15. The
      // factor 1.4826 scales a median absolute deviation to a standard deviation for normally
      // distributed data.
      auto [lo, hi] = std::minmax_element(ips.begin(), ips.end());
      if (*lo > 0.0) spread = *hi / *lo - 1.0;
      if (m != 0.0) cv = mad * 1.4826 / m;
    }
    result.set("repeat_spread", spread);
    result.set("repeat_cv", cv);

    bool any = false, allTrue = true;
    for (const Map* m : maps) {
      const Value* t = m->find("timed_check");
      if (!t || t->isNull()) continue;
      any = true;
      if (!(t->isBool() && t->asBool())) allTrue = false;
    }
    // One attempt whose check is present and not true fails both gates for the whole step, even if
    // that attempt was not among those kept. Attempts without a check are ignored, and when all
    // present checks are true the gate values stay as they were.
    if (any && !allTrue) {
      result.set("timed_check", false);
      result.set("gate_pass", false);
      result.set("gate_pass_strict", false);
    }
  }
  List perAttempt;
  perAttempt.reserve(attempts.size());
  for (const Value& a : attempts) {
    perAttempt.push_back(Map{{"ips", valueOf(a, "ips")},
                             {"median_ms", valueOf(a, "median_ms")},
                             {"drift", valueOf(a, "drift")},
                             {"sustain_pct", valueOf(a, "sustain_pct")}});
  }
  result.set("attempts", std::move(perAttempt));
  for (std::string_view key : kDroppedKeys) result.erase(key);
  return result;
}

// The record must already hold "stopped", "system", "pack_verified" and "scores" when this is
// called, since it reads them from there.
Comparability comparability(const Map& record, const RunConfig& config, const Suite& suite) {
  Comparability out;
  auto add = [&](std::string reason) { out.reasons.push_back(std::move(reason)); };
  const Value* stopped = record.find("stopped");
  if (stopped && stopped->isBool() && stopped->asBool()) add("stopped");
  if (config.quick) add("quick run");
  if (config.largePeak) add("large-batch peak on every GPU");
  const Value* system = record.find("system");
  if (system && system->isMap()) {
    const Value& emulated = (*system)["emulated"];
    if (emulated.isBool() && emulated.asBool()) add("x64 build under emulation");
  }
  const Value* verified = record.find("pack_verified");
  // Only an exact true passes, so a missing or null value adds the reason. The stopped and
  // emulated tests work the other way round and add theirs only on an exact true.
  if (!(verified && verified->isBool() && verified->asBool())) add("workload pack not verified");
  std::vector<const Workload*> scored = suite.scored();
  if (std::any_of(scored.begin(), scored.end(), [](const Workload* w) { return !w->eval.has_value(); }))
    add("workload pack has no eval sets");
  const Value* scores = record.find("scores");
  const Value& headline = scores && scores->isMap() ? (*scores)["velkora"] : Value::null();
  // A headline without a finite figure (a NaN written as null) is no result.
  const Value& headlineTops = headline["tops"];
  if (!headline.isMap() || !headlineTops.isNumber() || !std::isfinite(headlineTops.asDouble())) {
    add("no peak result with verified math");
  } else {
    const Value& stable = headline["stable"];
    // Only an explicit false counts as unstable; a missing or null "stable" adds nothing.
    if (stable.isBool() && !stable.asBool()) {
      std::string role = headline["role"].isString() ? headline["role"].asString() : std::string();
      // The role is upper-cased for the text, so "gpu" gives "GPU peak unstable between attempts".
      // Taking unsigned char matters because std::toupper is undefined for negative values other
      // than EOF.
      std::transform(role.begin(), role.end(), role.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      add(role + " peak unstable between attempts");
    }
  }
  out.comparable = out.reasons.empty();
  return out;
}

}  // namespace velkora
