// The lower part of the page: the NPU diagnostics, where the run's time
// went, the system facts and the methodology.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "parts.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/run_timing.hpp"

namespace velkora::report::detail {

namespace {

// One column of the diagnostics table and its line in the legend list. The label goes into the
// markup as it stands, and so does the legend in the list, while the header's title attribute
// escapes the legend. Keep legends to plain text: an entity such as &times; would show literally
// in the tooltip.
struct Diagnostic {
  const char* key;
  const char* label;
  // A plain function pointer, so a lambda given here cannot capture anything. The caller checks
  // isNumber first, which lets NaN and infinities through to the formatter.
  std::string (*format)(double);
  const char* legend;
  bool probe;  // measured by the probes of a diagnostics run
};

// The result already holds an HTML entity, so it must not pass through text() or e() again. With 2
// digits, 1.5 becomes "1.50&times;".
std::string times(double v, int digits) { return pyFixed(v, digits) + "&times;"; }

// Array order is the order of both the columns and the legend. The size must match the rows: a
// missing row would leave a zeroed entry whose null key is then used for a lookup. Mind the units:
// sustain_pct is already in percent, so 97 prints as "97%", whereas contention_x is a fraction
// that pyPercent scales, so 0.8 prints as "80%".
const std::array<Diagnostic, 16> kDiagnostics = {{
    {"repeat_cv", "Repeat CV", [](double v) { return pyPercent(v, 1); },
     "robust spread of the fresh-load attempts (stable: \xE2\x89\xA4 5%)", false},
    {"repeat_spread", "Repeat spread", [](double v) { return pyPercent(v, 0); },
     "fastest vs slowest fresh-load attempt", false},
    {"burst_ms", "Burst", [](double v) { return pyFixed(v, 2) + " ms"; }, "median latency over the first 400 ms",
     false},
    {"drift", "Drift", [](double v) { return times(v, 2); }, "slowest 250 ms window vs the attempt median", false},
    {"sustain_pct", "Sustained", [](double v) { return pyFixed(v, 0) + "%"; }, "last-third pace vs first third", false},
    {"parallel_x", "2-stream", [](double v) { return times(v, 2); }, "throughput with 2 concurrent requests", true},
    {"parallel4_x", "4-stream", [](double v) { return times(v, 2); }, "throughput with 4 concurrent requests", true},
    {"dispatch_ms", "Dispatch", [](double v) { return pyFixed(v, 2) + " ms"; },
     "per-call overhead reclaimed by batching", true},
    {"wake_x", "Wake tax", [](double v) { return times(v, 1); }, "first inference after 0.75 s idle vs steady", true},
    {"gate_s", "Gates after", [](double v) { return pyG(v) + " s"; }, "shortest idle gap that triggers the wake tax",
     true},
    {"contention_x", "Under GPU load", [](double v) { return pyPercent(v, 0); },
     "NPU throughput kept while the GPU is busy", true},
    {"hetero_x", "NPU+GPU", [](double v) { return times(v, 2); }, "system throughput co-scheduling both engines", true},
    {"auto_x", "Auto sched.", [](double v) { return times(v, 2); }, "runtime's own placement vs forced NPU", true},
    {"cache_x", "Cache", [](double v) { return times(v, 0); }, "first load vs cached reload", true},
    {"w8_x", "W8", [](double v) { return times(v, 2); }, "int8 weights vs fp16 (same graph)", false},
    {"w4_x", "W4", [](double v) { return times(v, 2); }, "4-bit palettized weights vs fp16", true},
}};

// Gives the hint about the separate diagnostics run, or empty text. The config must say probes
// "none" outright; a record without that key gets no hint. A visible probe column also suppresses
// it: with Burst and Drift alone the hint appears, with Wake tax among them it does not.
std::string probesElsewhere(const Value& record, const std::vector<const Diagnostic*>& shown) {
  const Value& config = record["config"];
  const bool anyProbe = std::any_of(shown.begin(), shown.end(), [](const Diagnostic* d) { return d->probe; });
  if (config["probes"] == Value("none") && !(config["mode"] == Value("diagnostics")) && !anyProbe)
    return "<p class='faint small'>Probes are not part of the scored run. The diagnostics (concurrency, batching, wake "
           "from idle) are a run of their own: <b>Run Diagnostics</b> in the app, or <code>velkora diagnose</code>."
           "</p>";
  return "";
}

}  // namespace

// Works in two passes: it first settles which entries become rows and which diagnostics become
// columns, then writes the cells. An empty result also drops the probes hint, since that sits
// inside the section.
std::string diagnostics(const Value& record) {
  // Pointers into the caller's record, not copies, so nothing here may outlive or change it.
  std::vector<const Value*> rows;
  for (const Value& entry : asList(record["entries"])) {
    // Peak entries are left out, as are entries whose stats are missing or empty.
    if (entry["role"] == Value("npu") && truthy(entry["stats"]) && !(entry["kind"] == Value("peak")))
      rows.push_back(&entry);
  }
  std::vector<const Diagnostic*> columns;
  for (const Diagnostic& d : kDiagnostics) {
    // One number in any row is enough to keep a column. If one workload has a drift and another
    // has none, Drift is shown and the second row gets a dash.
    if (std::any_of(rows.begin(), rows.end(), [&](const Value* r) { return isNumber((*r)["stats"][d.key]); }))
      columns.push_back(&d);
  }
  // With no rows, no column can qualify either, because any_of over an empty range is false.
  if (rows.empty() || columns.empty()) return "";

  std::string head, body, legend;
  for (const Diagnostic* d : columns) {
    // The attribute is delimited by single quotes, and a legend such as "runtime's own placement"
    // would end it early without text().
    head += "<th class='n' title='" + text(d->legend) + "'>" + d->label + "</th>";
    legend += std::string("<li><b>") + d->label + "</b>: " + d->legend + "</li>";
  }
  for (const Value* r : rows) {
    const Value& entry = *r;
    body += "<tr><td>" + e(entry["workload"]) + "<div class='faint'>" + e(entry["target"]) + " &middot; " +
            e(entry["precision"]) + "</div></td>";
    // Walks the same column list as the header loop, which keeps the cells under their headings.
    for (const Diagnostic* d : columns) {
      const Value& v = entry["stats"][d->key];
      body += "<td class='n'>" + (isNumber(v) ? d->format(v.asDouble()) : std::string(kDash)) + "</td>";
    }
    body += "</tr>";
  }
  return "<section><h2>NPU under real conditions</h2><p class='faint'>Diagnostics on top of the scored loop. They "
         "don't affect the score; they explain it.</p><div class='scroll'><table><thead><tr><th>Workload</th>" +
         head + "</tr></thead><tbody>" + body + "</tbody></table></div><ul class='legend small faint'>" + legend +
         "</ul>" + probesElsewhere(record, columns) + "</section>";
}

// Empty text when the record yields no timing view. Otherwise the raw counts are checked before
// any markup is built, and a bad one throws out of the whole render.
std::string runTime(const Value& record) {
  const std::optional<RunTimeView> view = runTimeView(record);
  if (!view) return "";
  // The view reads any count leniently; the page shows none it cannot trust.
  for (const auto& [engine, row] : asMap(record["timing"]["by_engine"])) {
    const Value& attempts = row["attempts"];
    // Called for its exception alone; the returned number is dropped. A null count is accepted,
    // but a text such as "3" raises a TypeError.
    if (!attempts.isNull()) need(attempts, "a timing attempts count");
  }
  std::string engines, phases;
  for (const EngineTime& row : view->engineRows)
    engines += "<tr><td>" + text(row.engine) + "</td><td class='n'>" + std::to_string(row.attempts) +
               "</td><td class='n'>" + pyFixed(row.seconds, 1) + "</td><td class='n'>" + pyFixed(row.loadSeconds, 1) +
               "</td></tr>";
  for (const auto& [label, seconds] : view->phaseRows) {
    // Share of the wall time in whole percent: 30 s of 120 s gives "25%". A wall time of zero
    // would make the division meaningless, so a dash entity stands in. Rounding means the column
    // need not add up to 100.
    const std::string share = view->wallSecs > 0 ? pyFixed(seconds / view->wallSecs * 100, 0) + "%" : "&mdash;";
    phases += "<tr><td>" + text(label) + "</td><td class='n'>" + pyFixed(seconds, 1) + "</td><td class='n'>" + share +
              "</td></tr>";
  }
  return "<section class='two'><div><h2>Run time</h2><p class='faint small'>" + pyFixed(view->wallSecs, 1) +
         " s in all, " + pyFixed(view->verifySecs, 1) +
         " s of it checking the workload pack. Attempts and seconds per engine; load is each fresh load before its "
         "timed loop.</p><div class='scroll'><table><thead><tr><th>Engine</th><th class='n'>Attempts</th>"
         "<th class='n'>Seconds</th><th class='n'>Load s</th></tr></thead><tbody>" +
         engines +
         "</tbody></table></div></div><div><h2>Where the time went</h2><div class='scroll'><table><thead><tr>"
         "<th>Phase</th><th class='n'>Seconds</th><th class='n'>Share</th></tr></thead><tbody>" +
         phases + "</tbody></table></div><p class='faint small'>Timing is not part of the score.</p></div></section>";
}

std::string system(const Value& record) {
  // Array order is row order. Rows are dropped for null values, not for falsy ones, so on_ac_power
  // set to false still gets its row.
  static constexpr std::array<std::pair<const char*, const char*>, 12> kSystemRows = {{
      {"cpu", "Chip"},
      {"device_model", "Model"},
      {"os", "OS"},
      {"os_version", "OS version"},
      {"os_build", "Build"},
      {"arch", "Arch"},
      {"ram_gb", "Memory (GB)"},
      {"on_ac_power", "On AC power"},
      {"power_mode", "Power mode"},
      {"soc", "SoC"},
      {"form_factor", "Form factor"},
      {"thermal_state", "Thermal state"},
  }};
  // Order is priority: the first key with a non-empty value supplies the version, so a runtime
  // listing both onnxruntime and coreml shows the onnxruntime one.
  static constexpr std::array<const char*, 6> kVersionKeys = {"onnxruntime", "coremltools", "mlx",
                                                              "litert",      "coreml",      "cublaslt"};
  const Value& system = record["system"];
  std::string rows;
  // Escapes both cells, so callers hand over raw values; an entity passed in here would show as
  // literal text.
  auto row = [&](const Value& label, const Value& value) {
    rows += "<tr><th>" + e(label) + "</th><td>" + e(value) + "</td></tr>";
  };
  for (const auto& [key, label] : kSystemRows)
    if (!system[key].isNull()) row(Value(label), system[key]);
  for (const Value& npu : asList(system["npu"])) {
    // A missing or empty driver version leaves out the word "driver" as well.
    const Value& driver = npu["driver_version"];
    row(Value("NPU"), Value(pyStr(npu["name"]) + " " + (truthy(driver) ? "driver " + pyStr(driver) : std::string())));
  }
  for (const auto& [engine, versions] : asMap(record["runtimes"])) {
    // Stays empty when none of the keys has a value; the runtime still gets its row, with a blank
    // version cell.
    Value version("");
    for (const char* key : kVersionKeys) {
      if (truthy(versions[key])) {
        version = versions[key];
        break;
      }
    }
    row(Value("Runtime: " + engine), version);
    // Devices carry a blank label and so read as a continuation of the runtime row above. They
    // must be added straight after it.
    for (const Value& device : asList(versions["ep_devices"])) row(Value(""), device);
  }

  // Finished markup: the record values are escaped here, and the string is later inserted without
  // another escape.
  std::string ids = "Suite " + e(record["suite"]["id"]) + " " + e(record["suite"]["version"]) + " &middot; Velkora " +
                    e(record["app_version"]) + " &middot; record " + e(record["id"]);
  if (truthy(record["machine_id"])) ids += " &middot; machine " + text(shortMachineId(record["machine_id"]));
  // The score version and the repeat count come from the record, but the rules in this text, such
  // as the 90% and one-half thresholds, are literals. A change to the scoring rules has to be
  // repeated here by hand.
  return "<section class='two'><div><h2>System</h2><table class='kv'>" + rows +
         "</table></div><div><h2>Methodology</h2><p class='small'>Score v" + e(record["score_version"]) +
         ": the Velkora score is the most TOPS any engine produced on the peak test (chains of large matrix "
         "multiplies, every number format the engine runs, outputs checked against a float32 reference; on an "
         "accelerator at least 90% of the work verified there). TOPS = FLOPs per inference at 2 operations per "
         "multiply-accumulate times measured inferences per second. Delivered TOPS: the geometric mean over the real "
         "networks, each using the engine's fastest variant whose outputs over the workload's eval set pass its "
         "accuracy gate (gates derived by rule from CPU references, before any accelerator is measured), counted on "
         "an accelerator only when at least half its work ran there. Every result is the median of " +
         e(record["config"]["repeats"]) +
         " fresh-load attempts spread across the run, timed the way apps run inference (outputs left in the runtime's "
         "buffers); timed loops cycle distinct inputs and their outputs are checked. Full method: " +
         text(siteHost()) + "/methodology.</p><p class='faint small'>" + ids + "</p></div></section>";
}

}  // namespace velkora::report::detail
