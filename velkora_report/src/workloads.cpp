// The two workload sections, "Peak test" and "Real networks": per workload
// a card with the chart of the best TOPS per target, the placement strips
// and the table of all measurements.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "parts.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/scoring.hpp"

namespace velkora::report::detail {

namespace {

// Turns the entries of a run record into the cards of the two workload sections. workloads is
// called once per section: it picks the entries of that kind, groups them by workload in order of
// first appearance and hands each group to card. card reduces a group to the best entry per target
// for the chart, while its table lists the whole group, including entries that failed or were
// skipped. The smaller helpers each return the markup or text of one piece, and nothing is shared
// between them but the record and the page.
constexpr double kOffBelowPct = 50;

// One bar of the chart. cls becomes the colour class behind the "r-" prefix, sub is the faint text
// after the figure, and off marks a bar whose work ran mostly elsewhere.
struct ChartRow {
  std::string name;
  std::string cls;
  double tops;
  std::string sub;
  bool off;
};

// A figure the page needs: pyFixed of a number, "—" for null (how a record
// keeps NaN), TypeError for any other kind.
std::string figure(const Value& value, int digits, std::string_view what) {
  if (value.isNull()) return std::string(kDash);
  return pyFixed(need(value, what), digits);
}

std::string finiteOrDash(const Value& value, int digits, bool group = false) { return num(value, digits, group); }

// Lays out one 28-unit row per target, with names ending at x 240 and bars starting at x 250. Two
// rows give a height of 2 * 28 + 6 = 62. Row order is the caller's.
std::string chart(const std::vector<ChartRow>& rows) {
  if (rows.empty()) return "";
  // The largest figure sets the scale. It stays 0 when no row has a positive figure, which the
  // division below allows for.
  double max = 0;
  for (const ChartRow& r : rows)
    if (r.tops != 0 && r.tops > max) max = r.tops;
  const std::size_t height = rows.size() * 28 + 6;
  std::string out = "<svg class='bars' viewBox='0 0 720 " + std::to_string(height) +
                    "' role='img' aria-label='Delivered TOPS by target'>";
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const ChartRow& r = rows[j];
    const std::size_t y0 = j * 28 + 3;
    // Vertical centre of the row, used by both labels. The second row starts at 31 and is centred
    // on 45.
    const std::string ym = pyStr(Value(static_cast<double>(y0) + 14));
    // The longest bar is 320 units wide. Next to a row of 40 TOPS, a row of 10 gets a width of 80,
    // and its label starts at 250 + 80 + 8 = 338.
    double w = r.tops != 0 ? r.tops / (max != 0 ? max : 1.0) * 320 : 0;
    // Python prints the minimum width's label x as the integer 260.
    Value labelX;
    // Very small figures keep a visible sliver of 2 units. Written as a negated test, the
    // condition catches NaN as well.
    if (!(w >= 2)) {
      w = 2;
      labelX = Value(260);
    } else {
      labelX = Value(250 + w + 8);
    }
    const std::string tops = pyFixed(r.tops, 2);
    // The dot is a raw UTF-8 character because the tooltip passes through text() as a whole, where
    // an entity would be escaped. It carries the uncut name, while the label beside the bar is
    // shortened.
    const std::string tooltip = r.name + ": " + tops + " TOPS \xC2\xB7 " + r.sub;
    out += "<g class='bar-row'><title>" + text(tooltip) + "</title><rect x='0' y='" + std::to_string(y0) +
           "' width='720' height='28' class='hit'/><text x='240' y='" + ym +
           "' class='lbl' text-anchor='end' dominant-baseline='central'>" + text(cut(r.name, 30, 29)) +
           "</text><path d='" + barPath(static_cast<double>(y0) + 8.0, w) + "' class='fill r-" + text(r.cls) +
           (r.off ? " off" : "") + "'/><text x='" + pyStr(labelX) + "' y='" + ym +
           "' class='val' dominant-baseline='central'>" + tops + " <tspan class='faint'>" + text(r.sub) +
           "</tspan></text></g>";
  }
  return out + "<line x1='250' x2='250' y1='0' y2='" + std::to_string(height) + "' class='base'/></svg>";
}

// The wording tells the reader whether shares rest on estimated cost, measured time or a count of
// ops. An unknown source is printed as it stands, and a missing one gives an empty string.
std::string sourceLabel(const Value& source) {
  if (source == Value("coreml-compute-plan")) return "Core ML compute plan (estimated cost)";
  if (source == Value("ort-profile")) return "ONNX Runtime profiler (measured time)";
  if (source == Value("ort-assignment")) return "ONNX Runtime graph assignment (op count)";
  if (source == Value("litert-delegate-partition")) return "LiteRT delegate partition (op count)";
  return truthy(source) ? pyStr(source) : std::string();
}

// Draws the segments in record order as a flexible strip, followed by a summary line and the ops
// that fell back to the CPU. Without segments it returns nothing, summary included.
std::string placementStrip(const Value& placement) {
  const List& segments = asList(placement["segments"]);
  if (segments.empty()) return "";
  // Missing and null shares count as 0, and so do negative ones.
  auto shareOf = [](const Value& segment) {
    const Value& share = segment["share"];
    return share.isNull() ? 0.0 : std::max(need(share, "a placement share"), 0.0);
  };
  // Shares are divided by their sum, so they need not add up to 1 or 100. Shares of 3 and 1 become
  // 0.75 and 0.25.
  double total = 0;
  for (const Value& s : segments) total += shareOf(s);
  std::string out = "<div class='strip' role='img' aria-label='Execution order by device'>";
  for (const Value& s : segments) {
    // When all shares are 0 the divisor becomes 1, so the fractions are 0 rather than NaN.
    const double fraction = shareOf(s) / (total != 0 ? total : 1.0);
    const Value& dev = s["dev"];
    // A segment without a device takes the CPU colour. The floor of 0.004 affects the drawn width
    // alone: a share of 1 in 1000 is drawn at 0.0040 but its tooltip still says 0.1%.
    out += "<i class='seg r-" + text(asciiLower(truthy(dev) ? pyStr(dev) : std::string("CPU"))) +
           "' style='flex-grow:" + pyFixed(std::max(fraction, 0.004), 4) + "' title='" + e(dev) + ": " +
           text(pyStr(s["count"])) + " ops, " + pyFixed(fraction * 100, 1) + "%'></i>";
  }
  std::string fallback;
  for (const Value& f : asList(placement["fallback_top"])) {
    if (!f.isMap()) continue;
    if (!fallback.empty()) fallback += ", ";
    fallback += text(pyStr(f["op"])) + " &times;" + text(pyStr(f["count"]));
    // The cost is optional: an op without a numeric cost_pct is listed with its count alone.
    if (isNumber(f["cost_pct"])) fallback += " (" + pyFixed(f["cost_pct"].asDouble(), 1) + "%)";
  }
  // find() separates a missing count, shown as 0, from a stored one, which is printed as it
  // stands.
  const Value* sync = placement.find("sync_count");
  out += "</div><div class='faint small'>" + num(placement["accel_pct"], 0) + "% on accelerator &middot; " +
         text(sync != nullptr ? pyStr(*sync) : std::string("0")) + " device handoffs &middot; " +
         text(sourceLabel(placement["source"]));
  if (!fallback.empty()) out += "<br>Fell back to CPU: " + fallback;
  return out + "</div>";
}

// Chooses one agreement figure for the table. A non-empty eval map wins, then fidelity_task, then
// the plain cosine, and a dash is left when none is there.
std::string fidelityCell(const Value& stats) {
  const Map& eval = asMap(stats["eval"]);
  std::string shown;
  if (!eval.empty()) {
    // Covers a missing key only; a key that is present is printed with its stored value.
    auto orZero = [&](std::string_view key) { return eval.contains(key) ? pyStr(get(eval, key)) : std::string("0"); };
    // The order of these tests is the priority. An eval holding both mean_kl and mean_cosine shows
    // the KL figure with its flips.
    if (eval.contains("mean_kl")) {
      shown = "KL " + figure(get(eval, "mean_kl"), 4, "mean_kl") + " \xC2\xB7 " + orZero("flips") + "/" +
              orZero("n_decisive") + " flips";
    } else if (eval.contains("miou")) {
      shown = "mIoU " + figure(get(eval, "miou"), 3, "miou");
    } else if (eval.contains("token_cosine")) {
      shown = "tok cos " + figure(get(eval, "token_cosine"), 4, "token_cosine");
    } else if (eval.contains("mean_cosine")) {
      const Value& p10 = get(eval, "p10_cosine");
      shown = "cos " + figure(get(eval, "mean_cosine"), 4, "mean_cosine") + " (p10 " +
              (eval.contains("p10_cosine") ? num(p10, 4) : pyFixed(0, 4)) + ")";
    } else {
      shown = std::string(kDash);
    }
    std::string tooltip = "n=" + pyStr(get(eval, "n"));
    // The margin, when present, extends the tooltip with the bound that was tightest and the slack
    // left; the visible cell is unchanged.
    const Map& margin = asMap(stats["gate_margin"]);
    if (!margin.empty())
      tooltip += " \xC2\xB7 binding bound " + pyStr(get(margin, "bound")) + " slack " + pyStr(get(margin, "slack"));
    return "<span title='" + text(tooltip) + "'>" + text(shown) + "</span>";
  }
  const Value& task = stats["fidelity_task"];
  if (truthy(task)) {
    // The value is read by position, so a truthy field that is not a list of at least two items is
    // rejected before indexing.
    if (!task.isList() || task.asList().size() < 2)
      throw TypeError("a fidelity_task must be a list of a metric name and its value");
    const Value& metric = task.asList()[0];
    const Value& value = task.asList()[1];
    if (metric == Value("argmax_agree")) {
      // Agreement is stored as a fraction and shown in percent: 0.987 becomes "98.7% match". Other
      // metrics keep their scale and four decimals.
      shown = (value.isNull() ? std::string(kDash) : pyFixed(need(value, "a fidelity value") * 100, 1)) + "% match";
    } else {
      shown = figure(value, 4, "a fidelity value") + " " +
              (metric == Value("token_cosine") ? std::string("cos") : pyStr(metric));
    }
  } else if (isNumber(stats["fidelity_cos"])) {
    shown = pyFixed(stats["fidelity_cos"].asDouble(), 4) + " cos";
  } else {
    shown = std::string(kDash);
  }
  // Reached by the task, cosine and dash cases alike, so the SNR tooltip is there even when the
  // cell shows a dash.
  return "<span title='SNR " + num(stats["fidelity_db"], 1) + " dB'>" + text(shown) + "</span>";
}

// The gate has three outcomes: anything other than true or false, such as null, reads as
// unverified. The two remarks after it are independent, so a passing entry can still report that
// its timed outputs differ.
std::string verdict(const Value& stats) {
  const Value& gate = stats["gate_pass"];
  std::string out = gate == Value(true)    ? "<span class='ok'>pass</span>"
                    : gate == Value(false) ? "<span class='bad'>FAIL</span>"
                                           : "<span class='faint'>unverified</span>";
  if (stats["gate_pass_strict"] == Value(true)) out += " <span class='faint'>\xC2\xB7 near-lossless</span>";
  if (stats["timed_check"] == Value(false)) out += " <span class='bad'>\xC2\xB7 timed outputs differ</span>";
  return out;
}

// The placement's accelerator share in a cell: "—" for a CPU entry, else
// the share with 0 decimals ("—" when not finite) and "%" when present.
std::string accelCell(const Value& role, const Value& accel) {
  if (role == Value("cpu") || accel.isNull()) return std::string(kDash);
  return num(accel, 0) + "%";
}

// Builds one workload's card. The entries are pointers into the record, which must therefore stay
// alive and unchanged until the card is returned.
std::string card(const Page& page, const Map& names, const Value& workload, const std::vector<const Value*>& entries,
                 bool peak) {
  // Best entry per target, targets in the order they were first taken.
  struct Best {
    const Value* entry;
    double tops;
    std::size_t taken;
  };
  std::vector<Best> best;
  for (const Value* entry : entries) {
    const Value& stats = (*entry)["stats"];
    // Entries without a figure and those that failed the gate stay out of the chart; unverified
    // ones are kept. If a target reaches 30 in a failed precision and 12 in a passing one, its bar
    // shows 12.
    if (!truthy(stats["tops"]) || stats["gate_pass"] == Value(false)) continue;
    const double tops = need(stats["tops"], "a charted entry's tops");
    auto it = std::find_if(best.begin(), best.end(),
                           [&](const Best& b) { return (*b.entry)["target"] == (*entry)["target"]; });
    if (it == best.end()) best.push_back(Best{entry, tops, best.size()});
    else if (tops > it->tops) *it = Best{entry, tops, it->taken};
  }
  // Sorts by the page's order for role and target first and by falling TOPS within it, so a faster
  // target does not jump ahead of an earlier group.
  std::stable_sort(best.begin(), best.end(), [&](const Best& a, const Best& b) {
    const int ra = order(page, (*a.entry)["role"], (*a.entry)["target"]);
    const int rb = order(page, (*b.entry)["role"], (*b.entry)["target"]);
    if (ra != rb) return ra < rb;
    return a.tops > b.tops;
  });

  std::vector<ChartRow> rows;
  for (const Best& b : best) {
    const Value& entry = *b.entry;
    const Value& role = entry["role"];
    const Value& target = entry["target"];
    ChartRow row{displayName(names, target), cls(page, role, target), b.tops, "", false};
    row.sub = pyStr(entry["precision"]) + " \xC2\xB7 " + finiteOrDash(entry["stats"]["median_ms"], 2) + " ms";
    const Value r = residency(entry);
    // Exactly 50 is not marked, nor is an entry whose residency is unknown. At 37 the bar gets the
    // off style and its text adds "only 37% on" with the unit's name, or the role's when the
    // target has no unit.
    if (!(role == Value("cpu")) && r.isNumber() && r.asDouble() < kOffBelowPct) {
      row.off = true;
      const Unit* unit = page.unitOf(target);
      row.sub += " \xC2\xB7 only " + pyFixed(r.asDouble(), 0) + "% on " +
                 (unit != nullptr ? unit->name : roleText(role)) + ", not scored";
    }
    rows.push_back(std::move(row));
  }

  // The card heading has room for one operation count, so the first entry that holds a non-zero
  // one supplies it for the workload.
  Value gflops;
  for (const Value* entry : entries) {
    const Value& g = (*entry)["stats"]["gflops"];
    if (truthy(g)) {
      gflops = g;
      break;
    }
  }

  // Sorts indices and leaves the entries where they are. Unlike the chart, the table covers failed
  // and skipped entries, and orders them by target and precision instead of speed.
  std::vector<std::size_t> all(entries.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::stable_sort(all.begin(), all.end(), [&](std::size_t a, std::size_t b) {
    const Value& ea = *entries[a];
    const Value& eb = *entries[b];
    const int ra = order(page, ea["role"], ea["target"]), rb = order(page, eb["role"], eb["target"]);
    if (ra != rb) return ra < rb;
    const std::string ta = pyStr(ea["target"]), tb = pyStr(eb["target"]);
    // Compares in UTF-16 order, which differs from byte order for characters beyond U+FFFF.
    // Swapping in a plain string comparison could reorder such rows.
    if (ta != tb) return utf16Less(ta, tb);
    return utf16Less(pyStr(ea["precision"]), pyStr(eb["precision"]));
  });

  std::string table, placements;
  for (std::size_t i : all) {
    const Value& entry = *entries[i];
    const Value& role = entry["role"];
    const Value& target = entry["target"];
    const Map& stats = asMap(entry["stats"]);
    const std::string chip = roleChip(page, role, target);
    const std::string name = text(displayName(names, target));
    const std::string precision = e(entry["precision"]);
    // Without measurements the row gives a reason instead, spanning the seven remaining of ten
    // columns. A skip reason goes before an error and is shown faint, while errors and the default
    // text are marked bad.
    if (stats.empty()) {
      const Value& skipped = entry["skipped"];
      const Value& error = entry["error"];
      const std::string reason = truthy(skipped) ? pyStr(skipped)
                                 : truthy(error) ? pyStr(error)
                                                 : "failed to load or run";
      table += "<tr><td>" + chip + "</td><td>" + name + "</td><td>" + precision + "</td><td colspan='7' class='" +
               (truthy(skipped) ? "faint" : "bad") + "'>" + text(reason) + "</td></tr>";
      // Leaves before the crash rows and the placement strip, which are written for measured
      // entries.
      continue;
    }
    const Value& s = entry["stats"];
    const Value& placement = s["placement"];
    table += "<tr><td>" + chip + "</td><td>" + name + "</td><td>" + precision + "</td><td class='n'>" +
             finiteOrDash(s["ips"], 1, true) + "</td><td class='n'>" + finiteOrDash(s["median_ms"], 2) +
             "</td><td class='n'>" + finiteOrDash(s["p99_ms"], 2) + "</td><td class='n strong'>" +
             finiteOrDash(s["tops"], 2) + "</td><td class='n'>" + accelCell(role, placement["accel_pct"]) +
             "</td><td class='n'>" + fidelityCell(s) + "</td><td>" + verdict(s) + "</td></tr>";
    // Crashed attempts follow directly under the entry they belong to, with one empty cell and
    // nine spanned ones to fill the ten columns.
    for (const Value& crash : asList(entry["crashed_attempts"])) {
      if (!crash.isMap()) continue;
      table += "<tr><td></td><td colspan='9' class='bad small'>attempt " + e(crash["attempt"]) +
               " crashed: " + e(crash["why"]) + "</td></tr>";
    }
    // Strips are gathered in the same pass, so they follow the table's order although they appear
    // above it. CPU entries get none.
    if (!(role == Value("cpu")) && truthy(placement["segments"]))
      placements += "<div class='pl'><div class='pl-h'>" + chip + " " + name + " &middot; " + precision + "</div>" +
                    placementStrip(placement) + "</div>";
  }

  std::string out = "<section class='card'><div class='card-h'><h3>" +
                    (peak ? "Peak test &middot; " + shape(workload) : e(workload)) + "</h3><span class='faint'>" +
                    num(gflops, 2) + " GFLOP / inference</span></div>" + chart(rows);
  // The heading is tied to the strips, so a card with CPU entries alone has no "Where it ran"
  // part.
  if (!placements.empty()) out += "<h4>Where it ran</h4>" + placements;
  return out +
         "<details><summary>All measurements</summary><div class='scroll'><table><thead><tr><th></th><th>Target</th>"
         "<th>Precision</th><th class='n'>inf/s</th><th class='n'>p50 ms</th><th class='n'>p99 ms</th>"
         "<th class='n'>TOPS</th><th class='n'>On accel.</th><th class='n'>Agreement</th><th>Accuracy</th></tr>"
         "</thead><tbody>" +
         table + "</tbody></table></div></details></section>";
}

}  // namespace

// Called with peak true for the matrix test and false for the networks. The result is an empty
// string when no entry of that kind exists, so no bare heading is left on the page.
std::string workloads(const Page& page, const Value& record, bool peak) {
  // Static because selected keeps pointers to it, and they must outlive the loop that stores them.
  static const Value emptyEntry = Value(Map{});
  std::vector<const Value*> selected;
  for (const Value& entry : asList(record["entries"])) {
    const Value* e = entry.isMap() ? &entry : &emptyEntry;
    if (((*e)["kind"] == Value("peak")) == peak) selected.push_back(e);
  }
  std::vector<Value> names;
  // A linear search keeps the order of first appearance, which becomes the order of the cards; a
  // sorted set would lose it.
  for (const Value* entry : selected)
    if (std::find(names.begin(), names.end(), (*entry)["workload"]) == names.end())
      names.push_back((*entry)["workload"]);
  if (names.empty()) return "";

  // Computed once from the whole record, so a target carries the same name on every card.
  const Map displays = displayNames(record);
  std::string cards;
  for (const Value& workload : names) {
    std::vector<const Value*> entries;
    for (const Value* entry : selected)
      if ((*entry)["workload"] == workload) entries.push_back(entry);
    cards += card(page, displays, workload, entries, peak);
  }
  if (peak)
    return "<section><h2>Peak test</h2><p class='faint small'>Chains of large matrix multiplies in every number format "
           "each engine runs: the most favorable work there is, so the most TOPS an engine can produce. Each "
           "configuration's outputs are checked against a float32 reference.</p>" +
           cards + "</section>";
  return "<section><h2>Real networks</h2>" + cards + "</section>";
}

}  // namespace velkora::report::detail
