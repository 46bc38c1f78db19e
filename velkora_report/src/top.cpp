// The top of the page: warning boxes and notes, the hero with its tiles and
// change against the previous run, and the "Processors" table.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "parts.hpp"
#include "velkora/definitions/local_only.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::report::detail {

namespace {

// Builds HTML strings for the upper part of the report page from a run record, the page options
// and the run history. No state is kept between calls: warnings, hero and unitsTable read the same
// record and return finished markup. hero prints the headline score, asks delta for the change
// against an earlier comparable run, and closes with the tiles. Where page.perUnit() holds, peak
// and delivered figures come from unitViews(record); otherwise they are read from the scores by
// role, in the order of this array. Names, precisions and addresses go through text() or e()
// before they are joined to markup.
constexpr std::array<const char*, 3> kRolesNpuFirst = {"npu", "gpu", "cpu"};

// True for a stored boolean false alone; null, 0 and an empty string do not count. A flag that was
// never recorded therefore raises no warning and gets no unstable mark.
bool isFalse(const Value& v) { return v.isBool() && !v.asBool(); }

std::string withoutScheme(const std::string& url) {
  std::string out = url;
  if (auto at = out.find("https://"); at != std::string::npos) out.erase(at, 8);
  return out;
}

// The message goes through text(), so pass plain characters here, not entities or tags.
std::string note(const std::string& message) {
  return "<div class='warn' role='note'><b>Note</b> " + text(message) + "</div>";
}

std::string localOnlyBox(const LocalOnlyEngine& engine, const Page& page) {
  const std::optional<UploadState>& upload = page.options->upload;
  // Empty both when there was no upload and when an upload has no address yet; the two cases share
  // the first sentence below.
  const std::optional<std::string> url = upload ? upload->url : std::nullopt;
  const std::string link = "<a href='" + text(page.options->sharedName.value_or("")) + "'>" +
                           (url ? "local copy" : "the shared report") + "</a>";
  const std::string name = text(engine.displayName);
  std::string sentence;
  if (!url) {
    sentence = "What is uploaded, without " + name + ": " + link;
    // The queued clause goes in before the closing full stop, and any other status leaves the
    // sentence as it is.
    if (upload && upload->status == "queued")
      sentence += " (queued: the link to the uploaded result appears once it is sent)";
    sentence += ".";
  } else {
    // With an address known, the uploaded result becomes the main link and the shared file moves
    // into the brackets, where it is called the local copy.
    sentence = "The uploaded result, without " + name + ": <a href='" + text(*url) + "'>" + text(withoutScheme(*url)) +
               "</a> (" + link + ").";
  }
  return "<div class='warn' role='note'><b>" + text(std::string(engine.displayName) + ": local only (NVIDIA licence)") +
         ".</b> Its results are not published. Licence: <a href='" + text(engine.licenceAddress) + "'>" +
         text(engine.licenceTitle) + "</a>. " + sentence + "</div>";
}

// Python's == for the values history rows and records hold: numbers by value.
bool sameValue(const Value& a, const Value& b) {
  // Comparing as doubles makes an integer 3 equal to 3.0, so ids and score versions match however
  // the number was stored. Pairs that are not both numbers use the == of Value.
  if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
  return a == b;
}

// Both arguments are placed in the markup unchanged, so callers can use entities such as the
// middle dot but must escape record text themselves.
std::string tile(const std::string& value, const std::string& label) {
  return "<div class='tile'><div class='tile-v'>" + value + "</div><div class='tile-l'>" + label + "</div></div>";
}

std::string unstable(const Map& m) { return isFalse(get(m, "stable")) ? " &middot; unstable" : ""; }

// Joins the tiles in a fixed sequence: peak figures first, then delivered figures, then the best
// token rate per language model. Peaks are printed with one decimal and delivered figures with
// two.
std::string tiles(const Page& page, const Value& record) {
  const Value& scores = record["scores"];
  std::string out;
  if (page.perUnit()) {
    const std::vector<UnitView> views = unitViews(record);
    for (const UnitView& view : views) {
      const Map& peak = view.bestPeak;
      // A unit without a peak is skipped here but can still get a delivered tile in the second
      // loop.
      if (peak.empty()) continue;
      std::string label =
          text(view.unit.name) + " peak TOPS &middot; " + text(upper(get(peak, "precision"))) + " &middot; ";
      if (get(peak, "tier") == Value("large")) label += "large batch &middot; ";
      if (!view.unit.model.empty()) label += text(view.unit.model) + " ";
      // need() raises an error for a figure that is not a number, so a malformed peak stops the
      // page instead of printing a wrong value.
      label += "(" + text(runtimeLabel(pyStr(get(peak, "target")))) + ")" + unstable(peak);
      out += tile(pyFixed(need(get(peak, "tops"), "a peak tops"), 1), label);
    }
    for (const UnitView& view : views) {
      const Map& delivered = view.bestDelivered;
      if (delivered.empty()) continue;
      out += tile(pyFixed(need(get(delivered, "tops"), "a delivered tops"), 2),
                  text(view.unit.name) + " delivered TOPS, real networks" + unstable(delivered));
    }
  } else {
    for (const char* role : kRolesNpuFirst) {
      // A role without a peak gives an empty map and no tile, so the array fixes the order of the
      // tiles and not their number.
      const Map& peak = asMap(get(scores, "peak")[role]);
      if (peak.empty()) continue;
      const Value* name = peak.find("name");
      out += tile(pyFixed(need(get(peak, "tops"), "a peak tops"), 1),
                  roleText(Value(role)) + " peak TOPS &middot; " + text(upper(get(peak, "precision"))) + " &middot; " +
                      (name != nullptr ? e(*name) : std::string()) + unstable(peak));
    }
    for (const char* role : kRolesNpuFirst) {
      const Map& delivered = asMap(get(scores, "delivered")[role]);
      if (delivered.empty()) continue;
      out += tile(pyFixed(need(get(delivered, "tops"), "a delivered tops"), 2),
                  roleText(Value(role)) + " delivered TOPS, real networks" + unstable(delivered));
    }
  }

  // Picks one role per workload, the one with the highest rate. With 18 tokens/s on the first
  // role, 41 on the second and no rate on the third, the tile shows 41 and the second role's
  // label.
  for (const auto& [workload, roles] : asMap(get(scores, "llm"))) {
    const Map* best = nullptr;
    std::string bestRole;
    double bestRate = 0;
    for (const auto& [role, entry] : asMap(roles)) {
      const Map& m = asMap(entry);
      // A rate that is missing, or not a number, counts as 0.
      const double rate = isNumber(get(m, "tokens_per_s")) ? get(m, "tokens_per_s").asDouble() : 0.0;
      // The null test takes the first role even at rate 0, so best is set whenever the workload
      // has a role. The strict comparison keeps the earlier role on a tie.
      if (best == nullptr || rate > bestRate) {
        best = &m;
        bestRole = role;
        bestRate = rate;
      }
    }
    // Drops workloads where even the best role has no usable rate. Both tests are needed: a
    // non-empty string is truthy, yet it was counted as 0 above.
    if (best == nullptr || !truthy(get(*best, "tokens_per_s")) || !isNumber(get(*best, "tokens_per_s"))) continue;
    const std::string label = roleText(Value(bestRole));
    std::string l = "tokens/s &middot; " + text(workload) + " (" + label;
    // Without a residency figure the row is shown without its clause.
    const Value& residency = get(*best, "residency_pct");
    // The clause needs a missing or false on_accel and a known residency. A residency of 37 adds
    // "only 37% on" and the role label.
    if (!truthy(get(*best, "on_accel")) && !residency.isNull())
      l += ", only " + pyFixed(need(residency, "a token rate's residency_pct"), 0) + "% on " + label;
    out += tile(pyFixed(bestRate, 0, true), l + ")");
  }
  return out;
}

}  // namespace

// Collects the boxes in reading order: the public link, local-only engines, conditions of the run,
// then notes on the scores. The checks are independent except for diagnostics and quick, so one
// record can raise several.
std::string warnings(const Page& page, const Value& record) {
  std::string out;
  const std::optional<UploadState>& upload = page.options->upload;
  if (upload && upload->url)
    out += "<div class='warn' role='note'><b>Your public result:</b> <a href='" + text(*upload->url) + "'>" +
           text(withoutScheme(*upload->url)) + "</a></div>";

  // Holds one engine per id, in the order the targets name them, so two targets of the same engine
  // give a single box.
  std::vector<const LocalOnlyEngine*> marked;
  for (const Value& t : asList(record["targets"])) {
    if (!t.isMap()) continue;
    // Null means the target belongs to no local-only engine, and the target adds nothing.
    const LocalOnlyEngine* engine = localOnlyOfId(t["id"]);
    if (engine == nullptr) continue;
    bool seen = false;
    for (const LocalOnlyEngine* m : marked) seen = seen || m->id == engine->id;
    if (!seen) marked.push_back(engine);
  }
  for (const LocalOnlyEngine* engine : marked) out += localOnlyBox(*engine, page);

  const Value& system = record["system"];
  const Value& config = record["config"];
  const Map& scores = asMap(record["scores"]);
  const Map& headline = asMap(get(scores, "velkora"));
  if (isFalse(system["on_ac_power"]))
    out += note("Measured on battery power. NPUs and CPUs clock down off the charger, so these scores will read low.");
  if (truthy(system["low_power_mode"]))
    out += note("Low Power Mode was on. Scores are not comparable with normal runs.");
  // Diagnostics is tested first, so a diagnostics run that also has quick set shows just the
  // diagnostics note.
  if (config["mode"] == Value("diagnostics")) {
    out += note(
        "Diagnostics run: one attempt per engine and network with the probes on. It explains a benchmark; it is not "
        "one, and it is not comparable.");
  } else if (truthy(config["quick"])) {
    out += note("Quick run (short timing windows, no probes). Useful as a check, but not comparable with full runs.");
  }
  // Needs an explicit false. A record without this flag gets no note, although delta, which asks
  // for a truthy flag, gives it no comparison either.
  if (isFalse(record["comparable"])) {
    std::string reasons;
    for (const Value& reason : asList(record["not_comparable_because"])) {
      // The separator goes in front of every reason but the first, so two reasons read "a; b" with
      // nothing trailing.
      if (!reasons.empty()) reasons += "; ";
      reasons += pyStr(reason);
    }
    out += note("Not comparable with other runs: " + reasons +
                ". Shown, but never used for deltas, personal bests or the results database.");
  }
  // The second test keeps the note away from records that hold no scores at all, where the lack of
  // a headline says nothing about verified math.
  if (!truthy(get(scores, "velkora")) && !scores.empty())
    out += note("No engine produced a peak-test result with verified math, so this run has no Velkora score.");
  // One delivered score with verified set to false is enough for the note, and several still
  // produce a single note.
  bool unverified = false;
  for (const auto& [role, delivered] : asMap(get(scores, "delivered")))
    unverified = unverified || isFalse(get(delivered, "verified"));
  if (unverified)
    out += note(
        "Some real-network results have no accuracy reference, so they could not be checked against the "
        "full-precision output.");
  for (const char* role : kRolesNpuFirst) {
    const std::string label = roleText(Value(role));
    if (isFalse(get(scores, "delivered")[role]["stable"]))
      out += note(label +
                  " delivered TOPS are unstable: the repeated attempts of a counted network vary by more than 5% "
                  "(robust spread). Shown, but not ranked.");
    const Map& peak = asMap(get(scores, "peak")[role]);
    // The role that carries the headline is left out of this note. The delivered check above has
    // no such exception.
    if (!peak.empty() && isFalse(get(peak, "stable")) && !(get(headline, "role") == Value(role)))
      out += note("The " + label + " peak is unstable between attempts. Shown, but not ranked.");
  }
  return out;
}

// Percentage change of the headline against the last matching history row, or nothing when there
// is no fair comparison. A headline of 46.2 after a score of 42.0 gives (46.2 - 42.0) / 42.0 *
// 100, about +10.
std::optional<double> delta(const Value& record, const List& history) {
  const Map& headline = asMap(record["scores"]["velkora"]);
  // This run has to be marked comparable itself; an eligible history row is not enough.
  if (history.empty() || !truthy(record["comparable"]) || headline.empty()) return std::nullopt;
  const Value* last = nullptr;
  // Later matches replace earlier ones, so the list must run from oldest to newest for the result
  // to mean "previous run".
  for (const Value& row : history) {
    const Value& score = row["score"];
    // Skips the row of this same run, which would otherwise be compared with itself, and rows that
    // are not comparable or use another score version. The check for a score above 0 also protects
    // the division below.
    if (sameValue(row["id"], record["id"]) || !truthy(row["comparable"]) ||
        !sameValue(row["score_version"], record["score_version"]) || !score.isNumber() || !(score.asDouble() > 0))
      continue;
    last = &score;
  }
  if (last == nullptr) return std::nullopt;
  const double s = last->asDouble();
  return (need(get(headline, "tops"), "the headline tops") - s) / s * 100;
}

// Draws either the headline with its detail lines or a dash with a short explanation. The tiles
// are added in both cases, so a run without a headline can still show delivered figures and token
// rates.
std::string hero(const Page& page, const Value& record, const List& history) {
  const Value& scores = record["scores"];
  const Map& headline = asMap(get(scores, "velkora"));
  std::string main;
  if (!headline.empty()) {
    const double tops = need(get(headline, "tops"), "the headline tops");
    std::vector<std::string> lines;
    lines.push_back("Peak on the built-in matrix test (" + shape(get(headline, "workload")) +
                    "), outputs checked against a float32 reference");
    std::vector<std::string> delivered;
    if (page.perUnit()) {
      for (const UnitView& view : unitViews(record)) {
        const Value& t = get(view.bestDelivered, "tops");
        // A missing or zero figure is left out of the line, and if none remain the line itself is
        // not added.
        if (truthy(t)) delivered.push_back(text(view.unit.name) + " " + pyFixed(need(t, "a delivered tops"), 2));
      }
    } else {
      for (const char* role : kRolesNpuFirst) {
        const Value& t = get(scores, "delivered")[role]["tops"];
        if (truthy(t)) delivered.push_back(roleText(Value(role)) + " " + pyFixed(need(t, "a delivered tops"), 2));
      }
    }
    if (!delivered.empty()) {
      std::string line = "Real networks (delivered TOPS, geometric mean): ";
      for (std::size_t i = 0; i < delivered.size(); ++i) line += (i ? " &middot; " : "") + delivered[i];
      lines.push_back(line);
    }
    // The sign is written separately and the number printed without it, so -3.4 shows a
    // typographic minus and 3.4. No change at all counts as positive and prints as +0.0.
    if (std::optional<double> d = delta(record, history))
      lines.push_back(std::string(*d >= 0 ? "+" : "&minus;") + pyFixed(std::fabs(*d), 1) + "% vs previous run");

    // Empty on pages that are not per unit, and possible on per-unit pages too; both then fall
    // back to the role and engine name below.
    std::optional<std::string> source = page.perUnit() ? headlineSource(record) : std::nullopt;
    std::string sourceText;
    if (source) {
      sourceText = text(*source);
    } else {
      const Value* name = headline.find("name");
      // The target id stands in for the name when the headline has no name field.
      sourceText =
          text(roleText(get(headline, "role"))) + " &middot; " + e(name != nullptr ? *name : get(headline, "target"));
    }
    main = "<div class='hero-num'>" + pyFixed(tops, 1) +
           "<span class='hero-unit'> TOPS</span></div><div class='hero-label'>Velkora score &middot; " + sourceText +
           " &middot; " + text(upper(get(headline, "precision"))) +
           (get(headline, "tier") == Value("large") ? " &middot; large batch" : "") + "</div><div class='hero-sub'>";
    for (std::size_t i = 0; i < lines.size(); ++i) main += (i ? "<br>" : "") + lines[i];
    main += "</div>";
  } else {
    main =
        "<div class='hero-num muted'>&mdash;</div><div class='hero-label'>Velkora score</div>"
        "<div class='hero-sub'>No peak-test result with verified math in this run.</div>";
  }
  return "<section class='hero'><div class='hero-main'>" + main + "</div><div class='tiles'>" + tiles(page, record) +
         "</div></section>";
}

// One row per unit view, with its best peak, its best delivered figure and the runtimes that reach
// it. Returns an empty string for pages not organised per unit, so the section heading disappears
// with the rows.
std::string unitsTable(const Page& page, const Value& record) {
  if (!page.perUnit()) return "";
  const std::vector<UnitView> views = unitViews(record);
  if (views.empty()) return "";
  std::string rows;
  for (const UnitView& view : views) {
    const Map& peak = view.bestPeak;
    const Map& delivered = view.bestDelivered;
    // Empty when the unit has no peak, which also steers the two runtime comparisons below.
    const std::optional<std::string> best =
        peak.empty() ? std::nullopt : std::optional<std::string>(runtimeLabel(pyStr(get(peak, "target"))));

    std::string peakCell = "&mdash;";
    if (!peak.empty())
      peakCell = pyFixed(need(get(peak, "tops"), "a peak tops"), 1) + " <span class='faint'>" +
                 e(get(peak, "precision")) + (get(peak, "tier") == Value("large") ? " &middot; large batch" : "") +
                 "</span>";
    std::string deliveredCell = "&mdash;";
    if (!delivered.empty()) {
      deliveredCell = pyFixed(need(get(delivered, "tops"), "a delivered tops"), 2);
      const std::string runtime = runtimeLabel(pyStr(get(delivered, "target")));
      // The runtime is named when it differs from the one behind the peak. An empty best never
      // equals a string, so a unit without a peak always names it.
      if (runtime != best) deliveredCell += " <span class='faint'>" + text(runtime) + "</span>";
    }
    std::string others;
    for (const EnginePath& path : view.enginePaths) {
      // Paths that share the best runtime's label are dropped, so a second path under that label
      // is not listed. With no best runtime, none are dropped.
      if (path.runtime == best) continue;
      if (!others.empty()) others += " &middot; ";
      others += text(path.runtime) + " " + (path.peakTops ? pyFixed(*path.peakTops, 1) : std::string(kDash));
    }
    if (!others.empty()) others = "<div class='faint'>" + others + "</div>";

    // front() requires at least one engine path in the view. Its target alone identifies the chip,
    // as the role is passed as null.
    rows += "<tr><td>" + roleChip(page, Value(), Value(view.enginePaths.front().target)) + "</td><td>" +
            text(view.unit.model) + "</td><td class='n strong'>" + peakCell + "</td><td class='n strong'>" +
            deliveredCell + "</td><td>" + (best ? text(*best) : std::string(kDash)) + others + "</td></tr>";
  }
  return "<section><h2>Processors</h2><div class='scroll'><table><thead><tr><th></th><th>Device</th>"
         "<th class='n'>Peak TOPS</th><th class='n'>Delivered TOPS</th><th>Best runtime (others: peak TOPS)</th>"
         "</tr></thead><tbody>" +
         rows +
         "</tbody></table></div><p class='faint small'>Each processor's best engine; several runtimes can reach the "
         "same chip. Every engine is listed under Engines.</p></section>";
}

}  // namespace velkora::report::detail
