// The per-engine views: the cards chart, the large-batch peak, the engines
// table, the best engine per workload and the precision profile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/run/box.hpp"

namespace velkora::report {
namespace {

using testing::count;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Rendered;

// Four identical cards; `peaks` are their solo peaks (null: none) and `box`
// the scores' box entry of the pool, or null.
std::string cardsRecord(const std::vector<Value>& peaks, const char* box = "null") {
  // The record is put together as JSON text: each card gets one entry in the targets list and one
  // under the same id in the scores map, because the views read both.
  std::string targets, scores;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const std::string n = std::to_string(i);
    // The separators go in before every card but the first, so neither list ends in a comma that
    // JSON would reject.
    if (i) targets += ",", scores += ",";
    // The parenthesis before a closing quote ends the raw string and is not part of the text: card
    // 0 gets the id "cuda:gpu0" and the device id "pci-10de-x#0", which kBox names again as a
    // unit.
    targets += R"({"id": "cuda:gpu)" + n + R"(", "role": "gpu", "name": "cuda gpu)" + n +
               R"(", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci-10de-x#)" + n + "\"}}";
    // A null peak becomes an empty "peak" map, so the card keeps its scores entry and lacks only
    // the figure.
    scores += R"("cuda:gpu)" + n + R"(": {"role": "gpu", "peak": )" +
              (peaks[i].isNull() ? std::string("{}") : R"({"tops": )" + pyStr(peaks[i]) + "}") + "}";
  }
  // `box` is pasted in as raw JSON and must be a complete value; the default gives "gpu": null, a
  // pool without a box run.
  return R"({"targets": [)" + targets + R"(], "scores": {"targets": {)" + scores + R"(}, "box": {"gpu": )" + box +
         "}}}";
}

// "card_tops" runs parallel to "per_card", so the fourth unit has 80.0; "tops" is their sum, 3 *
// 95 + 80 = 365. The units must equal the device ids cardsRecord writes.
constexpr const char* kBox = R"({"per_card": [{"unit": "pci-10de-x#0"}, {"unit": "pci-10de-x#1"},
  {"unit": "pci-10de-x#2"}, {"unit": "pci-10de-x#3"}], "card_tops": [95.0, 95.0, 95.0, 80.0], "tops": 365.0,
  "cards": 4, "model": "NVIDIA GeForce RTX 4090", "config": "fp16", "scaling_pct": 97.0})";

TEST(Cards, SoloChartFlagsTheCardBelowItsPeers) {
  // The median of the four peaks is 100, so the limit is 90: the card at 85 falls under it and the
  // other three do not.
  const std::string json = cardsRecord({100.0, 100.0, 100.0, 85.0});
  Rendered r(json);
  const std::vector<CardsView> views = cardsViews(r.rec);
  // The ASSERT checks leave the test on a mismatch, so the indexing below never reaches past the
  // end.
  ASSERT_EQ(views.size(), 1u);
  ASSERT_EQ(views[0].rows.size(), 4u);
  // Names come from the view rather than from literals, so the checks below hold however
  // cardsViews words them.
  const std::string name0 = views[0].rows[0].name, name3 = views[0].rows[3].name;
  const std::string cards = detail::cards(r.page, r.rec);

  EXPECT_TRUE(cards.starts_with("<section><h2>Cards</h2><div class='card'><div class='card-h'><h3>4 GPUs &middot; " +
                                detail::text(views[0].rows[0].model) + "</h3></div>"))
      << cards;
  // Four rows of 28 with a margin of 3 above and below: 3 + 4 * 28 + 3 = 118.
  EXPECT_THAT(cards, HasSubstr("<svg class='bars' viewBox='0 0 720 118' role='img' aria-label='GPU peak TOPS per "
                               "card'>"));
  // The largest peak fills the whole scale of 320, from x 250 to 570. The straight edge stops at
  // 566 for the corner radius of 4, and the value stands 8 past the bar's end, at 578.
  EXPECT_THAT(cards, HasSubstr("<g class='bar-row'><title>" + detail::text(name0) +
                               ": 100.0 TOPS solo \xC2\xB7 100 % of its peers</title><rect x='0' y='3' width='720' "
                               "height='28' class='hit'/><text x='240' y='17.0' class='lbl' text-anchor='end' "
                               "dominant-baseline='central'>" +
                               detail::text(name0) +
                               "</text><path d='M250.0,11.0 H566.0 Q570.0,11.0 570.0,15.0 V19.0 Q570.0,23.0 "
                               "566.0,23.0 H250.0 Z' class='fill r-gpu'/><text x='578.0' y='17.0' class='val' "
                               "dominant-baseline='central'>100.0 <tspan class='faint'>solo</tspan></text></g>"));
  // Row 3 starts at 3 + 3 * 28 = 87, and its bar and label lie 84 below those of row 0.
  EXPECT_THAT(cards, HasSubstr("<rect x='0' y='87' width='720' height='28' class='hit'/>"));
  // 85 of 100 is 272 of the 320 units, so the bar ends at 522: its straight edge stops at 518 and
  // its label stands at 530.
  EXPECT_THAT(cards, HasSubstr(detail::text(name3) + " !</text><path d='M250.0,95.0 H518.0 "));
  EXPECT_THAT(cards, HasSubstr("class='flag'/><text x='530.0' y='101.0'"));
  EXPECT_EQ(count(cards, "class='flag'"), 1u);
  EXPECT_EQ(count(cards, "<p class='warn'>"), 1u);
  // The expected sentence is built with flagLine itself, so this checks that the section shows it,
  // not how it is worded.
  EXPECT_THAT(cards, HasSubstr("<p class='warn'>" + detail::text(flagLine(views[0].rows[3])) + "</p>"));
  EXPECT_THAT(cards, Not(HasSubstr("boxrun")));
  EXPECT_THAT(cards, Not(HasSubstr("In the box run:")));
  EXPECT_THAT(cards, HasSubstr("<line x1='250' x2='250' y1='0' y2='118' class='base'/></svg>"));
  EXPECT_THAT(cards, HasSubstr("A card under 90 % of the median of its identical cards is flagged.</p></div>"));

  // The rules for the flag and box-run classes stand in the page's head, outside what
  // detail::cards returns, so the whole page is rendered here.
  const std::string page = renderHtml(testing::record(json), {});
  EXPECT_THAT(page, HasSubstr("<style>svg .flag{fill:var(--bad)}svg .boxrun{opacity:.6}</style></head>"));
}

TEST(Cards, BoxRunDrawsTwoBarsPerCard) {
  // The fourth card has no solo peak, so only its box figure can flag it: 80 is under 90 % of the
  // median 95, which is 85.5.
  Rendered r(cardsRecord({100.0, 100.0, 100.0, Value()}, kBox));
  const std::vector<CardsView> views = cardsViews(r.rec);
  ASSERT_EQ(views.size(), 1u);
  // The box view is dereferenced below, so the test must stop here if there is none.
  ASSERT_TRUE(views[0].box);
  const std::string cards = detail::cards(r.page, r.rec);
  // With two bars a row is 46 high instead of 28: 3 + 4 * 46 + 3 = 190.
  EXPECT_THAT(cards, HasSubstr("viewBox='0 0 720 190'"));
  EXPECT_THAT(cards, HasSubstr("<span class='strong'>" + detail::text(boxLine("gpu", *views[0].box)) + "</span>"));
  // All four cards have a box figure, so the card without a solo peak still counts here.
  EXPECT_EQ(count(cards, " boxrun'/>"), 4u);
  // Row 1 at y0 49: its bars at 57 and 75, their labels at 63.0 and 81.0.
  EXPECT_THAT(cards, HasSubstr("<rect x='0' y='49' width='720' height='46' class='hit'/><text x='240' y='72.0'"));
  // Both kinds of bar share one scale, whose top is the solo 100: 95 gives 304 units, an end at
  // 554 and a straight edge up to 550.
  EXPECT_THAT(cards, HasSubstr("<path d='M250.0,75.0 H550.0 "));
  EXPECT_THAT(cards, HasSubstr("y='81.0' class='val' dominant-baseline='central'>95.0 <tspan class='faint'>in the box "
                               "run</tspan></text>"));
  // The card without a solo figure: no solo bar, its label "—" at x 258.
  EXPECT_THAT(cards, HasSubstr("<path d='' class='flag'/><text x='258' y='"));  // flagged by its box share
  EXPECT_THAT(cards, HasSubstr("\xE2\x80\x94 <tspan class='faint'>solo</tspan>"));
  EXPECT_THAT(cards, HasSubstr("In the box run: its share while every card ran the peak test at once"));
}

// A pool of one card has no peers to be compared with, and a record with null scores has no cards;
// both give an empty string rather than an empty section.
TEST(Cards, NoPoolNoSection) {
  Rendered one(cardsRecord({100.0}));
  EXPECT_EQ(detail::cards(one.page, one.rec), "");
  Rendered none(R"({"scores": null})");
  EXPECT_EQ(detail::cards(none.page, none.rec), "");
}

// Neither the targets list nor the scores map is in the order the table must have, so the rows
// pass only if they are sorted. The values also cover the edge cases: markup in names, an empty
// peak, text where a number belongs, and 0.25, an exact tie that prints as 0.2.
constexpr const char* kEngines = R"({
  "targets": [{"id": "mlx:gpu", "role": "gpu", "name": "MLX <GPU>"}, {"id": "coreml:cpu", "role": "cpu"},
              {"id": "coreml:npu", "role": "npu", "name": "Core ML NPU"},
              {"id": "onnxruntime:trt-rtx-gpu", "role": "gpu", "name": "TensorRT"}],
  "scores": {
    "targets": {
      "coreml:cpu": {"role": "cpu", "name": "CPU", "peak": {"tops": 0.25, "precision": "fp32", "stable": false},
                     "overall": {"tops": 0.1, "complete": true, "residency_pct": 100.0}},
      "mlx:gpu": {"role": "gpu", "name": "MLX <GPU>", "peak": {"tops": 1.0, "precision": "fp16", "stable": true},
                  "large_peak": {"tops": 3.0, "precision": "bf16"},
                  "overall": {"tops": 0.5, "complete": false, "missing": ["resnet50", "vit<x>"], "stable": false,
                              "residency_pct": 99.6}},
      "onnxruntime:trt-rtx-gpu": {"role": "gpu", "name": "TensorRT", "peak": {}},
      "coreml:npu": {"role": "npu", "name": "Core ML NPU", "peak": {"tops": 2.0, "precision": "fp16"},
                     "profile": {
                       "fp16": {"workloads": {"a": {"eligible": true, "gate_pass_strict": true}, "b": {"eligible": false}},
                                "speedup_vs_fp16": 1.0},
                       "a8w8": {"workloads": {"a": {"eligible": 1, "gate_pass_strict": 1}}, "speedup_vs_fp16": 1.8},
                       "w4": {"workloads": {}, "speedup_vs_fp16": "fast"}}}},
    "best_engine": {"resnet50": {"role": "npu", "target": "coreml:npu", "precision": "fp16", "tops": 1.234},
                    "vit": {"role": "gpu", "target": "mlx:other", "precision": null, "tops": "x"}},
    "large_peak": {"gpu": {"target": "mlx:gpu", "tops": 3.04, "precision": "bf16", "workload": "peak_big"},
                   "npu": {"target": "coreml:npu", "tops": "fast", "precision": null}}}})";

TEST(Engines, RowsOrderedByRoleThenPeak) {
  Rendered r(kEngines);
  const std::string table = detail::targetsTable(r.page, r.rec);
  const std::size_t npu = table.find("<div class='faint'>coreml:npu</div>");
  const std::size_t mlx = table.find("<div class='faint'>mlx:gpu</div>");
  const std::size_t trt = table.find("<div class='faint'>onnxruntime:trt-rtx-gpu</div>");
  const std::size_t cpu = table.find("<div class='faint'>coreml:cpu</div>");
  ASSERT_NE(npu, std::string::npos);
  // The role counts before the figure: the NPU's 2.0 stands above the GPU's 3.0.
  EXPECT_LT(npu, mlx);
  EXPECT_LT(mlx, trt);  // ordered by the large-batch figure, 3.0 against none
  // For the same reason a GPU engine without any peak still precedes the CPU with its 0.25.
  EXPECT_LT(trt, cpu);

  // The large-batch peak wins, its delivered figure is partial.
  EXPECT_THAT(table, HasSubstr("<td>MLX &lt;GPU&gt;<div class='faint'>mlx:gpu</div></td><td class='n strong'>3.0 <span "
                               "class='faint'>bf16 &middot; large batch</span></td><td class='n'>\xE2\x80\x94</td><td "
                               "class='n strong'><span class='faint' title='partial: no passing variant for resnet50, "
                               "vit&lt;x&gt;'>0.50*</span></td><td class='n'>&mdash;</td><td class='n'>100%</td><td>NO"
                               "</td><td>partial: resnet50, vit&lt;x&gt;</td></tr>"));
  // A CPU engine's residency is not shown, not even its "%".
  EXPECT_THAT(table, HasSubstr("<td class='n strong'>0.2 <span class='faint'>fp32</span></td><td class='n'>NO</td><td "
                               "class='n strong'>0.10</td><td class='n'>&mdash;</td><td class='n'>\xE2\x80\x94</td>"
                               "<td>\xE2\x80\x94</td><td>complete</td></tr>"));
  EXPECT_THAT(table, HasSubstr("<div class='faint'>onnxruntime:trt-rtx-gpu</div><div class='bad'>"));
  EXPECT_THAT(table, HasSubstr(": local only (NVIDIA licence)</div></td><td class='n strong'>&mdash;</td><td "
                               "class='n'>\xE2\x80\x94</td>"));
  // This is the text for an engine whose scores have no "overall" entry.
  EXPECT_THAT(table, HasSubstr("<td>no networks</td>"));
}

TEST(Engines, BestEngineAndPrecisionProfile) {
  Rendered r(kEngines);
  const std::string table = detail::targetsTable(r.page, r.rec);
  EXPECT_THAT(table, HasSubstr("<section><h2>Best engine per workload</h2>"));
  EXPECT_THAT(table, HasSubstr("<tr><td>resnet50</td><td><span class='chip'><i class='dot r-npu'></i>NPU</span></td>"
                               "<td>Core ML NPU</td><td>fp16</td><td class='n'>1.23</td></tr>"));
  // The target "mlx:other" is not in the record, so its id stands in for the name; a null
  // precision leaves the cell empty and a text figure becomes a dash.
  EXPECT_THAT(table, HasSubstr("<tr><td>vit</td><td><span class='chip'><i class='dot r-gpu'></i>GPU</span></td><td>"
                               "mlx:other</td><td></td><td class='n'>\xE2\x80\x94</td></tr>"));
  EXPECT_THAT(table, HasSubstr("<td>Core ML NPU</td><td>fp16</td><td class='n'>1/2</td><td class='n'>1/2</td><td "
                               "class='n'>\xE2\x80\x94</td></tr>"));
  // The fixture has the number 1 here instead of true: one count accepts it (1/1), the other takes
  // only a real true (0/1).
  EXPECT_THAT(table, HasSubstr("<td>a8w8</td><td class='n'>1/1</td><td class='n'>0/1</td><td class='n'>1.80&times;"
                               "</td></tr>"));
  // No workloads give 0/0 without failing, and a speedup that is text becomes a dash that keeps
  // its times sign, unlike the plain dash in the fp16 row.
  EXPECT_THAT(table, HasSubstr("<td>w4</td><td class='n'>0/0</td><td class='n'>0/0</td><td class='n'>\xE2\x80\x94"
                               "&times;</td></tr>"));

  // Without scored targets the best-engine table is left out too, although the record has an entry
  // for it.
  Rendered none(R"({"scores": {"targets": {}, "best_engine": {"a": {"tops": 1}}}})");
  EXPECT_EQ(detail::targetsTable(none.page, none.rec), "");
}

TEST(Engines, DeliveredCellsNeedNumbers) {
  // The delivered figure is the text "0.5": here that throws, while a text figure in the
  // best-engine table only shows a dash.
  Rendered r(R"({"scores": {"targets": {"x:gpu": {"role": "gpu", "overall": {"tops": "0.5", "complete": true}}}}})");
  EXPECT_THROW(detail::targetsTable(r.page, r.rec), TypeError);
}

TEST(LargePeak, RowsPerRole) {
  Rendered r(kEngines);
  const std::string table = detail::largePeak(r.page, r.rec);
  // 3.04 is shown with one decimal, the precision in capitals, and the engine by the name
  // belonging to the id's "mlx" part, not by the target's own name.
  EXPECT_THAT(table, HasSubstr("<tr><td><span class='chip'><i class='dot r-gpu'></i>GPU</span></td><td class='n "
                               "strong'>3.0</td><td>BF16</td><td>MLX</td><td class='faint'>peak_big</td></tr>"));
  // Text for the figure gives a dash, a null precision reads NONE, and the absent workload leaves
  // its cell empty.
  EXPECT_THAT(table, HasSubstr("<td class='n strong'>\xE2\x80\x94</td><td>NONE</td><td>Core ML</td><td "
                               "class='faint'></td></tr>"));
  Rendered none(R"({"scores": {"large_peak": {}}})");
  EXPECT_EQ(detail::largePeak(none.page, none.rec), "");
}

}  // namespace
}  // namespace velkora::report
