// Live run feedback and final score texts.
#include "velkora/app/feedback.hpp"

#include <algorithm>
#include <cctype>

#include "velkora/app/text.hpp"
#include "velkora/definitions/engines.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/run/box.hpp"
#include "velkora/scoring/scoring.hpp"

namespace velkora::app {

namespace {

// Result entries and records become short texts for the live display. landing() handles one
// finished entry: it names the unit and workload, collects figures through statParts() and decides
// whether the chart gets a point. headline() and settleCandidates() word the final score, and
// boxNoteOf() lists cards that ran below the limit. These functions work on what they are given
// and keep no state between calls.
constexpr double kCardFlagBelowPct = 90.0;

std::optional<std::string> roleLabel(const std::optional<std::string>& role) {
  if (!role) return std::nullopt;
  if (*role == "cpu") return "CPU";
  if (*role == "gpu") return "GPU";
  if (*role == "npu") return "NPU";
  return std::nullopt;
}

// Collects the figures in display order, skipping those that are absent or not finite, so the
// result may be empty.
std::vector<std::string> statParts(const Map& entry, const Value& stats, const std::optional<std::string>& role,
                                   const std::string& unitLabel) {
  std::vector<std::string> parts;
  if (const auto tops = finiteNumber(stats["tops"])) parts.push_back(fixed(*tops, 2) + " TOPS");
  // The decimals follow the unrounded value: 12.34 shows as "12.3 ms", while 9.996 is still below
  // 10 and shows as "10.00 ms".
  if (const auto ms = finiteNumber(stats["median_ms"])) parts.push_back(fixed(*ms, *ms >= 10 ? 1 : 2) + " ms");
  if (role && (*role == "npu" || *role == "gpu")) {
    if (const auto pct = finiteNumber(stats["placement"]["accel_pct"])) {
      parts.push_back(fixed(*pct, 0) + "% on " + unitLabel);
    }
  }
  // Only an explicit false is reported; a missing gate result adds nothing.
  if (stats["gate_pass"] == Value(false)) parts.push_back("accuracy FAIL");
  if (const Value* crashed = entry.find("crashed_attempts"); crashed != nullptr && crashed->isList()) {
    const List& items = crashed->asList();
    // A single crash names its attempt; several are only counted.
    if (items.size() == 1) {
      parts.push_back("attempt " + textForm(items[0]["attempt"]) + " crashed");
    } else if (items.size() > 1) {
      parts.push_back(std::to_string(items.size()) + " attempts crashed");
    }
  }
  const Value& task = stats["fidelity_task"];
  // A two-item list of metric name and finite number takes precedence over fidelity_cos. With
  // argmax_agree, 0.987 becomes "98.7% match"; any other name is shown as a cosine with three
  // decimals.
  if (task.isList() && task.asList().size() == 2 && isFiniteNumber(task.asList()[1])) {
    const double v = task.asList()[1].asDouble();
    if (task.asList()[0] == Value("argmax_agree")) {
      parts.push_back(fixed(v * 100, 1) + "% match");
    } else {
      parts.push_back("cos " + fixed(v, 3));
    }
  } else if (const auto cos = finiteNumber(stats["fidelity_cos"])) {
    parts.push_back("cos " + fixed(*cos, 3));
  }
  return parts;
}

}  // namespace

// An entry with stats yields telemetry and perhaps a chart point; one without yields its error
// text and no point.
Landing landing(const Map& entry, const HomeState& home, const TargetTexts& targetNames,
                const TargetTexts& targetGroups) {
  const Value e(entry);
  const std::optional<std::string> role = textOf(e["role"]);
  const std::optional<std::string> target = textOf(e["target"]);
  std::string group;
  // The group comes from the target's entry in targetGroups, else from the role, else stays empty.
  // It selects the unit's kind and short name and is also passed on with the chart point.
  if (const std::string* g = target ? targetGroups.find(*target) : nullptr) {
    group = *g;
  } else if (role) {
    group = *role;
  }
  const std::optional<std::string> kind = home.kindOf(group);
  std::string unitLabel;
  if (!kind) {
    // For a group home does not know, the label falls back to CPU, GPU or NPU, then to the raw
    // role, then to "?".
    unitLabel = roleLabel(role).value_or(role.value_or("?"));
  } else {
    unitLabel = home.shortOf(group);
  }

  const Value& stats = e["stats"];
  const std::size_t attempts = stats["attempts"].isList() ? stats["attempts"].asList().size() : 0;
  const bool provisional = e["provisional"] == Value(true);
  const Value& attempt = e["attempt"];
  // Attempt 2 or later of a result that is not final yet. A provisional entry without an integer
  // attempt is titled as attempt 1.
  const bool laterAttempt = provisional && attempt.isInt() && attempt.asInt() > 1;
  Landing out;
  if (!provisional) {
    out.lastTitle = attempts <= 1 ? "LAST RESULT" : "LAST RESULT · MEDIAN OF " + std::to_string(attempts) + " ATTEMPTS";
  } else if (laterAttempt) {
    out.lastTitle =
        "LAST RESULT · ATTEMPT " + std::to_string(attempt.asInt()) + " OF " + textForm(e["attempts_planned"]);
  } else {
    out.lastTitle = "LAST RESULT · ATTEMPT 1, MORE TO COME";
  }

  const bool peak = e["kind"] == Value("peak");
  const std::optional<std::string> workload = textOf(e["workload"]);
  std::string workloadLabel;
  if (peak) {
    std::string id = workload.value_or("?");
    // Cuts the five characters of "peak_" out of the id, so "peak_x" reads "Peak x".
    if (const auto at = id.find("peak_"); at != std::string::npos) id.erase(at, 5);
    workloadLabel = "Peak " + id;
  } else if (const std::string* label = workload ? home.rowLabel(*workload) : nullptr) {
    workloadLabel = *label;
  } else {
    workloadLabel = workload.value_or("?");
  }

  if (stats.isMap() && !stats.asMap().empty()) {
    std::string head = workloadLabel + " · " + unitLabel;
    if (const Value& precision = e["precision"]; !precision.isNull()) head += " " + textForm(precision);
    const std::vector<std::string> parts = statParts(entry, stats, role, unitLabel);
    // Stats that yield no figures leave telemetry and flash unset, but the chart decision below
    // still applies.
    if (!parts.empty()) {
      const std::string colourKind = kind ? *kind : role.value_or("");
      // Asked first because unitColor() answers unknown kinds with its own default, and here they
      // should be muted.
      const Color color = hasUnitColor(colourKind) ? unitColor(colourKind) : tokens::muted;
      out.telemetry = segmentCandidates(head, parts);
      out.telemetryColor = color;
      out.flash = FlashBeat{"telemetry", lerpColor(color, tokens::white, 0.55), color, 0.7};
    }
    const bool counts = peak ? peakEligible(e) : eligible(e, "standard");
    // The first provisional attempt and the final entry may post a point; attempts in between do
    // not. The entry must also pass the eligibility check for its kind.
    if (!laterAttempt && counts) {
      out.post = ChartPost{peak ? std::string("peak") : workload.value_or(""), group, finiteNumber(stats["tops"]),
                           textOf(e["precision"]), textForm(e["target"]) + "@" + textForm(e["variant_id"])};
    }
    return out;
  }

  std::string targetName = "target";
  if (const std::string* name = target ? targetNames.find(*target) : nullptr) {
    targetName = *name;
  } else if (target) {
    targetName = *target;
  }
  out.telemetry =
      std::vector<std::string>{workloadLabel + "  ·  " + targetName + "  ·  " + textOf(e["error"]).value_or("failed")};
  out.telemetryColor = tokens::muted;
  out.flash = FlashBeat{"telemetry", tokens::text, tokens::muted, 0.7};
  return out;
}

// A finite score gives label, value and comparable flag; otherwise only a note says why there is
// no number.
Headline headline(const Value& record) {
  const Value& scores = record["scores"];
  const Value& v = scores["velkora"];
  if (v.isMap() && isFiniteNumber(v["tops"])) {
    std::string unitLabel;
    const Unit* unit = nullptr;
    // Declared outside the branch because unit may point into it and is read afterwards.
    UnitsByTarget units;
    if (hasDevices(record)) {
      units = unitByTarget(record);
      if (const auto t = textOf(v["target"])) unit = units.find(*t);
    }
    if (unit != nullptr) {
      unitLabel = unit->name;
    } else {
      // Without a matching unit the role names it: role "gpu" with precision "fp16" gives "GPU
      // FP16".
      unitLabel = roleLabel(textOf(v["role"])).value_or("?");
    }
    std::string label = unitLabel + " " + asciiUpper(textOf(v["precision"]).value_or(""));
    if (v["tier"] == Value("large")) label += " · large batch";
    Headline h;
    h.comparable = record["comparable"] == Value(true);
    if (v["stable"] == Value(false)) h.note = "unstable";
    h.tops = v["tops"].asDouble();
    h.label = std::move(label);
    return h;
  }
  bool anyPeak = false;
  const Value& targets = scores["targets"];
  // Targets may be a map or a list. One non-null peak is enough to tell a peak test without a
  // usable score from one that did not run.
  auto check = [&](const Value& t) { anyPeak = anyPeak || (t.isMap() && !t["peak"].isNull()); };
  if (targets.isMap()) {
    for (const auto& [id, t] : targets.asMap()) check(t);
  } else if (targets.isList()) {
    for (const Value& t : targets.asList()) check(t);
  }
  Headline h;
  h.note = anyPeak ? "no peak result with verified math" : "peak test did not run";
  return h;
}

// Zero counts as positive, so 0 with one decimal gives "+0.0"; negative numbers bring their own
// sign.
std::string signedFixed(int decimals, double x) { return (x >= 0 ? "+" : "") + fixed(x, decimals); }

// Alternative wordings of one line, the most detailed first and the plain head last, so the list
// is never empty. A new best outranks a difference, which outranks a note. A score of 12.34 with
// +5 starts with "Velkora  12.3 TOPS  ·  +5.0% vs prev" when there is no label.
std::vector<std::string> settleCandidates(bool newBest, std::optional<double> deltaPct,
                                          const std::optional<std::string>& note,
                                          const std::optional<std::string>& label, double score) {
  const std::string s = fixed(score, 1);
  std::string head = "Velkora  " + s + " TOPS";
  if (label && !label->empty()) head += "  ·  " + *label;
  std::vector<std::string> out;
  if (newBest) {
    if (deltaPct) out.push_back(head + "  ·  " + signedFixed(1, *deltaPct) + "%  ·  best");
    out.push_back(head + "  ·  new best");
    out.push_back("Velkora " + s + " TOPS · best");
  } else if (deltaPct) {
    out.push_back(head + "  ·  " + signedFixed(1, *deltaPct) + "% vs prev");
    out.push_back(head + "  ·  " + signedFixed(1, *deltaPct) + "%");
    out.push_back("Velkora " + s + " TOPS · " + signedFixed(0, *deltaPct) + "%");
  } else if (note) {
    out.push_back(head + "  ·  " + *note);
  }
  out.push_back(head);
  return out;
}

std::optional<std::string> boxNoteOf(const Value& record) {
  std::vector<std::string> parts;
  for (const CardsView& view : cardsViews(record)) {
    if (view.box) parts.push_back(boxLine(view.role, *view.box));
    for (const CardRow& row : view.rows) {
      const std::optional<double> worst = row.worstPct();
      // Written as a negation so that NaN is skipped too. Exactly 90 is not flagged, while 87.4
      // gives "at 87 %".
      if (!worst || !(*worst < kCardFlagBelowPct)) continue;
      std::string label = row.name;
      if (!row.model.empty()) label += " (" + row.model + ")";
      parts.push_back("! " + label + " at " + fixed(*worst, 0) + " %");
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "  ·  ") + p;
  return out;
}

}  // namespace velkora::app
