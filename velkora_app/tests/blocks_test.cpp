// The blocks' geometry, texts and colours, with a measurer of 6 px per
// code point in place of a font.
#include <gtest/gtest.h>

#include <memory>

#include "velkora/app/blocks.hpp"
#include "velkora/app/text.hpp"
#include "velkora/app_testing/utc.hpp"

namespace velkora::app {
namespace {

// Counting code points, not bytes, makes "é" and "…" 6 px like any letter, so a limit divided by 6
// is the number of characters that fit: 30 px holds five.
double sixPerChar(const std::string& s) { return 6.0 * static_cast<double>(codePointCount(s)); }

// Supplies no frames: time stands still unless a test writes Motion's now, so a fade is read at
// the exact moment the test picks.
class NoTicker final : public FrameTicker {
 public:
  void start() override {}
  void stop() override {}
  bool active() const override { return false; }
};

// The callback returns a constant, so nothing Motion takes from it varies between runs. Each call
// builds a separate Motion, and no test inherits another's flashes or bars.
Motion makeMotion() {
  return Motion(std::make_shared<NoTicker>(), 34, [] { return 0.5; });
}

// Ids and names differ only in case (w0 and W0, u0 and U0), which shows which of the two a label
// uses. The state's planned flag is not set here despite the function's name; DrawingDetails sets
// it itself.
HomeState planned(std::size_t rows, std::size_t units) {
  HomeState s;
  s.rows.clear();
  s.units.clear();
  for (std::size_t i = 0; i < rows; ++i) s.rows.push_back({"w" + std::to_string(i), "W" + std::to_string(i)});
  // Kinds go by index and wrap after five, so u0 is a cpu and u1 a gpu. The colour checks on u1
  // rely on this when they expect unitFill("gpu").
  const char* kinds[] = {"cpu", "gpu", "npu", "igpu", "dgpu"};
  for (std::size_t i = 0; i < units; ++i) {
    s.units.push_back(Unit{"u" + std::to_string(i), kinds[i % 5], "", "U" + std::to_string(i)});
  }
  return s;
}

TEST(TextFit, EllipsizeAndFitFirst) {
  EXPECT_EQ(ellipsize("fits", 24, sixPerChar), "fits");
  // The result keeps one character and the ellipsis even though these 12 px exceed the 5 px limit.
  EXPECT_EQ(ellipsize("abcdef", 5, sixPerChar), "a…");      // even one character is too wide
  EXPECT_EQ(ellipsize("ab  cdef", 30, sixPerChar), "ab…");  // blanks before the cut go
  EXPECT_EQ(ellipsize("ééééé", 18, sixPerChar), "éé…");
  EXPECT_EQ(fitFirst({}, 100, sixPerChar), "");
  // "a long one" needs 60 px, while "short" needs exactly 30 and is taken, so a text as wide as
  // the limit still fits.
  EXPECT_EQ(fitFirst({"a long one", "short", "tiny"}, 30, sixPerChar), "short");
  // When no candidate fits, the last one is cut: four characters and the ellipsis fill the 30 px.
  EXPECT_EQ(fitFirst({"first too long", "last too long"}, 30, sixPerChar), "last…");
  // 109 px holds 18 characters. Without "Apple" and the bracketed part the name still has 20, so
  // it is cut to 17 and the ellipsis. The next check loses its brackets although all 14 characters
  // would fit.
  EXPECT_EQ(fitTargetName("Apple M3 Max Neural Engine (ANE)", 109, sixPerChar), "M3 Max Neural Eng…");
  EXPECT_EQ(fitTargetName("Apple M3 (GPU)", 109, sixPerChar), "Apple M3");
  // A dot is added by 0.42 and again by 0.84, and at 1.25 the cycle is back at one dot.
  EXPECT_EQ(waitingDots(0), ".");
  EXPECT_EQ(waitingDots(0.42), "..");
  EXPECT_EQ(waitingDots(0.84), "...");
  EXPECT_EQ(waitingDots(1.25), ".");
}

TEST(LiveChart, Geometry) {
  // Both counts tighten the chart: a fourth row narrows the gaps, six rows also thin the bars, and
  // four units narrow the gaps even with a single row. An empty plan gets the same sizes as 3 x 3.
  const struct {
    std::size_t rows, units;
    LiveGeometry g;
  } cases[] = {{3, 3, {8, 3, 9}}, {4, 3, {8, 2, 6}}, {6, 3, {5, 2, 5}},
               {8, 3, {4, 2, 5}}, {1, 4, {8, 2, 6}}, {0, 0, {8, 3, 9}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.units));
    const LiveGeometry g = liveGeometry(c.rows, c.units);
    EXPECT_EQ(g.barHeight, c.g.barHeight);
    EXPECT_EQ(g.barGap, c.g.barGap);
    EXPECT_EQ(g.rowGap, c.g.rowGap);
  }
  HomeState s = planned(2, 3);
  // Each row is three 8 px bars and two 3 px gaps, 30 px; two rows, the 9 px row gap and the fixed
  // 18 and 4 make 91. A ghost adds 15, and a plan without rows still keeps the height of one.
  EXPECT_EQ(liveChartHeight(s), 2 * (3 * 8 + 2 * 3) + 18 + 9 + 4);
  s.hasGhost = true;
  EXPECT_EQ(liveChartHeight(s), 2 * 30 + 18 + 9 + 4 + 15);
  EXPECT_EQ(liveChartHeight(planned(0, 3)), 30 + 18 + 4);
}

TEST(LiveChart, TargetsLabelsAndTicks) {
  HomeState s = planned(2, 2);
  s.stats.set({"w0", "u0"}, 10.0);
  s.stats.set({"w0", "u1"}, 1.0);
  s.stats.set({"w1", "u0"}, 1e-9);
  s.stats.set({"unplanned", "u0"}, 1000.0);  // not a row: ignored by the scale
  s.ghost.values.set({"w1", "u1"}, 50.0);
  s.ghost.values.set({"w0", "u0"}, 8.0);
  s.best.set("w0", "u0");
  // The scale spans measured and ghost values of planned pairs, so the ghost's 50 sets it, not the
  // measured 10 or the unplanned 1000.
  EXPECT_EQ(liveScaleMax(s), 50.0);
  const auto targets = liveTargets(s, 312);
  // A full-scale bar is 236 px of the 312, so 10 out of 50 gives 47.2 px.
  EXPECT_DOUBLE_EQ(*targets.find({"w0", "u0"}), 10.0 / 50.0 * 236);
  EXPECT_EQ(*targets.find({"w1", "u0"}), 3.0);  // a tiny value still shows
  EXPECT_EQ(*targets.find({"w1", "u1"}), 0.0);  // no value: no bar
  // Two rows by two units: a planned pair has an entry even without a value, and the unplanned row
  // has none.
  EXPECT_EQ(targets.size(), 4u);
  // This ghost value is the scale's maximum, so its tick lands on the right edge. A pair without a
  // ghost value has no tick.
  EXPECT_EQ(liveGhostTickX(s, {"w1", "u1"}, 312), std::optional<double>(312));
  EXPECT_FALSE(liveGhostTickX(s, {"w0", "u1"}, 312).has_value());

  Motion motion = makeMotion();
  // The leader's value; the hovered pair's change against the ghost.
  const auto leader = liveValueLabel(s, motion, {"w0", "u0"}, std::nullopt, 100, 312);
  // The pair is the leader because it is in s.best. Its ghost of 8 would make a change of +25%,
  // but the change is left out while the pair is not hovered.
  ASSERT_TRUE(leader.has_value());
  EXPECT_EQ(leader->text, "10.00");
  EXPECT_EQ(leader->color, tokens::text);
  EXPECT_FALSE(leader->inside);
  // 10 against 10 / 1.12 is a ratio of 1.12, hence the +12% in the hovered label.
  s.ghost.values.set({"w0", "u0"}, 10.0 / 1.12);
  const auto hovered = liveValueLabel(s, motion, {"w0", "u0"}, PairKey{"w0", "u0"}, 251, 312);
  ASSERT_TRUE(hovered.has_value());
  EXPECT_EQ(hovered->text, "10.00  +12%");
  EXPECT_TRUE(hovered->inside);
  EXPECT_EQ(hovered->color, tokens::white);
  EXPECT_FALSE(liveValueLabel(s, motion, {"w0", "u1"}, std::nullopt, 100, 312).has_value());  // not the leader
  EXPECT_EQ(liveBarColor(s, motion, {"w0", "u1"}, PairKey{"w0", "u1"}),
            lerpColor(unitFill("gpu"), tokens::white, 0.28));
  // The label joins the row's id with the unit's name and lists the leader only, though other
  // pairs have values.
  EXPECT_EQ(liveChartLabel(s), "Live TOPS: w0 U0 10.00");
}

TEST(LiveChart, BarsFollowTheirTargetsAndTheHover) {
  HomeState s = planned(1, 2);
  Motion motion = makeMotion();
  // A bar whose key is not in the plan must be dropped, and both planned pairs get a bar. Neither
  // counts as a change: the return value tells whether a target moved, and without values they all
  // rest at 0.
  motion.bars.set("stale", BarMotion{5, 5});
  EXPECT_FALSE(retargetLiveBars(motion, s, 312));
  EXPECT_FALSE(motion.bars.contains("stale"));
  EXPECT_EQ(motion.bars.size(), 2u);
  s.stats.set({"w0", "u1"}, 2.0);
  EXPECT_TRUE(retargetLiveBars(motion, s, 312));
  // The only value is also the scale's maximum, so its bar gets the full 236 px. A second call
  // with the same state reports no change.
  EXPECT_EQ(motion.bars.find(liveBarKey({"w0", "u1"}))->target, 236.0);
  EXPECT_FALSE(retargetLiveBars(motion, s, 312));

  // Bands from y 18: the first unit covers 17..27, the second 28..38.
  EXPECT_FALSE(liveHit(s, 20).has_value());  // u0 has no value
  EXPECT_EQ(liveHit(s, 30), std::optional<PairKey>(PairKey{"w0", "u1"}));
  EXPECT_FALSE(liveHit(s, 60).has_value());

  LiveHover hover;
  hover.set(motion, s, PairKey{"w0", "u1"});
  // Leaving the bar starts a fade from the hovered colour, which the next line reads at its first
  // moment. Entering again must remove that flash.
  hover.set(motion, s, std::nullopt);
  EXPECT_EQ(motion.flashColor("barfill:w0:u1"), lerpColor(unitFill("gpu"), tokens::white, 0.28));
  hover.set(motion, s, PairKey{"w0", "u1"});
  EXPECT_FALSE(motion.flashColor("barfill:w0:u1").has_value());
  s.stats.clear();
  // The hovered pair has lost its value with the cleared stats, so follow drops the hover.
  hover.follow(s);
  EXPECT_FALSE(hover.pair().has_value());
}

// Builds runs oldest first with scores rising by one. The i % 9 keeps the day a single digit after
// the "0", so dates repeat from the tenth run on and the list order alone tells which run is
// newer.
List scored(int n, bool quick = false, double start = 1.0) {
  List rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back(Map{{"id", "r" + std::to_string(i)},
                       {"score", start + i},
                       {"quick", quick},
                       {"created", "2026-03-0" + std::to_string(1 + i % 9) + "T10:00:00+00:00"}});
  }
  return rows;
}

TEST(TrendStrip, Geometry) {
  const TrendGeometry few = trendGeometry(scored(5), 312);
  // Five runs are laid out as if there were ten, 312 / 10, and the bar stops at 16 px. Twenty runs
  // get 312 / 20 = 15.6 px each, with 3 px left between bars.
  EXPECT_DOUBLE_EQ(few.slotWidth, 31.2);
  EXPECT_DOUBLE_EQ(few.barWidth, 16.0);
  EXPECT_EQ(few.caption(), "5 runs  ·  best 5.0 TOPS");
  const TrendGeometry twenty = trendGeometry(scored(20), 312);
  EXPECT_DOUBLE_EQ(twenty.slotWidth, 15.6);
  EXPECT_DOUBLE_EQ(twenty.barWidth, 12.6);
  const TrendGeometry thirty = trendGeometry(scored(30), 312);
  // Only 24 of the 30 runs get a column. Index 0 is the last row of the list, so columns count
  // back from the newest run.
  EXPECT_EQ(thirty.columns(), 24u);
  EXPECT_EQ(thirty.run(0)["id"], Value("r29"));

  List mixed = scored(1, false, 26.0);
  // A run without a score gets no column, which leaves two of the three rows.
  mixed.push_back(Map{{"id", "none"}, {"score", Value()}});
  mixed.push_back(Map{{"id", "low"}, {"score", 1.0}, {"quick", true}});
  const TrendGeometry g = trendGeometry(mixed, 312);
  EXPECT_EQ(g.columns(), 2u);
  EXPECT_EQ(g.heights(), (std::vector<double>{2.0, 26.0}));  // below 1/13 of the top: 2 px
  // Quick runs are counted but never named as best, so a history of quick runs alone has no best
  // part.
  EXPECT_EQ(trendGeometry(scored(3, true), 312).caption(), "3 runs");
  EXPECT_EQ(trendGeometry(scored(1, true), 312).caption(), "1 run");
  EXPECT_EQ(trendLabel(trendGeometry({}, 312)), "Score trend: no recorded runs yet");
}

TEST(TrendStrip, HoverHitsAndColours) {
  // Must outlive the caption check below: a stamp of 08:00 UTC can fall on the day before in a
  // local time zone.
  testing::LocalTimeIsUtc utc;
  List rows = scored(2);
  rows.push_back(Map{{"id", "q"}, {"score", 3.25}, {"quick", true}, {"created", "2026-04-02T08:00:00+00:00"}});
  const TrendGeometry g = trendGeometry(rows, 312);
  EXPECT_EQ(trendHit(g, 311, 20), std::optional<std::size_t>(0));
  EXPECT_EQ(trendHit(g, 311, 12), std::nullopt);  // above the columns
  // One slot and half a bar in from the right edge is within the second newest column. At x 100
  // there is none, since three slots reach back only to 218.4.
  EXPECT_EQ(trendHit(g, 312 - 31.2 - 8, 20), std::optional<std::size_t>(1));
  EXPECT_EQ(trendHit(g, 100, 20), std::nullopt);
  // 3.25 is exact in binary and prints as 3.2, the even neighbour. The caption without a hover
  // counts this quick run but takes 2.0, the top full run, as best.
  EXPECT_EQ(trendHoverCaption(g, 0), "Apr 02  ·  Velkora 3.2 TOPS  ·  quick");
  EXPECT_EQ(trendHoverCaption(g, std::nullopt), "3 runs  ·  best 2.0 TOPS");
  EXPECT_EQ(trendFill(g.run(0), true), lerpColor(tokens::bg, tokens::link, 0.5));
  EXPECT_EQ(trendFill(g.run(1), false), lerpColor(tokens::bg, tokens::accent, 0.55));

  Motion motion = makeMotion();
  // The newest column starts its flash at white, and its height is read before any time has
  // passed, hence the 2 px floor.
  syncTrend(motion, g, true);
  EXPECT_EQ(motion.trend.size(), 3u);
  EXPECT_EQ(motion.flashes.find("trend:0")->from, tokens::white);
  EXPECT_EQ(trendColumnHeights(g, motion)[0], 2.0);  // rising from the floor
  TrendHover hover;
  hover.set(motion, g, std::size_t{1});
  EXPECT_EQ(trendColumnColor(g, motion, 1, hover.index()), lerpColor(trendFill(g.run(1), false), tokens::white, 0.3));
  hover.set(motion, g, std::nullopt);
  EXPECT_TRUE(motion.flashes.contains("trend:1"));
}

TEST(HomeBlocks, CardChipsResultAndLinks) {
  EXPECT_EQ(cardColumns(312).left, 160);
  // The 109 px here is the width to which the TextFit test fits target names.
  EXPECT_EQ(cardColumns(312).right, 109);

  Motion motion = makeMotion();
  motion.setUnits({Unit{"cpu", "cpu", "", "CPU"}, Unit{"gpu", "gpu", "", "GPU"}});
  ChipLayout chips = chipLayout(motion, 312);
  ASSERT_EQ(chips.chips.size(), 3u);
  // Without an npu among the units a placeholder takes its place. Three chips of 94 px with two 12
  // px gaps make 306 px, so the first starts at x 3.
  EXPECT_EQ(chips.chips[2].name, "NO NPU");
  EXPECT_EQ(chips.gap, 12);
  EXPECT_EQ(chips.width, 94);
  EXPECT_DOUBLE_EQ(chips.chips[0].x, (312 - (3 * 94 + 24)) / 2.0);
  motion.setUnits({Unit{"a", "cpu", "", "CPU"}, Unit{"b", "gpu", "", "GPU"}, Unit{"c", "npu", "", "NPU"},
                   Unit{"d", "dgpu", "", "dGPU"}});
  chips = chipLayout(motion, 312);
  EXPECT_EQ(chips.chips.size(), 4u);
  EXPECT_EQ(chips.gap, 8);
  EXPECT_EQ(chipsLabel(motion), "No unit active");
  motion.setActiveUnit(std::string("c"));
  EXPECT_EQ(chipsLabel(motion), "NPU active");

  HomeState s;
  s.lastTitle = "LAST RUN";
  s.uploadNote = "sent  ·  ABCD-EF01-2345";
  EXPECT_EQ(lastResultTitle(s), "LAST RUN  ·  SENT  ·  ABCD-EF01-2345");
  s.telemetryLoading = true;
  motion.now = 0.5;
  // At 0.5 the waiting dots are at two. A text passed in by the caller, as in the next check,
  // replaces the loading line.
  EXPECT_EQ(telemetryText(s, motion, std::nullopt, 312, sixPerChar), "first measurement in progress..");
  EXPECT_EQ(telemetryText(s, motion, std::string("Velkora  3.1 TOPS"), 312, sixPerChar), "Velkora  3.1 TOPS");
  s.telemetryLoading = false;
  s.telemetry = {"a very very very long line of telemetry text that will not fit", "short"};
  // 312 px holds 52 characters; the first line has 62, so the next candidate is shown whole.
  EXPECT_EQ(telemetryText(s, motion, std::nullopt, 312, sixPerChar), "short");
  EXPECT_EQ(telemetryTextColor(s, motion, false), tokens::dim);

  EXPECT_EQ(quietLinks(false, false).size(), 1u);
  EXPECT_EQ(quietLinks(false, false)[0].label, "Quit Velkora");
  EXPECT_EQ(quietLinks(true, true)[1].key, "open-log");
}

TEST(HomeBlocks, ThePillLabel) {
  Motion motion = makeMotion();
  EXPECT_EQ(pillLabel(motion, false).text, "Run Benchmark");
  EXPECT_EQ(pillLabel(motion, false).color, tokens::white);
  motion.running = true;
  motion.runStartedAt = 0;
  motion.now = 0.3;
  // Just after the start the pill ignores presses, so the click that began the run cannot also
  // count towards stopping it.
  EXPECT_FALSE(pillTakesPresses(motion));
  motion.now = 1.0;
  EXPECT_TRUE(pillTakesPresses(motion));
  EXPECT_EQ(pillLabel(motion, false).text, "Stop Benchmark");
  motion.armedUntil = 3.0;
  // Still armed, as now is 1.0 and the limit 3.0. The second argument only picks the wording, Esc
  // or click.
  EXPECT_EQ(pillLabel(motion, false).text, "Click again to stop");
  EXPECT_EQ(pillLabel(motion, true).text, "Esc again to stop");
  motion.stopping = true;
  motion.stopStartedAt = 10;
  motion.stopForceSeconds = 15;
  // For the first 3 s only the dots move. After that the rest of the 15 s is rounded up: at 13.5
  // it is 11.5 and shows 12, at 24.2 it is 0.8 and shows 1. Past the limit it stays at 0.
  const struct {
    double at;
    const char* text;
  } stopping[] = {{10.0, "Stopping."},
                  {12.95, "Stopping.."},
                  {13.0, "Stopping… (forcing in 12 s)"},
                  {13.5, "Stopping… (forcing in 12 s)"},
                  {24.2, "Stopping… (forcing in 1 s)"},
                  {40.0, "Stopping… (forcing in 0 s)"}};
  for (const auto& c : stopping) {
    SCOPED_TRACE(c.at);
    motion.now = c.at;
    EXPECT_EQ(pillLabel(motion, false).text, c.text);
  }
  EXPECT_FALSE(pillTakesPresses(motion));
}

// The drawing details the window takes as they are: the empty chart's
// text, the pressed pill, the card's and chips' colours, the progress
// label and the energy strip's dots, the quiet links' hover.
TEST(HomeBlocks, DrawingDetails) {
  EXPECT_EQ(liveEmptyText(planned(0, 3)), "preparing…");
  HomeState ready = planned(0, 3);
  ready.planned = true;
  EXPECT_EQ(liveEmptyText(ready), "no workload pack installed");

  Motion m = makeMotion();
  m.now = 1;
  EXPECT_EQ(pillTop(m), 2);
  // now is 1, before 1.18, so the pill counts as pressed and sits 1 px lower.
  m.pressedUntil = 1.18;
  EXPECT_EQ(pillTop(m), 3);

  EXPECT_EQ(modelColor(m), tokens::text);
  m.flash("model", tokens::link, tokens::text, 1);
  EXPECT_EQ(modelColor(m), tokens::link);

  m.setUnits({Unit{"cpu", "cpu", "", "CPU"}});
  const ChipLayout chips = chipLayout(m, 312);
  // The second chip is a placeholder. A real unit's chip reads its colours from motion.chips,
  // where they can ease; a placeholder has fixed ones.
  ASSERT_EQ(chips.chips.size(), 2u);
  const ChipColors* eased = m.chips.find("cpu");
  ASSERT_NE(eased, nullptr);
  EXPECT_EQ(chipColors(m, chips.chips[0]).fill, eased->fill);
  const ChipColors placeholder = chipColors(m, chips.chips[1]);
  EXPECT_EQ(placeholder.fill, tokens::bg);
  EXPECT_EQ(placeholder.border, tokens::line);
  EXPECT_EQ(placeholder.text, tokens::dim);

  m.progressShown = 57.4;
  EXPECT_EQ(progressValueText(m), "57%");
  // The shown value is capped, so a progress past 100 never prints as more than 100%.
  m.progressShown = 140;
  EXPECT_EQ(progressValueText(m), "100%");
  EXPECT_EQ(progressLabelColor(m), tokens::muted);
  // Counted before the burst, so the check holds for any number of dots a new Motion starts with.
  const std::size_t particles = energyDots(m).size();
  m.burst(tokens::link, 5, 1.0);
  EXPECT_EQ(energyDots(m).size(), particles + 5);

  EXPECT_EQ(quietLinkColor(m, "Quit Velkora", true), tokens::muted);
  quietLinkHover(m, "Quit Velkora", false);
  EXPECT_EQ(quietLinkColor(m, "Quit Velkora", false), tokens::muted);  // the fade back starts at muted
  // Entering the link removes the fade begun above; without that the last check would still read
  // muted instead of dim.
  quietLinkHover(m, "Quit Velkora", true);
  EXPECT_EQ(quietLinkColor(m, "Quit Velkora", false), tokens::dim);
}

}  // namespace
}  // namespace velkora::app
