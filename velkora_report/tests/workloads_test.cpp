// The workload sections: per workload its card, chart, placement strips and
// table of all measurements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora::report {
namespace {

using testing::between;
using testing::count;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Rendered;

// Renders the record's workload sections with the last argument false, which selects entries of
// kind "network"; passing true selects "peak" instead. The result is an HTML string, and it is
// empty when the record has no entry of the chosen kind.
std::string networks(const std::string& json) {
  Rendered r(json);
  return detail::workloads(r.page, r.rec, false);
}

// A record of network entries (JSON objects, joined) and the given targets.
std::string entries(const std::string& list, const std::string& targets = "[]") {
  // The list is pasted in as raw JSON, so callers put the commas between objects themselves. With
  // the default empty target list no display names exist, and the output shows target ids such as
  // b:gpu.
  return R"({"targets": )" + targets + R"(, "entries": [)" + list + "]}";
}

// Three ways for an entry to have no measurement: an error text, a skip reason, or null stats
// without a reason. The card and its table must still appear, only without chart and strips.
TEST(Workloads, OnlyFailedEntries) {
  const std::string card = networks(entries(R"(
    {"kind": "network", "workload": "resnet50", "target": "coreml:npu", "role": "npu", "precision": "fp16",
     "error": "load <failed>"},
    {"kind": "network", "workload": "resnet50", "target": "coreml:gpu", "role": "gpu", "precision": "w8",
     "skipped": "no w8 here", "stats": {}},
    {"kind": "network", "workload": "resnet50", "target": "coreml:cpu", "role": "cpu", "precision": "fp32",
     "stats": null})"));
  // The details element has to follow the card head directly, so nothing is drawn in between. The
  // GFLOP figure turns into a dash because no entry carries one.
  EXPECT_TRUE(
      card.starts_with("<section><h2>Real networks</h2><section class='card'><div class='card-h'><h3>resnet50"
                       "</h3><span class='faint'>\xE2\x80\x94 GFLOP / inference</span></div><details>"))
      << card;
  EXPECT_THAT(card, Not(HasSubstr("<svg")));
  EXPECT_THAT(card, Not(HasSubstr("Where it ran")));
  // A row without measurements keeps its target and precision cells, and its message spans the
  // seven others: rate, median, p99, TOPS, residency, agreement and verdict. The text comes from
  // the record, so it is escaped.
  EXPECT_THAT(card, HasSubstr("<td>coreml:npu</td><td>fp16</td><td colspan='7' class='bad'>load &lt;failed&gt;</td>"));
  // A skip reason is shown faint rather than as a failure, even though the stats beside it are
  // empty.
  EXPECT_THAT(card, HasSubstr("<td colspan='7' class='faint'>no w8 here</td>"));
  EXPECT_THAT(card, HasSubstr("<td colspan='7' class='bad'>failed to load or run</td>"));
  // All measurements: CPU, GPU, NPU without device descriptions is NPU first.
  EXPECT_LT(card.find("coreml:npu"), card.find("coreml:gpu"));
  EXPECT_LT(card.find("coreml:gpu"), card.find("coreml:cpu"));
  Rendered peak(entries(R"({"kind": "network", "workload": "w"})"));
  // With only network entries the peak section is an empty string, not a heading over nothing.
  EXPECT_EQ(detail::workloads(peak.page, peak.rec, true), "");
}

// Each target gets one chart row, its highest TOPS among the entries whose gate did not fail. Here
// b:gpu charts 0.001 because its 9.0 failed the gate, and it still stands above the CPU's 1.0:
// rows are ordered by role, not by value.
TEST(Workloads, ChartRowsBestPerTargetInOrder) {
  const std::string card = networks(entries(
      R"(
    {"kind": "network", "workload": "w", "target": "a:cpu", "role": "cpu", "precision": "fp32",
     "stats": {"tops": 1.0, "median_ms": 2.5, "gflops": 0, "placement": {"accel_pct": 10}}},
    {"kind": "network", "workload": "w", "target": "a:npu", "role": "npu", "precision": "fp16",
     "stats": {"tops": 4.0, "median_ms": 1.0, "gflops": 8.125, "placement": {"accel_pct": 40}}},
    {"kind": "network", "workload": "w", "target": "a:npu", "role": "npu", "precision": "a8w8",
     "stats": {"tops": 4.0, "median_ms": 0.5, "gate_pass": true}},
    {"kind": "network", "workload": "w", "target": "b:gpu", "role": "gpu", "precision": "fp16",
     "stats": {"tops": 9.0, "gate_pass": false}},
    {"kind": "network", "workload": "w", "target": "b:gpu", "role": "gpu", "precision": "fp32",
     "stats": {"tops": 0.001, "median_ms": "slow"}})",
      R"([{"id": "a:npu", "name": "An NPU engine whose name runs long"}, {"id": "a:cpu", "name": "A CPU"}])"));
  // The table further down repeats targets and numbers, so the checks on rows and their order look
  // only inside the chart.
  const std::string chart = between(card, "<svg", "</svg>");
  EXPECT_THAT(chart, HasSubstr("viewBox='0 0 720 90'"));  // three rows
  // NPU (4.0, its first entry: equal TOPS keep the first), GPU (the failed
  // gate does not chart), CPU.
  const std::size_t npu = chart.find(
      "<title>An NPU engine whose name runs long: 4.00 TOPS \xC2\xB7 fp16 \xC2\xB7 1.00 "
      "ms \xC2\xB7 only 40% on NPU, not scored</title>");
  // 0.001 TOPS rounds to 0.00 in the tooltip. The median is the string "slow", which becomes a
  // dash here instead of throwing.
  const std::size_t gpu = chart.find("<title>b:gpu: 0.00 TOPS \xC2\xB7 fp32 \xC2\xB7 \xE2\x80\x94 ms</title>");
  const std::size_t cpu = chart.find("<title>A CPU: 1.00 TOPS \xC2\xB7 fp32 \xC2\xB7 2.50 ms</title>");
  // These must stop the test: npos is the largest size_t, so a missing later label would satisfy
  // the order checks below.
  ASSERT_NE(npu, std::string::npos) << chart;
  ASSERT_NE(gpu, std::string::npos) << chart;
  ASSERT_NE(cpu, std::string::npos) << chart;
  EXPECT_LT(npu, gpu);
  EXPECT_LT(gpu, cpu);
  // The long name is cut on the chart, whole in its tooltip; the NPU row is off.
  EXPECT_THAT(chart, HasSubstr(">An NPU engine whose name runs\xE2\x80\xA6</text><path d='M250.0,11.0 H566.0 "));
  // The largest charted value, 4.0 TOPS, fills 320 units from x 250 to 570, and its label starts 8
  // further on at 578. The off class goes with the tooltip's "not scored", here for 40% on the
  // NPU.
  EXPECT_THAT(chart, HasSubstr("class='fill r-npu off'/><text x='578.0' y='17.0'"));
  // A tiny TOPS is drawn 2 wide, its value at 260; a CPU entry is never off.
  EXPECT_THAT(chart, HasSubstr("<path d='M250.0,39.0 H250.0 Q252.0,39.0 252.0,41.0 V49.0 Q252.0,51.0 250.0,51.0 H250.0 "
                               "Z' class='fill r-gpu'/><text x='260' y='45.0'"));
  // On the same scale 1.0 of 4.0 TOPS is 80 wide, so the bar ends at 330 and the label starts at
  // 338. The entry's 10% residency has no effect on a CPU row.
  EXPECT_THAT(chart, HasSubstr("class='fill r-cpu'/><text x='338.0' y='73.0'"));
  // The first entry's gflops of 0 is passed over for the next one's 8.125. That value is exact in
  // binary and a tie, and it rounds to the even digit, giving 8.12.
  EXPECT_THAT(card, HasSubstr("<span class='faint'>8.12 GFLOP / inference</span>"));
}

TEST(Workloads, NameOfThirtyCodePointsIsShownWhole) {
  // The accented letter takes two bytes, so the name is 31 bytes but 30 code points; a limit
  // counted in bytes would cut it. In the chart test above, a name of 34 is cut to 29 characters
  // plus the ellipsis, again 30.
  const std::string thirty = "\xC3\xA9" + std::string(29, 'n');
  const std::string card = networks(
      entries(R"({"kind": "network", "workload": "w", "target": "a:cpu", "role": "cpu", "stats": {"tops": 1.0}})",
              R"([{"id": "a:cpu", "name": ")" + thirty + "\"}]"));
  EXPECT_THAT(card, HasSubstr("dominant-baseline='central'>" + thirty + "</text>"));
}

TEST(Workloads, MeasurementRowsAndVerdicts) {
  const std::string card = networks(entries(R"(
    {"kind": "network", "workload": "w", "target": "a:gpu", "role": "gpu", "precision": "fp16",
     "crashed_attempts": [{"attempt": 2, "why": "SIGSEGV <11>"}, "not a map"],
     "stats": {"tops": 2.0, "ips": 12345.67, "median_ms": 1.234, "p99_ms": null, "gate_pass": true,
               "gate_pass_strict": true, "timed_check": false, "placement": {"accel_pct": 99.6}}},
    {"kind": "network", "workload": "w", "target": "a:cpu", "role": "cpu", "precision": "fp32",
     "stats": {"tops": 1.0, "gate_pass": false, "placement": {"accel_pct": 100}}},
    {"kind": "network", "workload": "w", "target": "b:gpu", "role": "gpu", "precision": "fp32",
     "stats": {"tops": 1.0}})"));
  // One full row: the rate has a thousands comma and one decimal, a null p99 is a dash, and 99.6%
  // residency rounds to 100%. A failed timed check adds a remark but leaves the verdict at pass.
  // The crash gets its own row below, one empty cell plus nine spanned, matching the table's ten
  // columns.
  EXPECT_THAT(card, HasSubstr("<td class='n'>12,345.7</td><td class='n'>1.23</td><td class='n'>\xE2\x80\x94</td><td "
                              "class='n strong'>2.00</td><td class='n'>100%</td><td class='n'><span title='SNR "
                              "\xE2\x80\x94 dB'>\xE2\x80\x94</span></td><td><span class='ok'>pass</span> <span "
                              "class='faint'>\xC2\xB7 near-lossless</span> <span class='bad'>\xC2\xB7 timed outputs "
                              "differ</span></td></tr><tr><td></td><td colspan='9' class='bad small'>attempt 2 "
                              "crashed: SIGSEGV &lt;11&gt;</td></tr>"));
  // The list also holds a plain string, which is skipped without a row or an error.
  EXPECT_EQ(count(card, "crashed:"), 1u);
  // The CPU's residency is not shown, nor its "%".
  EXPECT_THAT(card, HasSubstr("<td class='n strong'>1.00</td><td class='n'>\xE2\x80\x94</td><td class='n'>"));
  EXPECT_THAT(card, HasSubstr("<span class='bad'>FAIL</span></td>"));
  // A GPU entry without a placement shows "—" without "%".
  EXPECT_THAT(card, HasSubstr("<td>b:gpu</td><td>fp32</td><td class='n'>\xE2\x80\x94</td><td class='n'>\xE2\x80\x94"
                              "</td><td class='n'>\xE2\x80\x94</td><td class='n strong'>1.00</td><td class='n'>"
                              "\xE2\x80\x94</td>"));
  // An entry without gate_pass is unverified, which is kept apart from the FAIL of an explicit
  // false.
  EXPECT_THAT(card, HasSubstr("<span class='faint'>unverified</span></td>"));
}

// Segment widths are shares of the positive total. The shares 3, 1, 0 and -2 add up to 4, since
// the negative one counts as zero, so the NPU gets 0.75 and the CPU 0.25.
TEST(Workloads, PlacementStrip) {
  const std::string card = networks(entries(R"(
    {"kind": "network", "workload": "w", "target": "a:npu", "role": "npu", "precision": "fp16",
     "stats": {"tops": 1.0, "placement": {"source": "coreml-compute-plan", "accel_pct": 75.0, "sync_count": 3,
       "segments": [{"dev": "NPU", "count": 30, "share": 3}, {"dev": "CPU", "count": 2, "share": 1},
                    {"dev": null, "count": 1, "share": 0}, {"dev": "GPU", "share": -2}],
       "fallback_top": [{"op": "softmax", "count": 2, "cost_pct": 12.345}, {"op": "gelu<x>", "count": 1}, 7]}}},
    {"kind": "network", "workload": "w", "target": "a:cpu", "role": "cpu", "precision": "fp32",
     "stats": {"tops": 1.0, "placement": {"segments": [{"dev": "CPU", "count": 2, "share": 1}]}}})"));
  EXPECT_THAT(card, HasSubstr("<h4>Where it ran</h4><div class='pl'><div class='pl-h'><span class='chip'><i class='dot "
                              "r-npu'></i>NPU</span> a:npu &middot; fp16</div><div class='strip' role='img' "
                              "aria-label='Execution order by device'>"));
  EXPECT_THAT(card, HasSubstr("<i class='seg r-npu' style='flex-grow:0.7500' title='NPU: 30 ops, 75.0%'></i>"));
  EXPECT_THAT(card, HasSubstr("<i class='seg r-cpu' style='flex-grow:0.2500' title='CPU: 2 ops, 25.0%'></i>"));
  // A zero share still gets a flex-grow of 0.0040, so the segment does not vanish from the strip,
  // while its title gives the true 0.0%. A null device has an empty label and takes the CPU
  // colour.
  EXPECT_THAT(card, HasSubstr("<i class='seg r-cpu' style='flex-grow:0.0040' title=': 1 ops, 0.0%'></i>"));
  // A negative share is drawn like a zero one, and a missing count prints as None.
  EXPECT_THAT(card, HasSubstr("<i class='seg r-gpu' style='flex-grow:0.0040' title='GPU: None ops, 0.0%'></i>"));
  // Known source keys are replaced by a readable phrase. In the fallback list 12.345 becomes
  // 12.3%, an operation without a cost has no parentheses, and the bare 7 is skipped.
  EXPECT_THAT(card, HasSubstr("</div><div class='faint small'>75% on accelerator &middot; 3 device handoffs &middot; "
                              "Core ML compute plan (estimated cost)<br>Fell back to CPU: softmax &times;2 (12.3%), "
                              "gelu&lt;x&gt; &times;1</div></div>"));
  EXPECT_EQ(count(card, "<div class='pl'>"), 1u);  // none for the CPU

  struct Case {
    const char* placement;
    const char* caption;
  };
  // The first case has a total share of zero, which must not lead to a division by zero. The
  // second puts quotes in the device name, which is lowercased for the class and escaped so that
  // it cannot end the attribute. The third shows that an unknown source is printed as it stands.
  const Case cases[] = {
      {R"({"segments": [{"dev": "NPU", "share": 0}]})",
       "<i class='seg r-npu' style='flex-grow:0.0040' title='NPU: None ops, 0.0%'></i></div><div class='faint "
       "small'>\xE2\x80\x94% on accelerator &middot; 0 device handoffs &middot; </div>"},
      {R"({"segments": [{"dev": "ANE' x='1", "share": 1}], "source": "ort-profile", "sync_count": "<2>"})",
       "<i class='seg r-ane&#x27; x=&#x27;1' style='flex-grow:1.0000' title='ANE&#x27; x=&#x27;1: None ops, 100.0%'>"
       "</i></div><div class='faint small'>\xE2\x80\x94% on accelerator &middot; &lt;2&gt; device handoffs &middot; "
       "ONNX Runtime profiler (measured time)</div>"},
      {R"({"segments": [{"dev": "NPU", "share": 1}], "source": "mine"})", "device handoffs &middot; mine</div>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placement);
    const std::string one = networks(entries(
        std::string(R"({"kind": "network", "workload": "w", "target": "a:npu", "role": "npu", "stats": {"tops": 1, )"
                    R"("placement": )") +
        c.placement + "}}"));
    EXPECT_THAT(one, HasSubstr(c.caption));
  }
  // A share enters the arithmetic, so a string there throws, unlike sync_count above, whose text
  // is simply escaped and printed.
  EXPECT_THROW(networks(entries(R"({"kind": "network", "workload": "w", "target": "a:npu", "role": "npu",
      "stats": {"tops": 1, "placement": {"segments": [{"dev": "NPU", "share": "most"}]}}})")),
               TypeError);
}

TEST(Workloads, AgreementCell) {
  struct Case {
    const char* stats;
    const char* cell;
  };
  // A non-empty eval decides the cell, and the key present picks the form, even when its value is
  // null. An eval without a known key gives a dash. Only a missing or empty eval falls back to
  // fidelity_task and then fidelity_cos, and the tooltip changes from the sample count to the SNR.
  const Case cases[] = {
      {R"({"eval": {"mean_kl": 0.01234, "flips": 2, "n_decisive": 50, "n": 64}})",
       "<span title='n=64'>KL 0.0123 \xC2\xB7 2/50 flips</span>"},
      {R"({"eval": {"mean_kl": 0.5, "n": 8}, "gate_margin": {"bound": "kl", "slack": 0.25}})",
       "<span title='n=8 \xC2\xB7 binding bound kl slack 0.25'>KL 0.5000 \xC2\xB7 0/0 flips</span>"},
      {R"({"eval": {"miou": 0.8766}})", "<span title='n=None'>mIoU 0.877</span>"},
      {R"({"eval": {"token_cosine": 0.99991, "n": 3}})", "<span title='n=3'>tok cos 0.9999</span>"},
      {R"({"eval": {"mean_cosine": 0.995, "p10_cosine": 0.9812}})",
       "<span title='n=None'>cos 0.9950 (p10 0.9812)</span>"},
      {R"({"eval": {"mean_cosine": 0.995}})", "<span title='n=None'>cos 0.9950 (p10 0.0000)</span>"},
      {R"({"eval": {"mean_kl": null}})", "<span title='n=None'>KL \xE2\x80\x94 \xC2\xB7 0/0 flips</span>"},
      {R"({"eval": {"other": 1}})", "<span title='n=None'>\xE2\x80\x94</span>"},
      {R"({"fidelity_task": ["argmax_agree", 0.975], "fidelity_db": 31.25})",
       "<span title='SNR 31.2 dB'>97.5% match</span>"},
      {R"({"fidelity_task": ["token_cosine", 0.99995]})", "<span title='SNR \xE2\x80\x94 dB'>1.0000 cos</span>"},
      {R"({"fidelity_task": ["<iou>", 0.5]})", "<span title='SNR \xE2\x80\x94 dB'>0.5000 &lt;iou&gt;</span>"},
      {R"({"fidelity_cos": 0.98765, "fidelity_db": "x"})", "<span title='SNR \xE2\x80\x94 dB'>0.9877 cos</span>"},
      {R"({"eval": {}, "fidelity_cos": "high"})", "<span title='SNR \xE2\x80\x94 dB'>\xE2\x80\x94</span>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stats);
    std::string stats = c.stats;
    // Inserts the TOPS right after the opening brace. The trailing comma is valid only because
    // every case has at least one member of its own.
    stats.insert(1, R"("tops": 1, )");
    const std::string card = networks(
        entries(R"({"kind": "network", "workload": "w", "target": "a:cpu", "role": "cpu", "stats": )" + stats + "}"));
    EXPECT_THAT(card, HasSubstr("<td class='n'>" + std::string(c.cell) + "</td>"));
  }
  // Wrong types under eval and fidelity_task are expected to throw, as is a task list that is too
  // short, whereas the fidelity_cos and fidelity_db strings above only turn into dashes.
  for (const char* bad : {R"({"tops": 1, "eval": {"miou": "good"}})", R"({"tops": 1, "fidelity_task": ["cos"]})",
                          R"({"tops": 1, "fidelity_task": "cos"})", R"({"tops": 1, "fidelity_task": ["x", "y"]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(
        networks(entries(std::string(R"({"kind": "network", "workload": "w", "role": "cpu", "stats": )") + bad + "}")),
        TypeError);
  }
}

TEST(Workloads, PeakSectionHeadingsAndDeviceNames) {
  // A workload named like peak_512x2048x8 is split into its sizes and layer count for the heading;
  // another name is shown escaped. The device has an empty model, and the target itself has no
  // name.
  Rendered r(entries(R"(
    {"kind": "peak", "workload": "peak_512x2048x8", "target": "a:npu", "role": "npu", "precision": "fp16",
     "stats": {"tops": 3.0, "placement": {"accel_pct": 20}}},
    {"kind": "peak", "workload": "matrix<1>", "target": "a:npu", "role": "npu", "stats": {"tops": 1.0}})",
                     R"([{"id": "a:npu", "role": "npu", "device": {"kind": "npu", "model": "", "id": "npu0"}}])"));
  const std::string peak = detail::workloads(r.page, r.rec, true);
  EXPECT_TRUE(peak.starts_with("<section><h2>Peak test</h2><p class='faint small'>Chains of large matrix multiplies"));
  EXPECT_THAT(peak, HasSubstr("<h3>Peak test &middot; 512&times;2048 &middot; 8 layers</h3>"));
  EXPECT_THAT(peak, HasSubstr("<h3>Peak test &middot; matrix&lt;1&gt;</h3>"));
  // The expected name is read back from the page's own units, so this checks that the tooltip uses
  // that name, not how the name is formed.
  EXPECT_THAT(peak, HasSubstr("only 20% on " + r.page.units.find("a:npu")->name + ", not scored"));
  EXPECT_EQ(detail::workloads(r.page, r.rec, false), "");
  // A charted entry's tops must be a number.
  Rendered bad(
      entries(R"({"kind": "peak", "workload": "p", "target": "a:npu", "role": "npu", "stats": {"tops": "3"}})"));
  // The string "3" is not converted to a number.
  EXPECT_THROW(detail::workloads(bad.page, bad.rec, true), TypeError);
}

}  // namespace
}  // namespace velkora::report
