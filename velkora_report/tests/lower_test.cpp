// The lower part of the page: NPU diagnostics, run time, system and
// methodology.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora::report {
namespace {

using testing::count;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::record;

// The entries text goes inside the array brackets, so several objects are joined by commas and an
// empty string gives an empty list. The default config stands for a scored run with its probes
// switched off, which is the case that can bring the "Run Diagnostics" note.
std::string diagnosticsOf(const std::string& entries, const std::string& config = R"({"probes": "none"})") {
  return detail::diagnostics(parseJson(R"({"config": )" + config + R"(, "entries": [)" + entries + "]}"));
}

// Four entries give two rows. The peak entry is dropped for its kind and the GPU entry for its
// role, and their burst_ms and drift must not open a column either. The text value of w8_x is no
// number, so it opens none.
TEST(Diagnostics, ScoredRunPointsToTheDiagnosticsRun) {
  const std::string section = diagnosticsOf(R"(
    {"role": "npu", "kind": "network", "workload": "resnet50", "target": "coreml:npu", "precision": "fp16",
     "stats": {"repeat_cv": 0.0123, "repeat_spread": 0.04, "w8_x": "x"}},
    {"role": "npu", "kind": "network", "workload": "vit", "target": "coreml:npu", "precision": "w8",
     "stats": {"repeat_cv": 0.5}},
    {"role": "npu", "kind": "peak", "workload": "peak", "stats": {"burst_ms": 1.0}},
    {"role": "gpu", "kind": "network", "workload": "w", "stats": {"drift": 1.0}})");
  EXPECT_TRUE(section.starts_with("<section><h2>NPU under real conditions</h2>"));
  // The header is matched through its closing row tag, so a column for w8_x, burst_ms or drift
  // would break the match even if both repeat columns were right.
  EXPECT_THAT(section, HasSubstr("<tr><th>Workload</th><th class='n' title='robust spread of the fresh-load attempts "
                                 "(stable: \xE2\x89\xA4 5%)'>Repeat CV</th><th class='n' title='fastest vs slowest "
                                 "fresh-load attempt'>Repeat spread</th></tr>"));
  // The two repeat figures have different precision: 0.0123 becomes 1.2% with one decimal, and
  // 0.04 becomes 4% with none.
  EXPECT_THAT(section, HasSubstr("<tr><td>resnet50<div class='faint'>coreml:npu &middot; fp16</div></td><td "
                                 "class='n'>1.2%</td><td class='n'>4%</td></tr>"));
  EXPECT_THAT(section, HasSubstr("<td class='n'>50.0%</td><td class='n'>\xE2\x80\x94</td></tr>"));  // missing one
  EXPECT_EQ(count(section, "<li><b>"), 2u);
  EXPECT_THAT(section, HasSubstr("<b>Run Diagnostics</b> in the app"));
}

// Each case renders a record with a single statistic, so the cell found can come from that key
// alone. The diagnostics mode in the config must also keep the note away.
TEST(Diagnostics, FormatsOfEveryColumn) {
  struct Case {
    const char* key;
    Value value;
    const char* cell;
  };
  // Exact halves round to the even digit: 0.125 is 12.5% and shows as 12%, 2.25 shows as 2.2,
  // 1.875 as 1.88. The double nearest to 1.005 lies just below it, hence 1.00. gate_s keeps its
  // significant digits and turns to an exponent for 2.5e-05. The suffix of a key does not settle
  // its unit: contention_x is a share, so 0.87 shows as 87%.
  const Case cases[] = {
      {"repeat_cv", 0.0123, "1.2%"},        {"repeat_spread", 0.125, "12%"},  {"burst_ms", 1.005, "1.00 ms"},
      {"drift", 1.5, "1.50&times;"},        {"sustain_pct", 96.4, "96%"},     {"parallel_x", 1.875, "1.88&times;"},
      {"parallel4_x", 3, "3.00&times;"},    {"dispatch_ms", 0.25, "0.25 ms"}, {"wake_x", 2.25, "2.2&times;"},
      {"gate_s", 0.0001234, "0.0001234 s"}, {"gate_s", 2.5e-05, "2.5e-05 s"}, {"contention_x", 0.87, "87%"},
      {"hetero_x", 1.2, "1.20&times;"},     {"auto_x", 0.9, "0.90&times;"},   {"cache_x", 12.5, "12&times;"},
      {"w8_x", 1.1, "1.10&times;"},         {"w4_x", 1.3, "1.30&times;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Map stats{{c.key, c.value}};
    Value rec(Map{{"config", Map{{"mode", "diagnostics"}}},
                  {"entries", List{Map{{"role", "npu"}, {"workload", "w"}, {"stats", stats}}}}});
    const std::string section = detail::diagnostics(rec);
    EXPECT_THAT(section, HasSubstr(std::string("<td class='n'>") + c.cell + "</td>"));
    EXPECT_THAT(section, Not(HasSubstr("Run Diagnostics")));
  }
}

// The note needs three things together: probes set to "none", a mode other than diagnostics, and
// no probe column in the table. Every assertion after the first keeps the w8 entry and varies the
// config alone.
TEST(Diagnostics, ProbeNoteOnlyForScoredRunsWithoutProbeColumns) {
  const std::string entry = R"({"role": "npu", "workload": "w", "stats": {"repeat_cv": 0.1, "parallel_x": 1.5}})";
  EXPECT_THAT(diagnosticsOf(entry), Not(HasSubstr("Run Diagnostics")));  // a probe column is shown
  const std::string w8 = R"({"role": "npu", "workload": "w", "stats": {"w8_x": 1.5}})";
  EXPECT_THAT(diagnosticsOf(w8), HasSubstr("Run Diagnostics"));  // w8 is not a probe
  EXPECT_THAT(diagnosticsOf(w8, R"({"probes": "all"})"), Not(HasSubstr("Run Diagnostics")));
  EXPECT_THAT(diagnosticsOf(w8, R"({"probes": "none", "mode": "diagnostics"})"), Not(HasSubstr("Run Diagnostics")));
}

// A section without rows or columns must vanish with its heading, so the result is compared with
// the empty string. Null and text statistics count as absent, which leaves the second record
// without a column.
TEST(Diagnostics, NothingToShow) {
  EXPECT_EQ(diagnosticsOf(R"({"role": "npu", "kind": "peak", "stats": {"repeat_cv": 0.1}})"), "");
  EXPECT_EQ(diagnosticsOf(R"({"role": "npu", "stats": {"repeat_cv": null, "drift": "x"}})"), "");
  EXPECT_EQ(diagnosticsOf(R"({"role": "npu", "stats": {}})"), "");
  EXPECT_EQ(diagnosticsOf(""), "");
}

TEST(RunTime, EnginesAndPhases) {
  // The engine's total is the sum of its three times: 1.25 + 10.0 + 0.5 = 11.75, shown as 11.8,
  // while the load time 1.25 shows as 1.2, both halves going to the even digit. Phase shares are
  // taken of wall_s, so 50.0 of 200.0 is 25% and 2.0 is 1%.
  const std::string section = detail::runTime(parseJson(R"({"timing": {"wall_s": 200.0, "verify_s": 0.0,
      "by_engine": {"coreml:npu": {"attempts": 3, "load_s": 1.25, "loop_s": 10.0, "other_s": 0.5}},
      "by_phase": {"zzz_s": 2.0, "verify_s": 0.0, "prepare_s": 50.0}}})"));
  EXPECT_THAT(section, HasSubstr("<p class='faint small'>200.0 s in all, 0.0 s of it checking the workload pack. "));
  EXPECT_THAT(section, HasSubstr("<tr><td>coreml:npu</td><td class='n'>3</td><td class='n'>11.8</td><td "
                                 "class='n'>1.2</td></tr>"));
  // Labelled phases in their fixed order, an unknown key after them.
  const std::size_t zzz = section.find("<tr><td>zzz_s</td><td class='n'>2.0</td><td class='n'>1%</td></tr>");
  // This has to stop the test, because npos is the largest value and would let both order checks
  // below pass for any row that is found.
  ASSERT_NE(zzz, std::string::npos) << section;
  EXPECT_LT(section.find("<td class='n'>50.0</td><td class='n'>25%</td>"), zzz);
  EXPECT_LT(section.find("<td class='n'>0.0</td><td class='n'>0%</td>"), zzz);

  // With a wall time of zero there is nothing to divide by, so both phases keep their row and show
  // a dash for the share.
  const std::string zero = detail::runTime(parseJson(R"({"timing": {"wall_s": 0,
      "by_phase": {"prepare_s": 1.0, "idle_s": 2.0}}})"));
  EXPECT_EQ(count(zero, "<td class='n'>&mdash;</td></tr>"), 2u);
  EXPECT_EQ(detail::runTime(parseJson(R"({"timing": {}})")), "");
  EXPECT_EQ(detail::runTime(parseJson(R"({"timing": null})")), "");
  // A count given as text is an error, not something to convert or to show as a dash.
  EXPECT_THROW(detail::runTime(parseJson(R"({"timing": {"by_engine": {"x": {"attempts": "3"}}}})")), TypeError);
}

TEST(System, RowsAndMethodology) {
  // The values mix types on purpose. Lists, maps and booleans appear in Python's notation, such as
  // True, the null power mode gets no row, and the NPU item 5, which is no object, still gets one
  // reading None.
  const std::string section = detail::system(parseJson(R"({"id": "rec-1", "app_version": "3.3.0",
      "score_version": "3.3", "machine_id": "a1b2c3d4e5f6a7b8", "suite": {"id": "velkora-suite", "version": "2"},
      "config": {"repeats": 3},
      "system": {"thermal_state": "nominal", "cpu": "Apple M4", "ram_gb": 16, "on_ac_power": true, "power_mode": null,
                 "os": "macOS", "soc": ["a", 1], "npu": [{"name": "ANE", "driver_version": "1.2"}, {"name": "X"}, 5]},
      "runtimes": {"coreml": {"coreml": "8.1", "ep_devices": ["dev <0>", {"id": 1}]}, "mlx": {"mlx": ""},
                   "onnxruntime": {"onnxruntime": "1.20", "coreml": "7"}}})"));
  // Each string spans several adjoining rows, so it checks their order as well: the chip comes
  // first and the thermal state last, although the record has them the other way round. The
  // onnxruntime row takes the version stored under its own name, 1.20, and not the 7 beside it.
  const char* rows[] = {
      "<tr><th>Chip</th><td>Apple M4</td></tr><tr><th>OS</th><td>macOS</td></tr><tr><th>Memory (GB)</th><td>16</td>"
      "</tr><tr><th>On AC power</th><td>True</td></tr><tr><th>SoC</th><td>[&#x27;a&#x27;, 1]</td></tr><tr><th>Thermal "
      "state</th><td>nominal</td></tr>",
      "<tr><th>NPU</th><td>ANE driver 1.2</td></tr><tr><th>NPU</th><td>X </td></tr><tr><th>NPU</th><td>None </td></tr>",
      "<tr><th>Runtime: coreml</th><td>8.1</td></tr><tr><th></th><td>dev &lt;0&gt;</td></tr><tr><th></th><td>{&#x27;id"
      "&#x27;: 1}</td></tr><tr><th>Runtime: mlx</th><td></td></tr><tr><th>Runtime: onnxruntime</th><td>1.20</td></tr>",
  };
  for (const char* r : rows) EXPECT_THAT(section, HasSubstr(r));
  EXPECT_THAT(section, Not(HasSubstr("Power mode")));
  EXPECT_THAT(section, HasSubstr("<p class='small'>Score v3.3: the Velkora score is the most TOPS"));
  EXPECT_THAT(section, HasSubstr("Every result is the median of 3 fresh-load attempts"));
  EXPECT_THAT(section, HasSubstr("Full method: " + detail::siteHost() + "/methodology.</p>"));
  EXPECT_THAT(section, HasSubstr("<p class='faint small'>Suite velkora-suite 2 &middot; Velkora 3.3.0 &middot; record "
                                 "rec-1 &middot; machine a1b2c3d4-e5f6</p></div></section>"));

  // An empty record still draws the section. Absent suite, version and record values leave gaps
  // between the words, whereas the machine clause goes away together with its label.
  const std::string bare = detail::system(parseJson("{}"));
  EXPECT_THAT(bare, HasSubstr("<table class='kv'></table>"));
  EXPECT_THAT(bare, HasSubstr("<p class='faint small'>Suite   &middot; Velkora  &middot; record </p>"));
  EXPECT_THAT(bare, HasSubstr("Every result is the median of  fresh-load attempts"));
}

}  // namespace
}  // namespace velkora::report
