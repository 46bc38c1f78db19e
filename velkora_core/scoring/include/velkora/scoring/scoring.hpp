// Scores of a run: which entries may count (eligibility and accelerator
// residency), the per-target scores (delivered, peak, precision profile,
// optimized division) and the run's scores map with the headline figure.
//
// An entry is the map the run driver builds for one planned step; its "stats"
// map holds the combined measurements. Entry lists are in plan order, and
// every "best" keeps the first of equal values.
//
// All functions are pure and thread-safe; they read their arguments only.
// A stats "ips" or "tops" that is not a finite number never counts as a
// measurement. A "stats" value that is neither a map nor null is a programming
// error and throws TypeError.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// ---- eligibility and residency ----

// The share of the network that ran on the accelerator, in percent: the
// stats' "placement" "accel_pct" as a double (true 1.0, false 0.0), or null
// when it is absent, null, not a number, or the placement is not a map.
Value residency(const Value& entry);

// The entry may count toward the delivered scores of `division` ("standard",
// "optimized", or "any" for every division); `strict` judges by the strict
// gate ("gate_pass_strict" exactly true) instead of "gate_pass" not false.
// GPU and NPU entries need a finite residency of at least 50 (a NaN one fails).
bool eligible(const Value& entry, std::string_view division = "standard", bool strict = false);

// The entry may count toward a peak figure, of any division: "gate_pass"
// exactly true, a countable "tops", and on GPU and NPU a finite residency of
// at least 90.
bool peakEligible(const Value& entry);

// ---- damaged pack files ----

// The variants whose files the pack verification found missing or changed
// (its "mismatched" list): a model, data file, inputs or reference that the
// variant needs. Their entries still count, but never as verified.
class DamagedVariants {
 public:
  DamagedVariants() = default;
  // `verification` is the verification result map; unknown paths are ignored.
  DamagedVariants(const Map& verification, const Suite& suite);
  // The entry's "workload" and "variant_id" name a damaged variant.
  bool contains(const Value& entry) const;
  bool empty() const noexcept { return pairs_.empty(); }

 private:
  std::set<std::pair<std::string, std::string>> pairs_;  // (workload id, variant id)
};

// ---- target scores (targetId is "<backend>:<key>") ----

// {"tops", "complete", "verified", "stable", "max_repeat_cv",
// "max_repeat_spread", "residency_pct", "missing", "workloads"}, or null when
// no entry of the target on a scored workload has a countable "ips".
// "verified" is false when a counted entry fails its gate or is `damaged`.
Value targetScore(const List& entries, const Suite& suite, std::string_view targetId, bool strict = false,
                  const DamagedVariants& damaged = {});

// {"tops", "precision", "act", "workload", "variant_id", "residency_pct",
// "repeat_cv", "attempts", "stable", "configs"} of the best peak-eligible
// entry on the peak workloads (`large`: the large-batch ones);
// {"tops": null, "configs"} when none is eligible; null when none was measured.
Value targetPeak(const List& entries, const Suite& suite, std::string_view targetId, bool large = false);

// Precision text to {"workloads": workload id to profile row,
// "speedup_vs_fp16"}; empty when nothing qualifies.
Map precisionProfile(const List& entries, const Suite& suite, std::string_view targetId);

// {"tops", "complete"} over the standard and optimized divisions, or null when
// the target has no entry of division "optimized".
Value optimizedScore(const List& entries, const Suite& suite, std::string_view targetId);

// ---- run scores ----

// The run's scores map: "velkora" (the headline, or null), "peak",
// "delivered", "targets", "best_engine", "utilization", "llm" and, when some
// role has one, "large_peak". `targets` in discovery order; `chipFigure` is
// the marketed chip figure (a map with "tops", "act", "source") or null;
// `damaged` entries never make a score "verified".
Map scoreRun(const List& entries, const Suite& suite, const std::vector<Target>& targets, const Value& chipFigure,
             const DamagedVariants& damaged = {});

// Scored workload id to {"target", "role", "precision", "tops",
// "residency_pct"} of the fastest counted entry on any target, suite order.
Map bestEngine(const List& entries, const Suite& suite);

// The NPU's best peak at the marketed activation format against the marketed
// figure; "status" is one of "no marketed figure", "precision not stated",
// "ok" (with "peak_tops" and "ratio") and "no result at the marketed precision".
Map utilization(const List& entries, const Suite& suite, std::string_view npuTargetId, const Value& chipFigure);

// "<target id> <workload id>" of each workload score marked
// "screened_outlier" in the scores' "targets" overall maps; empty for null.
std::vector<std::string> screenedOutliers(const Value& scores);

}  // namespace velkora
