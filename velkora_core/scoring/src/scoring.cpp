/*
 * Turns the measured entries of a run into its scores: per target, per role, and one headline
 * figure. scoreRun is the driver. It builds a block for each measured target from targetScore,
 * targetPeak, precisionProfile and optimizedScore, then lets the blocks of a role compete for the
 * delivered and peak results, and takes the headline from the peaks. Two tests decide what counts,
 * eligible for delivered scores and the stricter peakEligible for peaks. Candidates are held as
 * pointers into the entry list and the finished blocks, so neither may change while winners are
 * being picked.
 */
#include "velkora/scoring/scoring.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {
namespace {

// Inclusive limit: a repeat_cv of exactly 0.05 is still stable.
constexpr double kStableCv = 0.05;
// Compared with the "accel_pct" of an entry's placement. A GPU entry at 70 therefore counts
// towards the delivered score but not towards the peak.
constexpr double kDeliveredResidency = 50.0;
constexpr double kPeakResidency = 90.0;
// scoreRun settles the roles in this order. Ties go to the first of equals, so the order can
// decide a headline.
constexpr const char* kRoles[] = {"cpu", "gpu", "npu"};

// Being static, the map outlives the call, which lets statsOf return a reference.
const Map& emptyMap() {
  static const Map empty;
  return empty;
}

// The entry's stats map; an empty map for an absent or null "stats".
const Map& statsOf(const Value& entry) {
  const Value& stats = entry["stats"];
  if (stats.isMap()) return stats.asMap();
  if (stats.isNull()) return emptyMap();
  throw TypeError(std::string("entry stats must be a map, not ") + stats.typeName());
}

// A missing figure reads as the shared null value, so callers can test the result without first
// checking that the key exists.
const Value& stat(const Value& entry, std::string_view key) {
  const Value* v = statsOf(entry).find(key);
  return v != nullptr ? *v : Value::null();
}

// An integer or double (truth values are not numbers here) as a double.
std::optional<double> number(const Value& v) {
  if (v.isNumber()) return v.asDouble();
  return std::nullopt;
}

// A measurement that may count: a finite, nonzero number. NaN and infinities
// are truthy to Python, but an engine that reports them measured nothing.
bool countable(const Value& v) {
  const std::optional<double> d = number(v);
  return d && std::isfinite(*d) && *d != 0.0;
}

// A "tops" that is absent, null or finite; a non-finite one rules the entry out.
bool topsSound(const Value& entry) {
  const Value& tops = stat(entry, "tops");
  return !tops.isDouble() || std::isfinite(tops.asDouble());
}

// NaN stands for a missing figure. No comparison with it is true, so an entry without the figure
// cannot displace one that is already in the lead.
double ipsOf(const Value& entry) { return number(stat(entry, "ips")).value_or(NAN); }
double topsOf(const Value& entry) { return number(stat(entry, "tops")).value_or(NAN); }

bool isText(const Value& v, std::string_view text) { return v.isString() && v.asString() == text; }
bool isTrue(const Value& v) { return v.isBool() && v.asBool(); }
bool isFalse(const Value& v) { return v.isBool() && !v.asBool(); }

// The presence of a non-null value is what counts: a stored false also marks the entry as a single
// attempt.
bool hasSingleAttempt(const Value& entry) {
  const Value* v = entry.find("single_attempt");
  return v != nullptr && !v->isNull();
}

// An entry without the key passes, whereas one with an explicit null fails, because null is not
// truthy.
bool isValidated(const Value& entry) {
  const Value* v = entry.find("validated");
  return v == nullptr || truthy(*v);
}

bool onAccelerator(const Value& entry) {
  const Value& role = entry["role"];
  return isText(role, "npu") || isText(role, "gpu");
}

// Accelerator entries need a residency at or above the threshold. A NaN or
// infinite residency says nothing about where the network ran (and the record
// shows it as null), so it fails like a missing one.
bool residencyPasses(const Value& entry, double threshold) {
  if (!onAccelerator(entry)) return true;
  const Value r = residency(entry);
  if (r.isNull() || !std::isfinite(r.asDouble())) return false;
  return r.asDouble() >= threshold;
}

// Python's str() of a key value; texts stay as they are.
std::string textForm(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return v.asString();
    case Value::Kind::Null:
      return "None";
    case Value::Kind::Bool:
      return v.asBool() ? "True" : "False";
    case Value::Kind::Int:
      return std::to_string(v.asInt());
    case Value::Kind::Double: {
      const double d = v.asDouble();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return pyFloatRepr(d);
    }
    default:
      return compactJson(v);
  }
}

bool ofTarget(const Value& entry, std::string_view targetId) { return isText(entry["target"], targetId); }

bool workloadIn(const Value& entry, const std::vector<std::string>& ids) {
  const Value& w = entry["workload"];
  if (!w.isString()) return false;
  for (const std::string& id : ids) {
    if (id == w.asString()) return true;
  }
  return false;
}

// Ids of the scored workloads that have a nonzero flops figure, suite order.
std::vector<std::string> scoredIds(const Suite& suite) {
  std::vector<std::string> ids;
  for (const Workload& w : suite.workloads) {
    if (w.scored && w.flops && *w.flops != 0.0) ids.push_back(w.id);
  }
  return ids;
}

std::vector<std::string> idsOf(const std::vector<const Workload*>& workloads) {
  std::vector<std::string> ids;
  ids.reserve(workloads.size());
  for (const Workload* w : workloads) ids.push_back(w->id);
  return ids;
}

// The candidate with the greatest "ips", first of equals; nullptr for none.
const Value* best(const std::vector<const Value*>& candidates) {
  // Callers pass entries whose "ips" is finite and nonzero. This matters for the first one, which
  // is taken without a comparison: a NaN there could not be beaten.
  const Value* top = nullptr;
  for (const Value* c : candidates) {
    if (top == nullptr || ipsOf(*c) > ipsOf(*top)) top = c;
  }
  return top;
}

// exp of the mean log of the finite positive values; null when there is none.
Value geomean(const std::vector<Value>& values) {
  // Adding logarithms avoids the overflow that a long product could cause. For 2 and 8 the sum is
  // 0.693 + 2.079, half of it is 1.386, and exp gives 4.
  double sum = 0.0;
  std::size_t n = 0;
  for (const Value& v : values) {
    const std::optional<double> d = number(v);
    if (!d || !std::isfinite(*d) || !(*d > 0.0)) continue;
    sum += std::log(*d);
    // n counts just the values used, so a skipped null or zero does not pull the mean down.
    ++n;
  }
  if (n == 0) return Value();
  return std::exp(sum / static_cast<double>(n));
}

Value meanOf(const std::vector<double>& values) {
  if (values.empty()) return Value();
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Python's max() of the non-null values as doubles: the first stays unless a
// later one is strictly greater. A value that is not a number reads as NaN.
Value largest(const Map& workloads, std::string_view key) {
  std::optional<double> top;
  for (const auto& [id, score] : workloads) {
    const Value& v = score[key];
    if (v.isNull()) continue;
    const double d = number(v).value_or(NAN);
    // It follows that a NaN in first place stays to the end, while a NaN further on is passed
    // over.
    if (!top || d > *top) top = d;
  }
  return top ? Value(*top) : Value();
}

std::int64_t attemptCount(const Value& entry) {
  const Value& attempts = stat(entry, "attempts");
  return attempts.isList() ? static_cast<std::int64_t>(attempts.asList().size()) : 0;
}

// Three answers are possible: null when there is no spread to judge, otherwise true or false. A
// value that is not a number compares as NaN and gives false.
Value stableOf(const Value& repeatCv) {
  if (repeatCv.isNull()) return Value();
  return number(repeatCv).value_or(NAN) <= kStableCv;
}

Map workloadScore(const Value& entry) {
  return Map{
      {"tops", stat(entry, "tops")},
      {"ips", stat(entry, "ips")},
      {"precision", entry["precision"]},
      {"variant_id", entry["variant_id"]},
      {"gate_pass", stat(entry, "gate_pass")},
      {"residency_pct", residency(entry)},
      {"repeat_spread", stat(entry, "repeat_spread")},
      {"repeat_cv", stat(entry, "repeat_cv")},
  };
}

Map peakConfig(const Value& entry) {
  return Map{
      {"workload", entry["workload"]},
      {"precision", entry["precision"]},
      {"tops", stat(entry, "tops")},
      {"gate_pass", stat(entry, "gate_pass")},
      {"residency_pct", residency(entry)},
      {"eligible", peakEligible(entry)},
      {"attempts", attemptCount(entry)},
  };
}

// A map competing on its "tops": the target block (or role) it belongs to.
struct Contender {
  // All three are borrowed pointers, so the maps they point into must stay unchanged while a
  // contender is in use. In the headline contest id is a role and block is null; such a contender
  // must not go to peakSummary, which reads the name from block.
  const std::string* id;
  const Map* block;
  const Map* part;
};

// The contender whose "tops" (a finite number) is greatest, first of equals;
// nullptr for none.
const Contender* greatestTops(const std::vector<Contender>& contenders) {
  const Contender* top = nullptr;
  double topTops = 0.0;
  for (const Contender& c : contenders) {
    const Value* tops = c.part->find("tops");
    const std::optional<double> d = tops != nullptr ? number(*tops) : std::nullopt;
    // Contenders without a finite figure drop out here, so a null "tops" cannot win even when it
    // stands alone.
    if (!d || !std::isfinite(*d)) continue;
    if (top == nullptr || *d > topTops) {
      top = &c;
      topTops = *d;
    }
  }
  return top;
}

// The summary of a role's winning peak. `role` is named (after "tops") in the
// "peak" summaries; the "large_peak" ones leave it out.
Map peakSummary(const Contender& win, const char* role) {
  const Value p(*win.part);
  Map m{{"tops", p["tops"]}};
  if (role != nullptr) m.set("role", role);
  m.set("target", *win.id);
  m.set("name", win.block->at("name"));
  for (const char* key : {"precision", "act", "workload", "stable"}) m.set(key, p[key]);
  return m;
}

}  // namespace

// Answers null when the entry has no placement or no usable percentage. A truth value reads as 1
// or 0, as Python would count it. NaN and infinities are passed on, so a caller that compares the
// result has to deal with them.
Value residency(const Value& entry) {
  const Value& placement = stat(entry, "placement");
  if (!placement.isMap()) return Value();
  const Value& pct = placement["accel_pct"];
  if (pct.isBool()) return pct.asBool() ? 1.0 : 0.0;
  if (pct.isNumber()) return pct.asDouble();
  return Value();
}

// Decides whether an entry counts towards a delivered score. In the normal mode a gate_pass that
// is missing or null still passes and an explicit false fails; in strict mode gate_pass_strict
// must be true. A CPU entry with a good "ips" and no gate result is therefore eligible normally,
// but not in strict mode.
bool eligible(const Value& entry, std::string_view division, bool strict) {
  if (truthy(entry["skipped"])) return false;
  if (division != "any") {
    const Value& d = entry["division"];
    // An entry that names no division belongs to "standard".
    if (d.isNull()) {
      if (division != "standard") return false;
    } else if (!isText(d, division)) {
      return false;
    }
  }
  if (!isValidated(entry)) return false;
  if (!countable(stat(entry, "ips")) || !topsSound(entry)) return false;
  if (strict) {
    if (!isTrue(stat(entry, "gate_pass_strict"))) return false;
  } else if (isFalse(stat(entry, "gate_pass"))) {
    return false;
  }
  return residencyPasses(entry, kDeliveredResidency);
}

// Stricter than eligible: "tops" must be a finite nonzero number, because peaks are ranked by it,
// the gate result must be an explicit true, and an accelerator needs a residency of at least 90.
// The division is not looked at.
bool peakEligible(const Value& entry) {
  if (truthy(entry["skipped"])) return false;
  if (!isValidated(entry)) return false;
  if (!countable(stat(entry, "ips")) || !countable(stat(entry, "tops"))) return false;
  if (!isTrue(stat(entry, "gate_pass"))) return false;
  return residencyPasses(entry, kPeakResidency);
}

// Translates the mismatched file paths of the verification into pairs of workload and variant,
// which is what an entry can be matched by. Paths are compared as exact text.
DamagedVariants::DamagedVariants(const Map& verification, const Suite& suite) {
  std::set<std::string> paths;
  if (const Value* mismatched = verification.find("mismatched"); mismatched && mismatched->isList()) {
    for (const Value& m : mismatched->asList())
      if (m["path"].isString()) paths.insert(m["path"].asString());
  }
  if (paths.empty()) return;
  for (const Workload& w : suite.workloads) {
    for (const Variant& v : w.variants) {
      for (const PackFile& f : w.files(v)) {
        if (paths.count(f.path.string()) != 0) {
          pairs_.emplace(w.id, v.id);
          // One damaged file is enough for a variant. The search goes on with the next variant,
          // because two variants may share the same file and then both are marked.
          break;
        }
      }
    }
  }
}

// An entry whose workload or variant is not text matches no pair and so counts as undamaged.
bool DamagedVariants::contains(const Value& entry) const {
  if (pairs_.empty()) return false;
  const Value& workload = entry["workload"];
  const Value& variant = entry["variant_id"];
  if (!workload.isString() || !variant.isString()) return false;
  return pairs_.count({workload.asString(), variant.asString()}) != 0;
}

// Scores one target over the scored workloads, with one winning entry for each. Null means that
// the target measured none of them. If it measured some but no entry was eligible, the answer is a
// map with null "tops" and the workloads listed as missing.
Value targetScore(const List& entries, const Suite& suite, std::string_view targetId, bool strict,
                  const DamagedVariants& damaged) {
  const std::vector<std::string> scored = scoredIds(suite);
  std::vector<const Value*> mine;
  for (const Value& e : entries) {
    if (ofTarget(e, targetId) && workloadIn(e, scored)) mine.push_back(&e);
  }
  bool measured = false;
  for (const Value* e : mine) measured = measured || countable(stat(*e, "ips"));
  if (!measured) return Value();

  Map workloads;
  std::vector<std::string> missing;
  bool countsDamaged = false;
  for (const std::string& id : scored) {
    std::vector<const Value*> candidates;
    std::vector<const Value*> singles;
    for (const Value* e : mine) {
      // Single-attempt entries are kept apart: they cannot win a workload and serve just for the
      // outlier check below. A workload that has nothing else ends up in missing.
      if (!isText((*e)["workload"], id) || !eligible(*e, "standard", strict)) continue;
      (hasSingleAttempt(*e) ? singles : candidates).push_back(e);
    }
    const Value* top = best(candidates);
    if (top == nullptr) {
      missing.push_back(id);
      continue;
    }
    // Damage matters for the winning entry alone, since the others do not feed the score. It costs
    // the target its "verified" mark and leaves the figures as they are.
    countsDamaged = countsDamaged || damaged.contains(*top);
    Map score = workloadScore(*top);
    // A faster single attempt is flagged but not used. With a winner at 100 and a single attempt
    // at 130, the score keeps the figures of the winner and gains "screened_outlier".
    for (const Value* s : singles) {
      if (ipsOf(*s) > ipsOf(*top)) {
        score.set("screened_outlier", true);
        break;
      }
    }
    workloads.set(id, std::move(score));
  }

  std::vector<Value> tops;
  bool verified = !workloads.empty() && !countsDamaged;
  std::optional<bool> stable;
  std::vector<double> residencies;
  for (const auto& [id, score] : workloads) {
    tops.push_back(score["tops"]);
    // eligible lets an entry without a gate result through in normal mode. It then counts in the
    // score, but the target is no longer verified.
    verified = verified && isTrue(score["gate_pass"]);
    const Value& cv = score["repeat_cv"];
    // Stays empty until a workload reports a repeat_cv, so no data is told apart from unstable.
    // Once false it stays false: 0.02 and 0.07 give false, while 0.02 and a null give true.
    if (!cv.isNull()) stable = stable.value_or(true) && number(cv).value_or(NAN) <= kStableCv;
    const Value& r = score["residency_pct"];
    if (!r.isNull()) residencies.push_back(r.asDouble());
  }
  // When the counted workloads have no residency to show, it is averaged over the target's
  // measured entries, ineligible ones included. A target rejected for low residency can so still
  // show the figure.
  if (residencies.empty()) {
    for (const Value* e : mine) {
      if (!countable(stat(*e, "ips"))) continue;
      const Value r = residency(*e);
      if (!r.isNull()) residencies.push_back(r.asDouble());
    }
  }

  List missingList(missing.begin(), missing.end());
  // The geometric mean covers the workloads that have a result: 4 and 9 with a third one missing
  // give 6 and "complete" false. The braced elements are evaluated in order, so workloads may be
  // moved from in the last one, after the others have read it.
  return Map{
      {"tops", geomean(tops)},
      {"complete", !workloads.empty() && missing.empty()},
      {"verified", verified},
      {"stable", stable ? Value(*stable) : Value()},
      {"max_repeat_cv", largest(workloads, "repeat_cv")},
      {"max_repeat_spread", largest(workloads, "repeat_spread")},
      {"residency_pct", meanOf(residencies)},
      {"missing", std::move(missingList)},
      {"workloads", std::move(workloads)},
  };
}

// Finds the best peak result of one target, ranked by "tops" and not by "ips". Null means nothing
// was measured; a map with a null "tops" means that entries were measured but none qualified, and
// its "configs" show them with their gate result and residency.
Value targetPeak(const List& entries, const Suite& suite, std::string_view targetId, bool large) {
  const std::vector<std::string> peakIds = idsOf(large ? suite.largePeak() : suite.peak());
  std::vector<const Value*> candidates;
  for (const Value& e : entries) {
    if (ofTarget(e, targetId) && workloadIn(e, peakIds) && countable(stat(e, "ips"))) candidates.push_back(&e);
  }
  if (candidates.empty()) return Value();

  Map configs;
  const Value* top = nullptr;
  for (const Value* c : candidates) {
    // Configs are recorded before the eligibility test so that rejected ones show up too. They are
    // keyed by variant, so a second entry of the same variant takes the place of the first, though
    // both compete for the peak.
    configs.set(textForm((*c)["variant_id"]), peakConfig(*c));
    if (!peakEligible(*c)) continue;
    if (top == nullptr || topsOf(*c) > topsOf(*top)) top = c;
  }
  if (top == nullptr) return Map{{"tops", Value()}, {"configs", std::move(configs)}};

  const Value& cv = stat(*top, "repeat_cv");
  return Map{
      {"tops", stat(*top, "tops")},
      {"precision", (*top)["precision"]},
      {"act", (*top)["act"]},
      {"workload", (*top)["workload"]},
      {"variant_id", (*top)["variant_id"]},
      {"residency_pct", residency(*top)},
      {"repeat_cv", cv},
      {"attempts", attemptCount(*top)},
      {"stable", stableOf(cv)},
      {"configs", std::move(configs)},
  };
}

// Groups the target's entries outside the peak workloads by precision and compares them with fp16.
// It takes two passes, because an entry may come before the fp16 entry it is measured against.
Map precisionProfile(const List& entries, const Suite& suite, std::string_view targetId) {
  const std::vector<std::string> peakIds = idsOf(suite.peak());
  std::vector<const Value*> mine;
  for (const Value& e : entries) {
    if (ofTarget(e, targetId) && !workloadIn(e, peakIds) && countable(stat(e, "ips"))) mine.push_back(&e);
  }

  std::vector<std::string> precisions;
  std::unordered_map<std::string, double> baseline;
  for (const Value* e : mine) {
    const std::string p = textForm((*e)["precision"]);
    bool seen = false;
    for (const std::string& q : precisions) seen = seen || q == p;
    if (!seen) precisions.push_back(p);
    // The baseline has to meet the same conditions as the entries compared with it. If a workload
    // has several such fp16 entries, the last one sets it.
    if (isText((*e)["precision"], "fp16") && eligible(*e) && !hasSingleAttempt(*e)) {
      baseline[textForm((*e)["workload"])] = ipsOf(*e);
    }
  }

  Map profile;
  for (const std::string& p : precisions) {
    Map rows;
    std::vector<Value> speedups;
    for (const Value* e : mine) {
      if (textForm((*e)["precision"]) != p) continue;
      const std::string workload = textForm((*e)["workload"]);
      const Value* validated = e->find("validated");
      const bool counts = eligible(*e);
      // A row is written for ineligible entries as well and says so under "eligible"; such entries
      // are kept out of the speedup.
      rows.set(workload, Map{
                             {"variant_id", (*e)["variant_id"]},
                             {"ips", stat(*e, "ips")},
                             {"tops", stat(*e, "tops")},
                             {"gate_pass", stat(*e, "gate_pass")},
                             {"gate_pass_strict", stat(*e, "gate_pass_strict")},
                             {"residency_pct", residency(*e)},
                             {"eligible", counts},
                             {"validated", validated != nullptr ? *validated : Value(true)},
                         });
      // For fp16 itself no speedup is collected, so its "speedup_vs_fp16" is null. Elsewhere, 300
      // inferences a second against a baseline of 100 add a 3 to the mean.
      if (!counts || hasSingleAttempt(*e) || isText((*e)["precision"], "fp16")) continue;
      // The baseline "ips" is finite and nonzero: only counted entries set it.
      if (auto base = baseline.find(workload); base != baseline.end()) speedups.push_back(ipsOf(*e) / base->second);
    }
    profile.set(p, Map{{"workloads", std::move(rows)}, {"speedup_vs_fp16", geomean(speedups)}});
  }
  return profile;
}

// Answers null unless the target has at least one entry of the "optimized" division, so a run
// without any does not repeat its standard score here.
Value optimizedScore(const List& entries, const Suite& suite, std::string_view targetId) {
  bool any = false;
  for (const Value& e : entries) any = any || (ofTarget(e, targetId) && isText(e["division"], "optimized"));
  if (!any) return Value();

  std::vector<Value> tops;
  bool complete = true;
  for (const std::string& id : scoredIds(suite)) {
    std::vector<const Value*> candidates;
    for (const Value& e : entries) {
      if (!ofTarget(e, targetId) || !isText(e["workload"], id) || hasSingleAttempt(e)) continue;
      // Standard entries compete as well, so a workload without an optimized entry can still be
      // filled. Two calls are made because "any" would let in further divisions.
      if (eligible(e, "standard") || eligible(e, "optimized")) candidates.push_back(&e);
    }
    if (const Value* top = best(candidates)) {
      tops.push_back(stat(*top, "tops"));
    } else {
      complete = false;
    }
  }
  return Map{{"tops", geomean(tops)}, {"complete", complete}};
}

// Compares entries across targets, by "ips". A workload without an eligible entry is left out
// instead of being given a null.
Map bestEngine(const List& entries, const Suite& suite) {
  Map out;
  for (const std::string& id : scoredIds(suite)) {
    std::vector<const Value*> candidates;
    for (const Value& e : entries) {
      if (isText(e["workload"], id) && !hasSingleAttempt(e) && eligible(e)) candidates.push_back(&e);
    }
    const Value* top = best(candidates);
    if (top == nullptr) continue;
    out.set(id, Map{
                    {"target", (*top)["target"]},
                    {"role", (*top)["role"]},
                    {"precision", (*top)["precision"]},
                    {"tops", stat(*top, "tops")},
                    {"residency_pct", residency(*top)},
                });
  }
  return out;
}

// Relates the measured peak to the marketed figure of the chip. "status" says how far it got, and
// "ratio" is present just for "ok", so readers must check the status first.
Map utilization(const List& entries, const Suite& suite, std::string_view npuTargetId, const Value& chipFigure) {
  // The marketed figure divides the peak below, so it must be a finite nonzero number.
  if (!chipFigure.isMap() || chipFigure.asMap().empty() || !countable(chipFigure["tops"])) {
    return Map{{"status", "no marketed figure"}};
  }
  const Value& act = chipFigure["act"];
  // Without a stated precision there is no telling which measured peak the figure should be held
  // against, so no ratio is formed.
  if (!truthy(act)) {
    return Map{
        {"status", "precision not stated"}, {"marketed_tops", chipFigure["tops"]}, {"source", chipFigure["source"]}};
  }
  const std::vector<std::string> peakIds = idsOf(suite.peak());
  const Value* top = nullptr;
  for (const Value& e : entries) {
    // Only peaks at the marketed "act" are compared, so the entry chosen can differ from the
    // target's overall peak.
    if (!ofTarget(e, npuTargetId) || !workloadIn(e, peakIds) || !(e["act"] == act) || !peakEligible(e)) continue;
    if (top == nullptr || topsOf(e) > topsOf(*top)) top = &e;
  }
  Map out{{"marketed_tops", chipFigure["tops"]}, {"act", act}, {"source", chipFigure["source"]}};
  if (top == nullptr) {
    out.set("status", "no result at the marketed precision");
    return out;
  }
  out.set("status", "ok");
  out.set("peak_tops", stat(*top, "tops"));
  // A plain fraction, not a percentage: a peak of 30 against a marketed 40 gives 0.75.
  out.set("ratio", topsOf(*top) / chipFigure["tops"].asDouble());
  return out;
}

Map scoreRun(const List& entries, const Suite& suite, const std::vector<Target>& targets, const Value& chipFigure,
             const DamagedVariants& damaged) {
  // The keys are set up front, so they are present even when nothing was measured. "large_peak" is
  // the exception and appears just when there is one.
  Map scores{
      {"velkora", Value()}, {"peak", Map{}},        {"delivered", Map{}}, {"targets", Map{}},
      {"best_engine", Map{}}, {"utilization", Value()}, {"llm", Map{}},
  };

  Map blocks;
  for (const Target& t : targets) {
    const std::string id = t.id();
    Value overall = targetScore(entries, suite, id, false, damaged);
    Value peak = targetPeak(entries, suite, id);
    Value largePeak = targetPeak(entries, suite, id, true);
    // A target that measured nothing gets no block, so it cannot enter a role contest and is
    // absent from "targets".
    if (overall.isNull() && peak.isNull() && largePeak.isNull()) continue;
    Map block{{"role", t.role}, {"name", t.name}, {"overall", std::move(overall)}, {"peak", std::move(peak)}};
    if (!largePeak.isNull()) block.set("large_peak", std::move(largePeak));
    block.set("high_accuracy", targetScore(entries, suite, id, true, damaged));
    block.set("profile", precisionProfile(entries, suite, id));
    block.set("optimized", optimizedScore(entries, suite, id));
    blocks.set(id, std::move(block));
  }

  Map peaks;
  Map delivered;
  Map largePeaks;
  // The blocks are complete before this loop begins, because the contenders point into them.
  for (const char* role : kRoles) {
    std::vector<Contender> overalls;
    std::vector<Contender> rolePeaks;
    std::vector<Contender> roleLarge;
    for (const auto& [id, blockValue] : blocks) {
      const Map& block = blockValue.asMap();
      if (!isText(blockValue["role"], role)) continue;
      const Value& overall = blockValue["overall"];
      // An incomplete score may not compete for its role: a target that ran one favourable
      // workload could otherwise beat one that ran the full set.
      if (overall.isMap() && isTrue(overall["complete"])) overalls.push_back({&id, &block, &overall.asMap()});
      const Value& peak = blockValue["peak"];
      if (peak.isMap() && countable(peak["tops"])) rolePeaks.push_back({&id, &block, &peak.asMap()});
      const Value& large = blockValue["large_peak"];
      if (large.isMap() && countable(large["tops"])) roleLarge.push_back({&id, &block, &large.asMap()});
    }

    if (const Contender* win = greatestTops(overalls)) {
      const Value& high = win->block->at("high_accuracy");
      // The figure comes from the target that won the normal score. It is null unless that
      // target's strict score is complete, since a mean over fewer workloads would not be
      // comparable.
      delivered.set(role, Map{
                              {"target", *win->id},
                              {"name", win->block->at("name")},
                              {"tops", win->part->at("tops")},
                              {"complete", true},
                              {"verified", win->part->at("verified")},
                              {"stable", win->part->at("stable")},
                              {"high_accuracy", high.isMap() && isTrue(high["complete"]) ? high["tops"] : Value()},
                          });
    }
    if (const Contender* win = greatestTops(rolePeaks)) peaks.set(role, peakSummary(*win, role));
    if (const Contender* win = greatestTops(roleLarge)) largePeaks.set(role, peakSummary(*win, nullptr));
  }

  // Headline: the greatest role peak, first of equals; a large-batch peak
  // takes over only when strictly greater.
  std::vector<Contender> peakValues;
  // The contest is now between roles, so id holds the role and there is no block.
  for (const auto& [role, peak] : peaks) peakValues.push_back({&role, nullptr, &peak.asMap()});
  std::optional<Map> headline;
  if (const Contender* win = greatestTops(peakValues)) headline = *win->part;
  for (const auto& [role, large] : largePeaks) {
    if (headline && !(large["tops"].asDouble() > headline->at("tops").asDouble())) continue;
    // The large-batch summaries carry no role, so the map is rebuilt with "role" right after
    // "tops", as in an ordinary headline. With a peak of 40, a large-batch 40 changes nothing and
    // 41 takes over.
    Map h{{"tops", large["tops"]}, {"role", role}};
    for (const auto& [key, value] : large.asMap()) {
      if (key != "tops") h.set(key, value);
    }
    h.set("tier", "large");
    headline = std::move(h);
  }

  if (headline) scores.set("velkora", std::move(*headline));
  scores.set("best_engine", bestEngine(entries, suite));
  // Without an NPU peak "utilization" keeps its null. The target asked about is the one that won
  // the NPU role.
  if (const Value* npu = peaks.find("npu")) {
    scores.set("utilization", utilization(entries, suite, (*npu)["target"].asString(), chipFigure));
  }

  Map llm;
  for (const Workload& w : suite.workloads) {
    // A workload without a token count, or with a count of zero, has no place in the "llm"
    // figures.
    if (!w.tokensPerInference || *w.tokensPerInference == 0) continue;
    Map figures;
    for (const char* role : kRoles) {
      std::vector<const Value*> candidates;
      for (const Value& e : entries) {
        // The conditions are looser than in eligible: division, validation, single attempts and
        // residency do not rule an entry out.
        if (!isText(e["workload"], w.id) || !isText(e["role"], role) || truthy(e["skipped"])) continue;
        if (!countable(stat(e, "ips")) || isFalse(stat(e, "gate_pass"))) continue;
        candidates.push_back(&e);
      }
      const Value* top = best(candidates);
      if (top == nullptr) continue;
      const Value r = residency(*top);
      // Low residency is reported here rather than rejected. A GPU entry at 30 percent is still
      // shown, with "on_accel" false, while the CPU counts as on its own device.
      const bool onAccel = std::string_view(role) == "cpu" || (!r.isNull() && r.asDouble() >= kDeliveredResidency);
      figures.set(role, Map{
                            {"tokens_per_s", stat(*top, "tokens_per_s")},
                            {"target", (*top)["target"]},
                            {"precision", (*top)["precision"]},
                            {"residency_pct", r},
                            {"on_accel", onAccel},
                        });
    }
    if (!figures.empty()) llm.set(w.id, std::move(figures));
  }

  // These moves come last because the contests, the headline and the utilization above read the
  // same maps.
  scores.set("peak", std::move(peaks));
  scores.set("delivered", std::move(delivered));
  scores.set("targets", std::move(blocks));
  scores.set("llm", std::move(llm));
  if (!largePeaks.empty()) scores.set("large_peak", std::move(largePeaks));
  return scores;
}

// Lists the flagged results as target id, space, workload. It looks at the "overall" scores alone,
// so flags in the strict "high_accuracy" scores are not reported.
std::vector<std::string> screenedOutliers(const Value& scores) {
  std::vector<std::string> out;
  const Value& targets = scores["targets"];
  if (!targets.isMap()) return out;
  for (const auto& [id, block] : targets.asMap()) {
    const Value& workloads = block["overall"]["workloads"];
    if (!workloads.isMap()) continue;
    for (const auto& [workload, score] : workloads.asMap()) {
      if (isTrue(score["screened_outlier"])) out.push_back(id + " " + workload);
    }
  }
  return out;
}

}  // namespace velkora
