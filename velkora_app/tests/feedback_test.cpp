// Live run feedback and final score texts as tables: what a landed entry
// writes, the headline of a record, the settle texts and the box note.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/feedback.hpp"
#include "velkora/run/box.hpp"

namespace velkora::app {
namespace {

using Texts = std::vector<std::string>;

// Feeds hand-built entry and record maps to landing, headline, settleCandidates and boxNoteOf and
// checks the texts, colours and figures they return. Most tests are tables whose rows hold a label
// for SCOPED_TRACE, an input and the expected result, run by one loop. The Landing tests share a
// home state that supplies row labels and units, while two TargetTexts map target ids to display
// names and to unit ids. The FinalTexts tests need no home state: their input is a finished record
// or plain values.
HomeState plannedHome() {
  HomeState s;
  // Telemetry prints the label of a matching row, so workload resnet reads "ResNet-50". Workload
  // bert has no row here and appears under its raw key.
  s.rows = {{"peak", "Peak (matrix)"}, {"resnet", "ResNet-50"}};
  // The last field is the label that telemetry prints, as in "ResNet-50 · NPU". No unit stands for
  // the role tpu, which is what the fallback rows of the telemetry table rely on.
  s.units = {Unit{"cpu", "cpu", "", "CPU"}, Unit{"gpu0", "igpu", "", "iGPU"}, Unit{"npu0", "npu", "M3", "NPU"}};
  return s;
}

// The stats map is taken as given, so a row lists just the figures it is about. Keys in extra land
// on the entry itself, beside stats and not inside it, and are set last, so a key that repeats a
// default replaces it.
Map npuEntry(Map stats, Map extra = {}) {
  Map e{{"workload", "resnet"},
        {"target", "coreml:ane"},
        {"role", "npu"},
        {"variant_id", "resnet.int8"},
        {"stats", std::move(stats)}};
  for (auto& [k, v] : extra) e.set(k, v);
  return e;
}

TEST(Landing, TelemetryLines) {
  const Color npu = unitColor("npu");
  // The rows pin the number formats. Tops get two decimals, 12.3456 giving 12.35. The decimals of
  // a time follow from its unrounded value: 10.0 prints as 10.0, but 9.999 is below ten, gets two
  // decimals and prints as 10.00. An agreement of 0.987 becomes 98.7%, and a cosine of 0.99991
  // rounds to 1.000.
  const struct {
    const char* what;
    Map entry;
    // Candidates run from the longest to the shortest. Two parts give the full line and then the
    // line without its last part, and a single part gives one line. An entry with stats but
    // nothing to print, such as ips alone, expects nullopt.
    std::optional<Texts> telemetry;
    // Must be set in each row that sets telemetry, because the loop dereferences it there.
    std::optional<Color> color;
  } cases[] = {
      {"only tops, no precision", npuEntry({{"tops", 12.3456}}), Texts{"ResNet-50 · NPU  12.35 TOPS"}, npu},
      {"precision in the head", npuEntry({{"tops", 1.0}}, {{"precision", "int8"}}),
       Texts{"ResNet-50 · NPU int8  1.00 TOPS"}, npu},
      {"10 ms with one decimal, then the residency",
       npuEntry({{"median_ms", 10.0}, {"placement", Map{{"accel_pct", 87.6}}}}),
       Texts{"ResNet-50 · NPU  10.0 ms  ·  88% on NPU", "ResNet-50 · NPU  10.0 ms"}, npu},
      {"below 10 ms with two", npuEntry({{"median_ms", 9.999}}), Texts{"ResNet-50 · NPU  10.00 ms"}, npu},
      {"failed gate and one crash", npuEntry({{"gate_pass", false}}, {{"crashed_attempts", List{Map{{"attempt", 2}}}}}),
       Texts{"ResNet-50 · NPU  accuracy FAIL  ·  attempt 2 crashed", "ResNet-50 · NPU  accuracy FAIL"}, npu},
      {"several crashes", npuEntry({{"ips", 1.0}}, {{"crashed_attempts", List{Map{}, Map{}, Map{}}}}),
       Texts{"ResNet-50 · NPU  3 attempts crashed"}, npu},
      {"argmax agreement", npuEntry({{"fidelity_task", List{"argmax_agree", 0.987}}}),
       Texts{"ResNet-50 · NPU  98.7% match"}, npu},
      {"another task metric", npuEntry({{"fidelity_task", List{"top5", 0.5}}}), Texts{"ResNet-50 · NPU  cos 0.500"},
       npu},
      {"a task metric that is no number falls back",
       npuEntry({{"fidelity_task", List{"top5", "?"}}, {"fidelity_cos", 0.99991}}), Texts{"ResNet-50 · NPU  cos 1.000"},
       npu},
      {"stats with nothing to tell", npuEntry({{"ips", 5.0}}), std::nullopt, std::nullopt},
      {"a cpu entry has no residency part",
       Map{{"workload", "resnet"},
           {"target", "x:cpu"},
           {"role", "cpu"},
           {"stats", Map{{"tops", 2.0}, {"placement", Map{{"accel_pct", 0.0}}}}}},
       Texts{"ResNet-50 · CPU  2.00 TOPS"}, unitColor("cpu")},
      {"a role without a unit is named as it is, in muted",
       Map{{"workload", "bert"}, {"role", "tpu"}, {"stats", Map{{"tops", 1.0}}}}, Texts{"bert · tpu  1.00 TOPS"},
       tokens::muted},
      {"no role at all", Map{{"workload", "bert"}, {"stats", Map{{"tops", 1.0}}}}, Texts{"bert · ?  1.00 TOPS"},
       tokens::muted},
      {"peak entry",
       Map{{"workload", "peak_4096x4096"}, {"kind", "peak"}, {"role", "cpu"}, {"stats", Map{{"tops", 3.0}}}},
       Texts{"Peak 4096x4096 · CPU  3.00 TOPS"}, unitColor("cpu")},
      {"no stats, an error", Map{{"workload", "resnet"}, {"target", "coreml:ane"}, {"error", "crashed (signal 11)"}},
       Texts{"ResNet-50  ·  Neural Engine  ·  crashed (signal 11)"}, tokens::muted},
      {"empty stats, no error, unknown target", Map{{"workload", "resnet"}, {"target", "x:y"}, {"stats", Map{}}},
       Texts{"ResNet-50  ·  x:y  ·  failed"}, tokens::muted},
      {"nothing known", Map{}, Texts{"?  ·  target  ·  failed"}, tokens::muted},
  };
  TargetTexts names, groups;
  // This name shows in the lines of entries without stats. Target x:y is left out of the table on
  // purpose, so its raw id is expected in the text.
  names.set("coreml:ane", "Neural Engine");
  // The value is a unit id from plannedHome, not a label.
  groups.set("coreml:ane", "npu0");
  groups.set("x:cpu", "cpu");
  const HomeState home = plannedHome();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Landing l = landing(c.entry, home, names, groups);
    EXPECT_EQ(l.telemetry, c.telemetry);
    EXPECT_EQ(l.telemetryColor, c.color);
    if (c.telemetry) {
      // An ASSERT, because the lines below dereference the optional.
      ASSERT_TRUE(l.flash.has_value());
      EXPECT_EQ(l.flash->key, "telemetry");
      EXPECT_EQ(l.flash->to, *c.color);
      EXPECT_EQ(l.flash->seconds, 0.7);
      const Value entry(c.entry);
      const Value& stats = entry["stats"];
      // A missing stats key and an empty stats map both count as not measured. Both occur in the
      // table, and both expect the error text, or "failed" when the entry has none.
      const bool measured = stats.isMap() && !stats.asMap().empty();
      // The flash ends on the line's own colour in both cases. A measured entry starts from that
      // colour mixed 0.55 of the way to white, a failed one from the plain text colour.
      EXPECT_EQ(l.flash->from, measured ? lerpColor(*c.color, tokens::white, 0.55) : tokens::text);
    } else {
      // No new line means no flash either, so an entry with nothing to tell leaves no visual trace
      // in the telemetry.
      EXPECT_FALSE(l.flash.has_value());
    }
  }
}

// Separates the title, which each entry gets, from the post to the live chart, which is held back
// for a later provisional attempt, a failed gate, a low accelerator share or missing stats. A
// first provisional attempt is posted.
TEST(Landing, TitlesAndTheLiveChart) {
  // Passes each condition for posting. The rows that expect no post change one aspect of it, or
  // leave the stats out, so a failing row points at one rule.
  const Map good{{"tops", 4.0}, {"ips", 10.0}, {"gate_pass", true}, {"placement", Map{{"accel_pct", 100.0}}}};
  const struct {
    const char* what;
    Map entry;
    const char* title;
    bool posted;
  } cases[] = {
      {"one attempt", npuEntry(good, {{"precision", "int8"}}), "LAST RESULT", true},
      {"median of three", npuEntry([&] {
         Map s = good;
         // The number in the title is the length of this list: three elements give "MEDIAN OF 3
         // ATTEMPTS".
         s.set("attempts", List{1, 2, 3});
         return s;
       }()),
       "LAST RESULT · MEDIAN OF 3 ATTEMPTS", true},
      {"provisional first attempt", npuEntry(good, {{"provisional", true}, {"attempt", 1}}),
       "LAST RESULT · ATTEMPT 1, MORE TO COME", true},
      {"a later attempt is not posted",
       npuEntry(good, {{"provisional", true}, {"attempt", 3}, {"attempts_planned", 5}}), "LAST RESULT · ATTEMPT 3 OF 5",
       false},
      {"a failed gate does not count", npuEntry([&] {
         Map s = good;
         // Replaces the true that was copied from good, while the tops stay valid, so the gate
         // alone holds the post back.
         s.set("gate_pass", false);
         return s;
       }()),
       "LAST RESULT", false},
      {"too little on the accelerator", npuEntry([&] {
         Map s = good;
         // Swaps the share of 100 for 40. The table shows that 100 is posted and 40 is not,
         // without fixing where the limit lies between them.
         s.set("placement", Map{{"accel_pct", 40.0}});
         return s;
       }()),
       "LAST RESULT", false},
      {"no stats", Map{{"workload", "resnet"}}, "LAST RESULT", false},
  };
  TargetTexts names, groups;
  // The names table stays empty, since neither the titles nor the posts checked here contain a
  // target's display name.
  groups.set("coreml:ane", "npu0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Landing l = landing(c.entry, plannedHome(), names, groups);
    EXPECT_EQ(l.lastTitle, c.title);
    // Stops the test on a mismatch, before the block below reads through an empty optional.
    ASSERT_EQ(l.post.has_value(), c.posted);
    if (c.posted) {
      EXPECT_EQ(l.post->rowKey, "resnet");
      EXPECT_EQ(l.post->unitId, "npu0");
      EXPECT_EQ(l.post->tops, std::optional<double>(4.0));
      // The key joins target and variant id with an @, which keeps the same variant on two targets
      // apart.
      EXPECT_EQ(l.post->variantKey, "coreml:ane@resnet.int8");
    }
  }
  // The workload is peak_mm, but the post has to go to the row key "peak" that plannedHome lists.
  // The entry's precision travels with the post.
  const Map peak{{"workload", "peak_mm"}, {"kind", "peak"},      {"target", "coreml:ane"}, {"role", "npu"},
                 {"variant_id", "v"},     {"precision", "fp16"}, {"stats", good}};
  const Landing l = landing(peak, plannedHome(), names, groups);
  ASSERT_TRUE(l.post.has_value());
  EXPECT_EQ(l.post->rowKey, "peak");
  EXPECT_EQ(l.post->precision, std::optional<std::string>("fp16"));
}

TEST(FinalTexts, Headline) {
  // The score in the second row names its target by this id, and the label then comes from the
  // unit behind the target's device.
  const Map npuTarget{{"id", "coreml:ane"}, {"role", "npu"}, {"device", Map{{"kind", "npu"}, {"id", "npu0"}}}};
  const struct {
    const char* what;
    Map record;
    // False is also the expectation for records that carry no comparable key at all.
    bool comparable;
    // Two reasons for a missing figure are kept apart. A peak map whose tops is null means that no
    // result had verified math; a null peak, or no scores at all, means that the test did not run.
    std::optional<std::string> note;
    // The integer 2 in a record reads as 2.0. An infinite figure is treated like a missing
    // headline, so neither tops nor label is expected for it.
    std::optional<double> tops;
    // Role label, a space and the upper-case precision. With an unknown role and no precision that
    // leaves a question mark followed by the space.
    std::optional<std::string> label;
  } cases[] = {
      {"role label",
       {{"comparable", true},
        {"scores", Map{{"velkora", Map{{"tops", 11.0}, {"role", "npu"}, {"precision", "int8"}}}}}},
       true,
       std::nullopt,
       11.0,
       "NPU INT8"},
      {"the unit of the target, large batch, unstable",
       {{"targets", List{npuTarget}},
        {"scores", Map{{"velkora", Map{{"tops", 2},
                                       {"role", "npu"},
                                       {"target", "coreml:ane"},
                                       {"precision", "fp16"},
                                       {"tier", "large"},
                                       {"stable", false}}}}}},
       false,
       "unstable",
       2.0,
       "NPU FP16 · large batch"},
      {"no precision, unknown role",
       {{"scores", Map{{"velkora", Map{{"tops", 1.0}, {"role", "tpu"}}}}}},
       false,
       std::nullopt,
       1.0,
       "? "},
      {"a peak without verified math",
       {{"scores", Map{{"velkora", Value()}, {"targets", Map{{"coreml:ane", Map{{"peak", Map{{"tops", Value()}}}}}}}}}},
       false,
       "no peak result with verified math",
       std::nullopt,
       std::nullopt},
      {"no peak test",
       {{"scores", Map{{"targets", Map{{"coreml:ane", Map{{"peak", Value()}}}}}}}},
       false,
       "peak test did not run",
       std::nullopt,
       std::nullopt},
      {"no scores", {}, false, "peak test did not run", std::nullopt, std::nullopt},
      {"a headline whose figure is not finite",
       {{"scores", Map{{"velkora", Map{{"tops", std::numeric_limits<double>::infinity()}}}}}},
       false,
       "peak test did not run",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Headline h = headline(Value(c.record));
    EXPECT_EQ(h.comparable, c.comparable);
    EXPECT_EQ(h.note, c.note);
    EXPECT_EQ(h.tops, c.tops);
    EXPECT_EQ(h.label, c.label);
  }
}

TEST(FinalTexts, SettleCandidatesAndSigns) {
  // The head includes the label part. The rows with an empty or missing label therefore write
  // their shorter head out in full.
  const std::string head = "Velkora  11.0 TOPS  ·  NPU INT8";
  // Candidates are ordered by preference, from the fullest text to the bare head. With a delta of
  // -4.5 the short form reads -4%, because a tie rounds to the even digit.
  const struct {
    const char* what;
    bool newBest;
    std::optional<double> delta;
    // Used only when there is no delta: the third row passes both, and the note appears in none of
    // its texts.
    std::optional<std::string> note;
    std::optional<std::string> label;
    Texts texts;
  } cases[] = {
      {"new best against 10.0",
       true,
       10.0,
       std::nullopt,
       "NPU INT8",
       {head + "  ·  +10.0%  ·  best", head + "  ·  new best", "Velkora 11.0 TOPS · best", head}},
      {"new best, no delta",
       true,
       std::nullopt,
       std::nullopt,
       "NPU INT8",
       {head + "  ·  new best", "Velkora 11.0 TOPS · best", head}},
      {"slower than before",
       false,
       -4.5,
       "ignored with a delta",
       "NPU INT8",
       {head + "  ·  -4.5% vs prev", head + "  ·  -4.5%", "Velkora 11.0 TOPS · -4%", head}},
      {"a note",
       false,
       std::nullopt,
       "not comparable",
       "",
       {"Velkora  11.0 TOPS  ·  not comparable", "Velkora  11.0 TOPS"}},
      {"nothing to add", false, std::nullopt, std::nullopt, std::nullopt, {"Velkora  11.0 TOPS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(settleCandidates(c.newBest, c.delta, c.note, c.label, 11.0), c.texts);
  }
  // The sign comes from the value before rounding, so -0.04 keeps its minus although its digits
  // round to zero. An exact zero gets a plus.
  EXPECT_EQ(signedFixed(1, -0.04), "-0.0");
  EXPECT_EQ(signedFixed(0, 0.0), "+0");
  EXPECT_EQ(signedFixed(1, 2.25), "+2.2");  // Python's rounding of the exact binary value
}

TEST(FinalTexts, BoxNote) {
  // Both cards get the same model, which makes them comparable with each other. The id links a
  // target to its scores, and the key links it to the box's per_card units.
  auto card = [](const std::string& id, const std::string& key) {
    return Map{
        {"id", id},           {"backend", "cuda"},
        {"role", "gpu"},      {"name", id},
        {"vendor", "NVIDIA"}, {"device", Map{{"kind", "dgpu"}, {"model", "NVIDIA GeForce RTX 4090"}, {"id", key}}}};
  };
  // The card_tops follow the order of per_card and add up to the box total: 90 + 80 = 170.
  const Map box{{"tops", 170.0},
                {"per_card", List{Map{{"unit", "pci-10de-x#0"}}, Map{{"unit", "pci-10de-x#1"}}}},
                {"card_tops", List{90.0, 80.0}}};
  // The warning is computed from these single-card peaks. The median of 100 and 80 is 90, and 80 /
  // 90 = 0.889 gives the 89 %. The mean of the card_tops, 85, would give 94 %.
  const Map record{{"targets", List{card("cuda:0", "pci-10de-x#0"), card("cuda:1", "pci-10de-x#1")}},
                   {"scores", Map{{"targets", Map{{"cuda:0", Map{{"role", "gpu"}, {"peak", Map{{"tops", 100.0}}}}},
                                                  {"cuda:1", Map{{"role", "gpu"}, {"peak", Map{{"tops", 80.0}}}}}}},
                                  {"box", Map{{"gpu", box}}}}}};
  // The second card is at 80 / 90 of the identical cards' median.
  EXPECT_EQ(boxNoteOf(Value(record)),
            std::optional<std::string>(boxLine("gpu", box) + "  ·  ! dGPU 2 (RTX 4090) at 89 %"));
  // A record without scores yields no note at all, not an empty string.
  EXPECT_FALSE(boxNoteOf(Value(Map{})).has_value());
}

}  // namespace
}  // namespace velkora::app
