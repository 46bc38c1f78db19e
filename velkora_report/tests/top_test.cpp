// The top of the page: warning boxes and notes, the hero, the change
// against the previous run and the "Processors" table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora::report {
namespace {

using testing::count;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Rendered;

// Two targets of one engine and no entries: the presence of the targets is enough to bring the
// local-only box.
constexpr const char* kLocalOnlyTargets = R"({"targets": [
  {"id": "onnxruntime:trt-rtx-gpu", "role": "gpu"}, {"id": "onnxruntime:trt-rtx-gpu-1", "role": "gpu"}]})";

std::string warningsOf(const char* json, PageOptions options = {}) {
  Rendered r(json, std::move(options));
  return detail::warnings(r.page, r.rec);
}

TEST(Warnings, PublicResultAndLocalOnlyLinks) {
  PageOptions sent;
  sent.sharedName = "20250301-102030_0123abcd.shared.html";
  sent.upload = UploadState{"sent", "ABCD-EF01-2345", "https://site.example/verify/ABCD-EF01-2345"};
  // The public result has to come first, ahead of the local-only box. Its link text is the address
  // without the scheme, while the href keeps it in full.
  const std::string boxes = warningsOf(kLocalOnlyTargets, sent);
  EXPECT_TRUE(
      boxes.starts_with("<div class='warn' role='note'><b>Your public result:</b> <a "
                        "href='https://site.example/verify/ABCD-EF01-2345'>site.example/verify/ABCD-EF01-2345</a>"
                        "</div>"));
  // Both targets belong to the same engine, so they share one box.
  EXPECT_EQ(count(boxes, "local only (NVIDIA licence).</b> Its results are not published."), 1u);
  EXPECT_THAT(boxes, HasSubstr("The uploaded result, without "));
  EXPECT_THAT(boxes, HasSubstr(": <a href='https://site.example/verify/ABCD-EF01-2345'>site.example/verify/"
                               "ABCD-EF01-2345</a> (<a href='20250301-102030_0123abcd.shared.html'>local copy</a>)."
                               "</div>"));

  // Without an upload there is no public address, so the box links to the shared file by its name.
  PageOptions none;
  none.sharedName = "x.shared.html";
  EXPECT_THAT(warningsOf(kLocalOnlyTargets, none), HasSubstr(": <a href='x.shared.html'>the shared report</a>.</div>"));
  // While the upload is queued the link still goes to the local file, with a clause that says when
  // the public link will appear.
  PageOptions queued = none;
  queued.upload = UploadState{"queued", std::nullopt, std::nullopt};
  EXPECT_THAT(warningsOf(kLocalOnlyTargets, queued),
              HasSubstr("<a href='x.shared.html'>the shared report</a> (queued: the link to the uploaded result "
                        "appears once it is sent).</div>"));
  EXPECT_EQ(warningsOf(R"({"targets": [{"id": "coreml:npu"}]})"), "");
}

TEST(Warnings, NotesTable) {
  struct Case {
    const char* record;
    std::vector<std::string> notes;  // the start of each note, in order
  };
  // Power and comparability notes need a real false: null and 0 give none. A diagnostics run
  // silences the quick note. A null headline brings the note on the missing peak, but an empty
  // scores object does not. In the last case the notes follow the order NPU, GPU, CPU although the
  // record lists the CPU first, and the unstable NPU peak adds no fourth note.
  const Case cases[] = {
      {R"({"system": {"on_ac_power": false, "low_power_mode": 1}})", {"Measured on battery power.", "Low Power Mode"}},
      {R"({"system": {"on_ac_power": null}})", {}},
      {R"({"config": {"mode": "diagnostics", "quick": true}})", {"Diagnostics run:"}},
      {R"({"config": {"mode": "benchmark", "quick": true}})", {"Quick run"}},
      {R"({"comparable": false, "not_comparable_because": ["a <b>", 3]})",
       {"Not comparable with other runs: a &lt;b&gt;; 3. Shown, but never used"}},
      {R"({"comparable": 0})", {}},
      {R"({"scores": {"velkora": null, "peak": {}}})", {"No engine produced a peak-test result"}},
      {R"({"scores": {}})", {}},
      {R"({"scores": {"velkora": {"tops": 1, "role": "npu"}, "delivered": {"gpu": {"verified": false}}}})",
       {"Some real-network results have no accuracy reference"}},
      {R"({"scores": {"velkora": {"tops": 1, "role": "npu"},
           "delivered": {"cpu": {"stable": false}, "npu": {"stable": false}},
           "peak": {"npu": {"tops": 1, "stable": false}, "gpu": {"tops": 1, "stable": false}}}})",
       {"NPU delivered TOPS are unstable", "The GPU peak is unstable between attempts. Shown, but not ranked.",
        "CPU delivered TOPS are unstable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const std::string boxes = warningsOf(c.record);
    // The count catches a note too many, which the search below would miss. The search then starts
    // from the place of the previous note, so the notes must also come in the order given.
    EXPECT_EQ(count(boxes, "<div class='warn' role='note'><b>Note</b> "), c.notes.size()) << boxes;
    std::size_t at = 0;
    for (const std::string& n : c.notes) {
      const std::size_t found = boxes.find("<b>Note</b> " + n, at);
      ASSERT_NE(found, std::string::npos) << n << "\n" << boxes;
      at = found;
    }
  }
}

// The CPU's delivered figure is zero, which is a number and yet no result worth a place in the
// summary line. The name contains angle brackets so that its escaping can be seen.
constexpr const char* kHeadline = R"({"id": "this-run", "comparable": true, "score_version": "3.3",
  "scores": {"velkora": {"tops": 9.5, "role": "npu", "name": "Core ML <NPU>", "precision": "fp16",
                         "workload": "peak_4096x4096x8"},
             "delivered": {"npu": {"tops": 1.234}, "cpu": {"tops": 0}}}})";

TEST(Hero, DeltaAgainstThePreviousComparableRun) {
  const Value rec = parseJson(kHeadline);
  // The score is taken as a Value so that a row can hold a boolean or text as well as a number.
  // The defaults match the headline record, so a plain row is a candidate for comparison.
  auto row = [](const char* id, Value score, bool comparable = true, const char* version = "3.3") {
    return Value(Map{{"id", id}, {"comparable", comparable}, {"score_version", version}, {"score", std::move(score)}});
  };
  struct Case {
    List history;
    std::optional<double> delta;
  };
  // Rows run from oldest to newest and are searched from the end. Against 10.0 the change is (9.5
  // - 10.0) / 10.0 = -5%, and against 5.0 it is +90%. The run's own row is skipped, or a report
  // made after saving would compare the run with itself. In the last case true and "4" are not
  // numbers and 0.0 cannot be a divisor, so the search goes back to 10.0.
  const Case cases[] = {
      {{}, std::nullopt},
      {{row("this-run", 5.0)}, std::nullopt},
      {{row("a", 10.0)}, -5.0},
      {{row("a", 10.0), row("b", 5.0)}, 90.0},               // the most recent candidate
      {{row("a", 10.0), row("b", 5.0, false)}, -5.0},        // not comparable
      {{row("a", 10.0), row("b", 5.0, true, "3.2")}, -5.0},  // another score version
      {{row("a", 10.0), row("b", true), row("c", 0.0), row("d", "4")}, -5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pyRepr(Value(c.history)));
    const std::optional<double> d = detail::delta(rec, c.history);
    ASSERT_EQ(d.has_value(), c.delta.has_value());
    if (d) {
      EXPECT_DOUBLE_EQ(*d, *c.delta);
    }
  }
  // A run that is not comparable itself gets no change, however suitable the history is.
  EXPECT_FALSE(
      detail::delta(parseJson(R"({"comparable": false, "scores": {"velkora": {"tops": 1}}})"), {row("a", 10.0)}));
}

TEST(Hero, MainPanelPerRole) {
  Rendered r(kHeadline);
  const std::string hero = detail::hero(
      r.page, r.rec, {Value(Map{{"id", "a"}, {"comparable", true}, {"score_version", "3.3"}, {"score", 10.0}})});
  EXPECT_THAT(hero, HasSubstr("<div class='hero-num'>9.5<span class='hero-unit'> TOPS</span></div>"
                              "<div class='hero-label'>Velkora score &middot; NPU &middot; Core ML &lt;NPU&gt; "
                              "&middot; FP16</div>"));
  // The summary names the NPU alone, because the CPU's zero is left out of it, although the CPU
  // still gets a tile reading 0.00. The change of -5.0% comes from 9.5 against the saved 10.0.
  EXPECT_THAT(hero, HasSubstr("<div class='hero-sub'>Peak on the built-in matrix test (4096&times;4096 &middot; 8 "
                              "layers), outputs checked against a float32 reference<br>Real networks (delivered "
                              "TOPS, geometric mean): NPU 1.23<br>&minus;5.0% vs previous run</div>"));
  // Tiles per role: the delivered figures of the roles present.
  EXPECT_THAT(hero, HasSubstr("<div class='tile'><div class='tile-v'>1.23</div><div class='tile-l'>NPU delivered TOPS, "
                              "real networks</div></div>"));
  EXPECT_THAT(hero, HasSubstr("<div class='tile-v'>0.00</div><div class='tile-l'>CPU delivered TOPS"));

  // A null scores value still gives a complete hero section, with a dash for the figure, a
  // sentence that explains it and an empty tile area.
  Rendered none(R"({"scores": null})");
  EXPECT_EQ(detail::hero(none.page, none.rec, {}),
            "<section class='hero'><div class='hero-main'><div class='hero-num muted'>&mdash;</div><div "
            "class='hero-label'>Velkora score</div><div class='hero-sub'>No peak-test result with verified math in "
            "this run.</div></div><div class='tiles'></div></section>");
}

TEST(Hero, TilesInRoleOrderAndTheirFailures) {
  // The record lists the CPU first, but the NPU's tile must come before it. Peak tiles precede
  // delivered ones, so the GPU, which has an empty peak and a delivered figure, ends up after the
  // CPU.
  Rendered r(R"({"scores": {"peak": {"cpu": {"tops": 0.5, "precision": "fp32", "name": "CPU"},
    "npu": {"tops": 20.04, "precision": "fp16", "name": "ANE", "stable": false}, "gpu": {}},
    "delivered": {"gpu": {"tops": 1.0, "stable": false}}}})");
  const std::string hero = detail::hero(r.page, r.rec, {});
  const std::size_t npu = hero.find("NPU peak TOPS &middot; FP16 &middot; ANE &middot; unstable");
  const std::size_t cpu = hero.find("CPU peak TOPS &middot; FP32 &middot; CPU</div>");
  const std::size_t gpu = hero.find("GPU delivered TOPS, real networks &middot; unstable");
  ASSERT_NE(npu, std::string::npos) << hero;
  ASSERT_NE(cpu, std::string::npos) << hero;
  ASSERT_NE(gpu, std::string::npos) << hero;
  EXPECT_LT(npu, cpu);
  EXPECT_LT(cpu, gpu);
  EXPECT_THAT(hero, HasSubstr("<div class='tile-v'>20.0</div>"));
  EXPECT_THAT(hero, Not(HasSubstr("GPU peak")));

  // A figure that is text, or missing from an object that has other fields, is an error here. An
  // empty object, like the GPU peak above, just gives no tile.
  for (const char* bad : {R"({"scores": {"peak": {"npu": {"tops": "20"}}}})",
                          R"({"scores": {"delivered": {"npu": {"stable": true}}}})"}) {
    Rendered b(bad);
    EXPECT_THROW(detail::hero(b.page, b.rec, {}), TypeError) << bad;
  }
}

TEST(Hero, TokenRateTiles) {
  struct Case {
    const char* llm;
    const char* tile;  // empty: no tile
  };
  // Rates are rounded to whole numbers with halves going to even, so 1234.5 shows as 1,234 and
  // 52.5 as 52. Where CPU and NPU are level at 10, the tile names the CPU. The residency clause
  // appears for a run that was not on the accelerator, and 40.4 is shown as 40%. Zero, text and a
  // workload that is no object leave the tile out.
  const Case cases[] = {
      {R"({"llm_decode": {"gpu": {"tokens_per_s": 1234.5, "on_accel": true}}})",
       "<div class='tile-v'>1,234</div><div class='tile-l'>tokens/s &middot; llm_decode (GPU)</div>"},
      {R"({"w": {"cpu": {"tokens_per_s": 10}, "npu": {"tokens_per_s": 10, "on_accel": false}}})",
       "<div class='tile-v'>10</div><div class='tile-l'>tokens/s &middot; w (CPU)</div>"},
      {R"({"w": {"npu": {"tokens_per_s": 52.5, "on_accel": false, "residency_pct": 40.4}}})",
       "<div class='tile-v'>52</div><div class='tile-l'>tokens/s &middot; w (NPU, only 40% on NPU)</div>"},
      // Without a residency figure the tile is shown without its clause.
      {R"({"w": {"npu": {"tokens_per_s": 52.5, "on_accel": false}}})",
       "<div class='tile-v'>52</div><div class='tile-l'>tokens/s &middot; w (NPU)</div>"},
      {R"({"w": {"npu": {"tokens_per_s": 0}}})", ""},
      {R"({"w": {"npu": {"tokens_per_s": "fast"}}})", ""},
      {R"({"w": "none"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.llm);
    Rendered r(std::string(R"({"scores": {"llm": )") + c.llm + "}}");
    const std::string hero = detail::hero(r.page, r.rec, {});
    // An empty expectation means that no token tile may appear at all, which has to be checked by
    // absence, since every text contains the empty string.
    if (*c.tile == '\0') EXPECT_THAT(hero, Not(HasSubstr("tokens/s")));
    else EXPECT_THAT(hero, HasSubstr(c.tile));
  }
  // A residency that is text is an error, even though on_accel is not given here. This is stricter
  // than the rate, where text merely drops the tile.
  Rendered text(R"({"scores": {"llm": {"w": {"npu": {"tokens_per_s": 5, "residency_pct": "most"}}}}})");
  EXPECT_THROW(detail::hero(text.page, text.rec, {}), TypeError);
}

// Two runtimes, coreml:gpu and mlx:gpu, name the same device id gpu0, so the four targets make
// three units. The GPU's figures are split so that Core ML leads at the ordinary peak, 2.0 to 1.0,
// while MLX has the highest figure of all, its large peak of 3.0.
constexpr const char* kUnits = R"({"system": {"cpu": "AMD EPYC 7B13"},
  "targets": [
    {"id": "coreml:npu", "role": "npu", "device": {"kind": "npu", "model": "", "id": "npu0"}},
    {"id": "coreml:gpu", "role": "gpu", "device": {"kind": "igpu", "model": "Radeon", "id": "gpu0"}},
    {"id": "mlx:gpu", "role": "gpu", "device": {"kind": "igpu", "model": "Radeon", "id": "gpu0"}},
    {"id": "coreml:cpu", "role": "cpu", "device": {"kind": "cpu", "model": "", "id": "cpu"}}],
  "scores": {"velkora": {"tops": 3.0, "role": "gpu", "target": "mlx:gpu", "precision": "fp16", "tier": "large",
                         "workload": "peak_1x2x3"},
    "targets": {
      "coreml:npu": {"role": "npu", "peak": {"tops": 1.5, "precision": "fp16"}},
      "coreml:gpu": {"role": "gpu", "peak": {"tops": 2.0, "precision": "fp16"},
                     "overall": {"tops": 0.5, "complete": true}},
      "mlx:gpu": {"role": "gpu", "peak": {"tops": 1.0, "precision": "fp16"},
                  "large_peak": {"tops": 3.0, "precision": "bf16"}, "overall": {"tops": 0.75, "complete": true}},
      "coreml:cpu": {"role": "cpu", "peak": {"tops": 0.25, "precision": "fp32", "stable": false}}}}})";

TEST(Hero, TilesPerUnitWithDeviceDescriptions) {
  Rendered r(kUnits);
  ASSERT_TRUE(r.page.perUnit());
  const std::string hero = detail::hero(r.page, r.rec, {});
  EXPECT_THAT(hero, HasSubstr("Velkora score &middot; " + detail::text(r.page.units.find("mlx:gpu")->label()) +
                              " (MLX) &middot; FP16 &middot; large batch</div>"));
  const std::size_t cpu = hero.find("CPU peak TOPS &middot; FP32 &middot; ");
  // The GPU tile takes the best of 2.0, 1.0 and 3.0 across both runtimes. That is the large peak
  // of MLX, so the tile has that result's precision, BF16, and not the FP16 of the ordinary peaks.
  const std::size_t gpu = hero.find("GPU peak TOPS &middot; BF16 &middot; large batch &middot; Radeon (MLX)");
  const std::size_t npu = hero.find("NPU peak TOPS &middot; FP16 &middot; (Core ML)");
  ASSERT_NE(cpu, std::string::npos) << hero;
  ASSERT_NE(gpu, std::string::npos) << hero;
  ASSERT_NE(npu, std::string::npos) << hero;
  // Units run CPU, GPU, NPU, whereas the tiles by role put the NPU first.
  EXPECT_LT(cpu, gpu);
  EXPECT_LT(gpu, npu);
  EXPECT_THAT(hero, HasSubstr("(Core ML) &middot; unstable</div>"));
  EXPECT_THAT(hero, HasSubstr("delivered TOPS, real networks</div>"));
  EXPECT_THAT(hero, HasSubstr("Real networks (delivered TOPS, geometric mean): "));
}

TEST(Processors, OneRowPerUnitWithItsBestRuntime) {
  Rendered r(kUnits);
  const std::string table = detail::unitsTable(r.page, r.rec);
  EXPECT_TRUE(table.starts_with("<section><h2>Processors</h2>"));
  // Four targets give three rows, because the two GPU runtimes are merged into one.
  EXPECT_EQ(count(table, "<tr><td><span class='chip'>"), 3u);
  // The GPU's best peak is MLX's large batch; Core ML reaches it too.
  EXPECT_THAT(table, HasSubstr("<td>Radeon</td><td class='n strong'>3.0 <span class='faint'>bf16 &middot; large "
                               "batch</span></td><td class='n strong'>0.75</td><td>MLX<div class='faint'>Core ML "
                               "2.0</div></td>"));
  // A unit without an overall result keeps its row and shows a dash for the delivered figure.
  EXPECT_THAT(table, HasSubstr("<td class='n strong'>&mdash;</td><td>Core ML</td>"));

  // Without device descriptions there are no units to list, so the table is left out even though
  // the target has a score.
  Rendered perRole(R"({"targets": [{"id": "coreml:npu", "role": "npu"}],
    "scores": {"targets": {"coreml:npu": {"role": "npu", "peak": {"tops": 1}}}}})");
  EXPECT_EQ(detail::unitsTable(perRole.page, perRole.rec), "");
}

}  // namespace
}  // namespace velkora::report
