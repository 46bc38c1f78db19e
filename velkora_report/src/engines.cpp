// The per-engine views: the multi-card chart, the large-batch peak, the
// engines table, the best engine per workload and the precision profile.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "parts.hpp"
#include "velkora/definitions/local_only.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/run/box.hpp"

namespace velkora::report::detail {

namespace {

// In percent of the median of identical cards. The comparison is strict, so a card at exactly 90
// is not flagged.
constexpr double kFlagBelowPct = 90;

// A bar's width on the 320-unit scale and the x of its value label. The
// label's x prints as Python prints 250 + w + 8: an integer for an absent
// bar (258) or a minimum one (260), a float otherwise.
struct Bar {
  // Zero draws no bar, since barPath returns an empty path for it.
  double width = 0;
  Value labelX = Value(258);
};

// Scales a value against the chart's largest: 50 of 200 gives a width of 80 and a label at 338.0.
// An absent value, or a chart whose largest is 0, keeps the defaults, which also avoids dividing
// by zero. Anything narrower than 2 units, a measured 0 included, is drawn 2 wide so that it can
// still be seen.
Bar bar(std::optional<double> v, double max) {
  if (!v || max == 0) return {};
  const double w = *v / max * 320;
  if (w < 2) return Bar{2, Value(260)};
  return Bar{w, Value(250 + w + 8)};
}

std::string fixedOrDash(std::optional<double> v, int digits) { return v ? pyFixed(*v, digits) : std::string(kDash); }

// Prints as Python prints a float, so a whole number keeps its decimal: 17.0, not 17.
std::string real(double v) { return pyStr(Value(v)); }

// Draws one group of cards: a chart with a row per card, then the warnings, then the explanation.
// The view must have at least one row, because the heading reads the first one; cards skips the
// empty views.
std::string card(const Page& page, const CardsView& view) {
  // Asks whether a box figure is present, not whether it is large: one card with a box reading of
  // 0 is enough to give the whole chart its second row of bars.
  const bool boxRun = std::any_of(view.rows.begin(), view.rows.end(), [](const CardRow& r) { return r.boxTops; });
  // One maximum for solo and box figures together, so that the lengths of both kinds of bar can be
  // compared.
  double max = 0;
  for (const CardRow& r : view.rows) {
    if (r.soloTops) max = std::max(max, *r.soloTops);
    if (r.boxTops) max = std::max(max, *r.boxTops);
  }
  // A row with one bar takes 28 units. The second bar sits 18 lower, hence 46.
  const std::int64_t pitch = boxRun ? 46 : 28;
  // The 6 leaves 3 units above the first row and 3 below the last: three cards need 90 units, or
  // 144 with the box run.
  const std::int64_t height = static_cast<std::int64_t>(view.rows.size()) * pitch + 6;
  const std::string pool = roleLabel(Value(view.role)).value_or(asciiUpper(view.role));
  const Value role(view.role);

  std::string chart = "<svg class='bars' viewBox='0 0 720 " + std::to_string(height) + "' role='img' aria-label='" +
                      text(pool) + " peak TOPS per card'>";
  std::string flags;
  for (std::size_t j = 0; j < view.rows.size(); ++j) {
    const CardRow& row = view.rows[j];
    // The top of the row. In the first row it is 3, so the solo bar runs from 11 to 23 and its
    // centre, 17, is the centre of a 28-unit row; with a box bar from 29 to 41 the centre is 26,
    // that of a 46-unit row.
    const std::int64_t y0 = static_cast<std::int64_t>(j) * pitch + 3;
    const double barY = static_cast<double>(y0 + 8);
    // Falling short in either run is enough. A percentage that is absent does not flag the card.
    const bool flagged = (row.soloPct && *row.soloPct < kFlagBelowPct) || (row.boxPct && *row.boxPct < kFlagBelowPct);
    // A flagged bar gives up its role colour for the warning one, and both of the card's bars
    // share the class.
    const std::string barClass = flagged ? "flag" : "fill r-" + cls(page, role, Value(row.target));
    const Bar solo = bar(row.soloTops, max);

    // Built as plain text and escaped once as a whole below, so the card's name must not be
    // escaped here.
    std::string tooltip = row.name + ": " + fixedOrDash(row.soloTops, 1) + " TOPS solo";
    if (row.boxTops) tooltip += " \xC2\xB7 " + fixedOrDash(row.boxTops, 1) + " in the box run";
    if (std::optional<double> worst = row.worstPct()) tooltip += " \xC2\xB7 " + pyFixed(*worst, 0) + " % of its peers";

    chart += "<g class='bar-row'><title>" + text(tooltip) + "</title><rect x='0' y='" + std::to_string(y0) +
             "' width='720' height='" + std::to_string(pitch) + "' class='hit'/><text x='240' y='" +
             real(static_cast<double>(y0) + static_cast<double>(pitch) / 2) +
             "' class='lbl' text-anchor='end' dominant-baseline='central'>" + text(row.name) + (flagged ? " !" : "") +
             "</text><path d='" + barPath(barY, solo.width) + "' class='" + text(barClass) + "'/><text x='" +
             pyStr(solo.labelX) + "' y='" + real(barY + 6) + "' class='val' dominant-baseline='central'>" +
             fixedOrDash(row.soloTops, 1) + " <tspan class='faint'>solo</tspan></text>";
    // Depends on the chart, not the row: a card without a box figure gets a dash and no bar, which
    // keeps the rows at equal height.
    if (boxRun) {
      const double boxY = barY + 18;
      const Bar box = bar(row.boxTops, max);
      chart += "<path d='" + barPath(boxY, box.width) + "' class='" + text(barClass) + " boxrun'/><text x='" +
               pyStr(box.labelX) + "' y='" + real(boxY + 6) + "' class='val' dominant-baseline='central'>" +
               fixedOrDash(row.boxTops, 1) + " <tspan class='faint'>in the box run</tspan></text>";
    }
    chart += "</g>";
    if (flagged) flags += "<p class='warn'>" + text(flagLine(row)) + "</p>";
  }
  // The axis stands at x 250, where barPath starts its bars, and is drawn last so that it lies on
  // top of them.
  chart += "<line x1='250' x2='250' y1='0' y2='" + std::to_string(height) + "' class='base'/></svg>";

  std::string heading = std::to_string(view.rows.size()) + " " + text(pool) + "s";
  const std::string& model = view.rows.front().model;
  // The model joins the heading only when it is known and the same for all rows; mixed groups show
  // just the count and the kind.
  const bool oneModel = !model.empty() && std::all_of(view.rows.begin(), view.rows.end(),
                                                      [&](const CardRow& r) { return r.model == model; });
  if (oneModel) heading += " &middot; " + text(model);

  std::string out = "<div class='card'><div class='card-h'><h3>" + heading + "</h3>";
  if (view.box) out += "<span class='strong'>" + text(boxLine(view.role, *view.box)) + "</span>";
  out += "</div>" + chart + flags + "<p class='faint small'>Solo: the card's own peak (its best engine and format). ";
  if (boxRun)
    out +=
        "In the box run: its share while every card ran the peak test at once, timed in one shared window; the box "
        "total sums them. ";
  out += "A card under " + pyFixed(kFlagBelowPct, 0) + " % of the median of its identical cards is flagged.</p></div>";
  return out;
}

// A value that is not a boolean means stability was not determined, and shows as a dash rather
// than "NO".
std::string yesNo(const Value& stable) {
  if (stable.isBool()) return stable.asBool() ? "yes" : "NO";
  return std::string(kDash);
}

// Returns unescaped text; the callers escape it when they place it in the page.
std::string joinedMissing(const Value& missing) {
  std::string out;
  for (const Value& network : asList(missing)) {
    if (!out.empty()) out += ", ";
    out += pyStr(network);
  }
  return out;
}

// One delivered or high-accuracy cell.
std::string subCell(const Map& delivered) {
  // No map or a null figure gives a dash. A figure of another kind than a number makes need throw,
  // which stops the report. An incomplete result keeps its number but gets a star, and its tooltip
  // names the networks that are missing.
  const Value& tops = get(delivered, "tops");
  if (delivered.empty() || tops.isNull()) return "&mdash;";
  const std::string value = pyFixed(need(tops, "a delivered tops"), 2);
  if (truthy(get(delivered, "complete"))) return value;
  return "<span class='faint' title='partial: no passing variant for " +
         text(joinedMissing(get(delivered, "missing"))) + "'>" + value + "*</span>";
}

// Builds two sections that follow the engines table, each left out when it has no rows.
std::string bestEngineAndProfile(const Page& page, const Value& record) {
  // Names come from the record's target list; an id that is not in it is shown as the id itself.
  const Map names = displayNames(record);
  const Value& scores = record["scores"];
  std::string out;

  std::string rows;
  for (const auto& [workload, best] : asMap(scores["best_engine"])) {
    rows += "<tr><td>" + text(workload) + "</td><td>" + roleChip(page, best["role"], best["target"]) + "</td><td>" +
            text(displayName(names, best["target"])) + "</td><td>" + e(best["precision"]) + "</td><td class='n'>" +
            num(best["tops"], 2) + "</td></tr>";
  }
  if (!rows.empty())
    out +=
        "<section><h2>Best engine per workload</h2><p class='faint small'>Where each workload runs fastest with a "
        "correct answer \xE2\x80\x94 a view, not a score.</p><div class='scroll'><table><thead><tr><th>Workload</th>"
        "<th></th><th>Engine</th><th>Precision</th><th class='n'>TOPS</th></tr></thead><tbody>" +
        rows + "</tbody></table></div></section>";

  // The same buffer serves the second table, so the first table's rows must be cleared out.
  rows.clear();
  for (const auto& [id, entry] : asMap(scores["targets"])) {
    for (const auto& [precision, profile] : asMap(entry["profile"])) {
      const Map& workloads = asMap(profile["workloads"]);
      // Both counts are set against all the workloads of the format: with 5 workloads, 4 eligible
      // and 3 passing the strict gate, the cells read 4/5 and 3/5.
      std::size_t eligible = 0, strict = 0;
      for (const auto& [workload, row] : workloads) {
        eligible += truthy(row["eligible"]) ? 1 : 0;
        strict += row["gate_pass_strict"] == Value(true) ? 1 : 0;
      }
      const std::string n = std::to_string(workloads.size());
      // fp16 is the baseline, so its own row shows a dash instead of a ratio of 1, as does a
      // format with no speedup recorded.
      const Value& speedup = profile["speedup_vs_fp16"];
      const std::string speed =
          !truthy(speedup) || precision == "fp16" ? std::string(kDash) : num(speedup, 2) + "&times;";
      rows += "<tr><td>" + roleChip(page, entry["role"], Value(id)) + "</td><td>" +
              text(displayName(names, Value(id))) + "</td><td>" + text(precision) + "</td><td class='n'>" +
              std::to_string(eligible) + "/" + n + "</td><td class='n'>" + std::to_string(strict) + "/" + n +
              "</td><td class='n'>" + speed + "</td></tr>";
    }
  }
  if (!rows.empty())
    out +=
        "<section><h2>Precision profile</h2><p class='faint small'>Which numeric formats each engine really "
        "accelerates: workloads passing the standard and near-lossless gates, and speed relative to the same "
        "engine's fp16.</p><div class='scroll'><table><thead><tr><th></th><th>Engine</th><th>Precision</th>"
        "<th class='n'>Pass</th><th class='n'>Near-lossless</th><th class='n'>vs fp16</th></tr></thead><tbody>" +
        rows + "</tbody></table></div></section>";
  return out;
}

}  // namespace

// Gives an empty string when no view has rows, so that the page shows no bare heading.
std::string cards(const Page& page, const Value& record) {
  const std::vector<CardsView> views = cardsViews(record);
  std::string out;
  for (const CardsView& view : views)
    if (!view.rows.empty()) out += card(page, view);
  return out.empty() ? std::string() : "<section><h2>Cards</h2>" + out + "</section>";
}

// One row per role found under "large_peak", in the record's order; without any, the section is
// left out.
std::string largePeak(const Page& page, const Value& record) {
  const Map& large = asMap(record["scores"]["large_peak"]);
  if (large.empty()) return "";
  std::string rows;
  for (const auto& [role, peak] : large) {
    // The format is put in upper case before it is escaped. The other way round, the letters
    // inside an escaped character would change too.
    rows += "<tr><td>" + roleChip(page, Value(role), peak["target"]) + "</td><td class='n strong'>" +
            num(peak["tops"], 1) + "</td><td>" + text(upper(peak["precision"])) + "</td><td>" +
            text(runtimeLabel(pyStr(peak["target"]))) + "</td><td class='faint'>" + e(peak["workload"]) + "</td></tr>";
  }
  return "<section><h2>Large-batch peak</h2><div class='scroll'><table><thead><tr><th></th><th class='n'>TOPS</th>"
         "<th>Format</th><th>Runtime</th><th>Shape</th></tr></thead><tbody>" +
         rows +
         "</tbody></table></div><p class='faint small'>The peak test's chain at a batch big enough to keep a large GPU "
         "busy (discrete GPUs only). It counts in the Velkora score: the score is the best of this and the standard "
         "peak test.</p></section>";
}

// Works in two passes: it first collects a rank and a peak for each engine and sorts them, then
// prints the rows. The best-engine and precision sections are appended to its result.
std::string targetsTable(const Page& page, const Value& record) {
  // id and entry point into the record, which must stay unchanged while the rows are in use. The
  // peak is held by value because enginePeak's result is stored in a local of the loop.
  struct Row {
    const std::string* id;
    const Value* entry;
    Map peak;
    int rank;
    double tops;
  };
  std::vector<Row> order;
  for (const auto& [id, entry] : asMap(record["scores"]["targets"])) {
    Map peak = enginePeak(entry);
    const Value& tops = get(peak, "tops");
    // The qualified name is needed: the local vector called order hides the function.
    const int rank = detail::order(page, entry["role"], Value(id));
    order.push_back(Row{&id, &entry, std::move(peak), rank, tops.isNumber() ? tops.asDouble() : 0.0});
  }
  // Returns before the two appended sections as well, so a record without engine entries shows
  // none of the three.
  if (order.empty()) return "";
  // By rank first, then the fastest peak first. The sort is stable, so engines equal in both keep
  // the record's order.
  std::stable_sort(order.begin(), order.end(), [](const Row& a, const Row& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.tops > b.tops;
  });

  std::string rows;
  for (const Row& row : order) {
    const Value& entry = *row.entry;
    const Value id(*row.id);
    const Value& role = entry["role"];
    const Map& peak = row.peak;
    const Map& overall = asMap(entry["overall"]);
    // A processor target is not judged by its share of work on an accelerator, so its figure is
    // dropped and the cell shows a bare dash.
    const Value& residency = role == Value("cpu") ? Value::null() : get(overall, "residency_pct");

    std::string target =
        (entry.contains("name") ? e(entry["name"]) : std::string()) + "<div class='faint'>" + text(*row.id) + "</div>";
    // Engines whose results may not be shared carry a notice under their id.
    if (const LocalOnlyEngine* local = localOnlyOfId(id))
      target +=
          "<div class='bad'>" + text(std::string(local->displayName) + ": local only (NVIDIA licence)") + "</div>";

    const Value& tops = get(peak, "tops");
    std::string peakCell = "&mdash;", peakStable(kDash);
    // A missing or zero peak leaves both cells as dashes. Any other value must be a number, or
    // need throws. The "large batch" note tells the reader that the figure comes from the large
    // tier.
    if (truthy(tops)) {
      peakCell = pyFixed(need(tops, "a peak tops"), 1) + " <span class='faint'>" + e(get(peak, "precision")) +
                 (get(peak, "tier") == Value("large") ? " &middot; large batch" : "") + "</span>";
      peakStable = yesNo(get(peak, "stable"));
    }
    std::string accel = isNum(residency) ? pyFixed(residency.asDouble(), 0) : std::string(kDash);
    // The percent sign is added only when there is a figure to qualify, so an unknown share is not
    // shown as a dash with a sign.
    if (!residency.isNull()) accel += "%";

    // Three outcomes: no overall result at all, a complete one, or a partial one that lists the
    // missing networks. The text stays unescaped until the row is put together.
    std::string networks = "no networks";
    if (truthy(get(overall, "complete"))) networks = "complete";
    else if (!overall.empty()) networks = "partial: " + joinedMissing(get(overall, "missing"));

    // The two "Stable" columns have different sources: the first speaks of the peak, the second of
    // the overall result.
    rows += "<tr><td>" + roleChip(page, role, id) + "</td><td>" + target + "</td><td class='n strong'>" + peakCell +
            "</td><td class='n'>" + peakStable + "</td><td class='n strong'>" + subCell(overall) +
            "</td><td class='n'>" + subCell(asMap(entry["high_accuracy"])) + "</td><td class='n'>" + accel +
            "</td><td>" + yesNo(get(overall, "stable")) + "</td><td>" + text(networks) + "</td></tr>";
  }
  return "<section><h2>Engines</h2><div class='scroll'><table><thead><tr><th></th><th>Target</th>"
         "<th class='n'>Peak TOPS</th><th class='n'>Stable</th><th class='n'>Delivered TOPS</th>"
         "<th class='n'>High-acc.</th><th class='n'>On "
         "accel.</th><th>Stable</th><th>Networks</th></tr></thead><tbody>" +
         rows +
         "</tbody></table></div><p class='faint small'>Peak: the fastest peak-test configuration with correct math. "
         "Delivered: geometric mean TOPS over the real networks (* partial: a network had no passing variant). "
         "High-acc.: delivered with near-lossless answers only. Stable: every counted result's fresh-load attempts "
         "agree within 5% (robust spread).</p></section>" +
         bestEngineAndProfile(page, record);
}

}  // namespace velkora::report::detail
