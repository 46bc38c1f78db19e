// The home model: its ghost of the previous run, the Ready line, the live
// values and their beats, and the texts of its source file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/home_model.hpp"
#include "velkora/app_testing/utc.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Drives HomeModel with history files, plans and live results, and checks the state it exposes and
// the beats it sends to listeners. Runs are written as record files plus a history file, which a
// HistoryStore reads and the model turns into the ghost of an earlier run. A file changed later
// reaches the model only after history.reload() and then a call such as resetChart or showLastRun.
// Plans go in through preview, which sets the rows and units that live results must match. The
// remaining tests call the text helpers and the record cache directly.
Map device(const std::string& kind, const std::string& id, const std::string& model = "") {
  return Map{{"kind", kind}, {"model", model}, {"id", id}};
}
Map target(const std::string& id, const std::string& role, Map dev) {
  return Map{{"id", id}, {"role", role}, {"device", std::move(dev)}};
}
// The role matters when the target id is not among the record's targets: the unit is then taken
// from the role. Kind "peak" moves the value to the shared peak row, whatever the workload is
// called.
Map entry(const std::string& workload, const std::string& targetId, const std::string& role, Value tops,
          const std::string& kind = "network") {
  return Map{{"workload", workload},
             {"target", targetId},
             {"role", role},
             {"kind", kind},
             {"stats", Map{{"tops", std::move(tops)}}}};
}
// Unlike an entry, a plan step carries the display name and the device itself, so units can be
// derived without a target list.
Map step(const std::string& workload, const std::string& name, const std::string& role, Map dev,
         const std::string& kind = "network") {
  return Map{{"workload", workload}, {"name", name}, {"role", role}, {"kind", kind}, {"device", std::move(dev)}};
}

// Each test gets its own folder. Runs added within a test pile up in rows_, so the history file
// holds all of them in the order of the calls, the newest last.
class HomeModelTest : public ::testing::Test {
 protected:
  // Writes a record file and appends its history row.
  void addRun(const std::string& id, double score, bool quick, const List& entries,
              const std::string& created = "2026-03-01T14:05:09+00:00") {
    // The same two targets go into each record. An entry for coreml:ane thus resolves to unit
    // npu0, while ids such as other:gpu stay unresolved.
    const Map record{{"id", id},
                     {"created", created},
                     {"targets", List{target("coreml:cpu", "cpu", device("cpu", "cpu0")),
                                      target("coreml:ane", "npu", device("npu", "npu0", "Apple M3"))}},
                     {"entries", entries}};
    const fs::path path = dir_.write("results/" + id + ".json", pyJsonDumps(Value(record)));
    rows_.push_back(Map{{"id", id},
                        {"created", created},
                        {"score_version", kScoreVersion},
                        {"quick", quick},
                        {"score", score},
                        {"path", path.string()}});
    // Rewrites the whole file from rows_. A store that was opened earlier keeps its old content
    // until reload().
    test_support::writeFile(dir_.path() / kHistoryFileName, pyJsonDumps(Value(rows_)));
  }

  // Dates are shown in local time. Without this, 14:05 UTC on March 1 would read as Mar 02 on a
  // machine ten or more hours ahead.
  testing::LocalTimeIsUtc utc_;
  TempDir dir_{"velkora_app_home"};
  List rows_;
};

TEST_F(HomeModelTest, AnEmptyHistoryHasNoGhost) {
  HistoryStore history(dir_.path());
  HomeModel model(history, dir_.path());
  const HomeState& s = model.state();
  EXPECT_TRUE(s.ghost.empty());
  EXPECT_FALSE(s.hasGhost);
  EXPECT_EQ(s.telemetry, std::vector<std::string>{"no runs yet"});
  EXPECT_EQ(s.readyText, "Preparing…");
  // Before any plan the model shows a default set of three units, the same number that
  // unitsFromSteps returns for an empty plan.
  EXPECT_EQ(s.units.size(), 3u);
  EXPECT_FALSE(s.reportPath.has_value());
  // With neither score nor date the caption shrinks to its first part, without dangling
  // separators.
  EXPECT_EQ(s.ghost.caption(), "prev run");
}

TEST_F(HomeModelTest, TheGhostComesFromTheNewestFullRun) {
  // Covers the rules for the ghost's values. The larger of 5.0 and 7.5 wins, mm goes to the peak
  // row, bert falls back to its role as unit id, a value of 0.0 is dropped, and so is the unknown
  // role tpu.
  addRun("full1", 10.0, false,
         {entry("resnet", "coreml:ane", "npu", 5.0), entry("resnet", "coreml:ane", "npu", 7.5),
          entry("resnet", "coreml:cpu", "cpu", 1.0), entry("mm", "coreml:ane", "npu", 20.0, "peak"),
          entry("bert", "other:gpu", "gpu", 3.0), entry("zero", "coreml:cpu", "cpu", 0.0),
          entry("odd", "other:x", "tpu", 2.0)});
  // Newer and with a higher score, yet passed over, because a quick run is used only when no full
  // run is available.
  addRun("quick1", 99.0, true, {entry("resnet", "coreml:ane", "npu", 50.0)});
  Map noPath{{"id", "nopath"}, {"score_version", kScoreVersion}, {"quick", false}};
  // This row and the next are newer full runs that cannot be read, one without a path and one
  // whose file does not exist. The search has to go past both, back to full1.
  rows_.push_back(noPath);
  rows_.push_back(Map{{"id", "gone"},
                      {"quick", false},
                      {"score_version", kScoreVersion},
                      {"path", (dir_.path() / "results" / "gone.json").string()}});
  // addRun last wrote the file before these two rows existed, so it has to be written again.
  test_support::writeFile(dir_.path() / kHistoryFileName, pyJsonDumps(Value(rows_)));
  // Has to exist before the model is built, since the expected reportPath is read from a state
  // that nothing updates afterwards.
  dir_.write("latest_report.html", "page");

  HistoryStore history(dir_.path());
  HomeModel model(history, dir_.path());
  const HomeState& s = model.state();
  EXPECT_TRUE(s.hasGhost);
  EXPECT_FALSE(s.ghost.quick);
  EXPECT_EQ(s.ghost.score, std::optional<double>(10.0));
  EXPECT_EQ(s.ghost.date, "Mar 01");
  OrderedMap<PairKey, double> want;
  want.set({"resnet", "npu0"}, 7.5);
  want.set({"resnet", "cpu"}, 1.0);
  want.set({"peak", "npu0"}, 20.0);
  want.set({"bert", "gpu"}, 3.0);
  EXPECT_EQ(s.ghost.values, want);
  EXPECT_EQ(s.ghost.caption(), "prev run  ·  Velkora 10.0 TOPS  ·  Mar 01");
  EXPECT_EQ(s.telemetry, std::vector<std::string>{"Velkora 10.0 TOPS  ·  Mar 01"});
  EXPECT_EQ(s.reportPath, std::optional<fs::path>(dir_.path() / "latest_report.html"));
}

TEST_F(HomeModelTest, OnlyQuickRunsGiveTheNewestQuickGhost) {
  addRun("quick1", 4.0, true, {entry("resnet", "coreml:ane", "npu", 1.0)});
  // The creation text has seven characters, too few for a date, so both the caption and the
  // last-run text leave the date part out.
  addRun("quick2", 5.0, true, {entry("resnet", "coreml:ane", "npu", 2.0)}, "2026-03");
  HistoryStore history(dir_.path());
  const Ghost g = ghostFromHistory(history.state());
  EXPECT_TRUE(g.quick);
  EXPECT_EQ(g.score, std::optional<double>(5.0));
  EXPECT_EQ(g.date, "");  // a creation text of fewer than ten characters
  EXPECT_EQ(g.caption(), "prev quick run  ·  Velkora 5.0 TOPS");
  EXPECT_EQ(lastRunText(history.state(), g), "Velkora 5.0 TOPS  ·  quick run");
}

TEST_F(HomeModelTest, TheGhostFollowsTheHistoryOnlyWhenItHadOne) {
  {
    HistoryStore history(dir_.path());
    HomeModel model(history, dir_.path());
    // The run arrives after the model was built on an empty history. Reload and resetChart both
    // follow, so the ghost stays empty because of the model and not because of stale data.
    addRun("later", 3.0, false, {entry("resnet", "coreml:ane", "npu", 3.0)});
    history.reload();
    model.resetChart();
    EXPECT_TRUE(model.state().ghost.empty());  // built without a ghost: keeps none
  }
  HistoryStore history(dir_.path());
  HomeModel model(history, dir_.path());
  // Guards the premise of the second half: this model is built when the first run is already on
  // disk, so it starts with a ghost.
  ASSERT_TRUE(model.state().hasGhost);
  addRun("newer", 6.0, false, {entry("resnet", "coreml:ane", "npu", 6.0)});
  history.reload();
  // Here resetChart does pick up the newer run, and the ghost's score moves from 3.0 to 6.0.
  model.resetChart();
  EXPECT_EQ(model.state().ghost.score, std::optional<double>(6.0));
}

TEST_F(HomeModelTest, LiveValuesKeepTheBestPerUnitAndBeatWhenTheyRise) {
  HistoryStore history(dir_.path());
  HomeModel model(history, dir_.path());
  // postResult ignores rows and units outside the plan, so this has to come first. The CPU's
  // device id is cpu0, but its unit is addressed as "cpu".
  model.preview({step("resnet", "ResNet-50", "npu", device("npu", "npu0")),
                 step("resnet", "ResNet-50", "cpu", device("cpu", "cpu0"))},
                std::nullopt);
  // Sets a ghost value by hand, so that 3.0 falls below it and 5.0 above it.
  model.update([](HomeState& s) { s.ghost.values.set({"resnet", "npu0"}, 4.0); });
  std::vector<Beat> beats;
  Subscription listen = model.listenBeats([&](const Beat& b) { beats.push_back(b); });

  model.postResult("resnet", "npu0", 3.0, "fp16", "coreml:ane");
  // Below the ghost's 4.0 a rise sends two beats, the small burst and then the flash of the value.
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(std::get<BurstBeat>(beats[0]).count, 9);
  EXPECT_EQ(std::get<BurstBeat>(beats[0]).strength, 0.55);
  EXPECT_EQ(std::get<BurstBeat>(beats[0]).color, unitColor("npu"));
  EXPECT_EQ(std::get<FlashBeat>(beats[1]).key, "val:resnet:npu0");

  beats.clear();
  model.postResult("resnet", "npu0", 5.0, "int8", "coreml:auto");  // another target beats the ghost
  // Passing the ghost sends the larger burst and adds a third beat, which fades the ghost's own
  // value to the dim colour.
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(std::get<BurstBeat>(beats[0]).count, 16);
  EXPECT_EQ(std::get<BurstBeat>(beats[0]).strength, 0.8);
  EXPECT_EQ(std::get<FlashBeat>(beats[2]).key, "ghost:resnet:npu0");
  EXPECT_EQ(std::get<FlashBeat>(beats[2]).to, tokens::dim);
  EXPECT_EQ(model.state().valueText({"resnet", "npu0"}), "5.00 int8");

  beats.clear();
  // This raises the target's own figure from 3.0 to 4.0, but the unit shows the maximum over its
  // targets, which is still 5.0 from coreml:auto.
  model.postResult("resnet", "npu0", 4.0, "fp16", "coreml:ane");  // smaller: the best stays
  EXPECT_TRUE(beats.empty());
  EXPECT_EQ(*model.state().stats.find({"resnet", "npu0"}), 5.0);

  model.postResult("resnet", "cpu", 5.0, "fp32", "coreml:cpu");
  EXPECT_EQ(*model.state().best.find("resnet"), "npu0");  // a tie keeps the first unit
  beats.clear();
  // The target that holds the best reports the same figure again. The precision is updated
  // silently, and since fp16 is not spelled out, the text changes from "5.00 int8" to "5.00".
  model.postResult("resnet", "npu0", 5.0, "fp16", "coreml:auto");  // same value, other precision
  EXPECT_TRUE(beats.empty());
  EXPECT_EQ(*model.state().prec.find({"resnet", "npu0"}), std::optional<std::string>("fp16"));
  EXPECT_EQ(model.state().valueText({"resnet", "npu0"}), "5.00");

  // A copy, not a reference, so the comparison below is against the state from before the three
  // calls.
  const HomeState before = model.state();
  model.postResult("bert", "npu0", 1.0, std::nullopt, "t");    // row not planned
  model.postResult("resnet", "gpu9", 1.0, std::nullopt, "t");  // unit not planned
  // A result without a figure is ignored even though its row and unit are planned.
  model.postResult("resnet", "npu0", std::nullopt, std::nullopt, "t");
  EXPECT_EQ(model.state().stats, before.stats);
  EXPECT_TRUE(beats.empty());

  model.resetChart();
  EXPECT_TRUE(model.state().stats.empty());
  EXPECT_TRUE(model.state().best.empty());
  beats.clear();
  // If the figures kept per target had survived the reset, the maximum would still be 5.0. Seeing
  // 1.0 shows that they were cleared together with the visible values.
  model.postResult("resnet", "npu0", 1.0, std::nullopt, "coreml:ane");  // the live values went too
  EXPECT_EQ(*model.state().stats.find({"resnet", "npu0"}), 1.0);
}

TEST_F(HomeModelTest, ReadyLines) {
  const Map npu = device("npu", "npu0");
  // Same model but different ids: the two cards count as separate processors and are grouped as "2
  // × RTX 4090".
  const Map card1 = device("dgpu", "dgpu#0", "NVIDIA GeForce RTX 4090");
  const Map card2 = device("dgpu", "dgpu#1", "NVIDIA GeForce RTX 4090");
  const struct {
    const char* what;
    List steps;
    // Takes the place of emptyReason when both are given and the plan is empty, as the last row
    // shows.
    std::optional<std::string> note;
    // Shows only for an empty plan. The rows with steps pass it too, and it does not appear in
    // their text.
    const char* emptyReason;
    const char* ready;
    bool boxLine;
  } cases[] = {
      {"one row",
       {step("resnet", "ResNet", "npu", npu)},
       std::nullopt,
       kNoPackText,
       "Ready  ·  1 workload  ·  score v3.3",
       false},
      {"peak and a workload",
       {step("mm", "mm", "npu", npu, "peak"), step("resnet", "ResNet", "npu", npu)},
       std::nullopt,
       kNoPackText,
       "Ready  ·  2 workloads  ·  score v3.3",
       false},
      {"cards",
       {step("resnet", "ResNet", "gpu", card1), step("resnet", "ResNet", "gpu", card2)},
       std::nullopt,
       kNoPackText,
       "Ready  ·  1 workload  ·  2 × RTX 4090  ·  score v3.3",
       true},
      {"empty, no pack", {}, std::nullopt, kNoPackText, "Ready  ·  no workload pack installed", false},
      {"empty, no engine",
       {},
       std::nullopt,
       "no engine found a processor to measure",
       "Ready  ·  no engine found a processor to measure",
       false},
      {"empty with a note", {}, "pack still downloading", kNoPackText, "Ready  ·  pack still downloading", false},
  };
  HistoryStore history(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh model per row, so that no plan carries over from the row before.
    HomeModel model(history, dir_.path());
    model.preview(c.steps, c.note, c.emptyReason);
    EXPECT_EQ(model.state().readyText, c.ready);
    EXPECT_EQ(model.state().boxLine, c.boxLine);
    // An empty plan counts as planned too; its Ready line then gives the reason instead of a
    // number of workloads.
    EXPECT_TRUE(model.state().planned);
    // Counts steps, while the Ready line counts distinct workloads: the row with two cards has 2
    // steps but 1 workload.
    EXPECT_EQ(model.state().planSteps, static_cast<std::int64_t>(c.steps.size()));
  }
}

TEST_F(HomeModelTest, RowsAndUnitsOfAPlan) {
  // Mixes incomplete and repeated steps: one without a workload, one with an empty name, a second
  // name for resnet and one with neither name nor device.
  const List steps{
      step("resnet", "ResNet-50", "npu", device("npu", "npu0")),  Map{{"kind", "network"}, {"role", "cpu"}},
      step("mm", "matmul", "npu", device("npu", "npu0"), "peak"), step("bert", "", "cpu", device("cpu", "cpu0")),
      step("resnet", "other", "cpu", device("cpu", "cpu0")),      Map{{"workload", "vit"}, {"role", "gpu"}}};
  // Peak comes first although its step is third, and the first name of a workload wins. The step
  // without a workload adds no row. An empty name stays empty, while a missing one falls back to
  // the key, as for vit.
  EXPECT_EQ(rowsFromSteps(steps),
            (std::vector<RowPair>{{"peak", "Peak (matrix)"}, {"resnet", "ResNet-50"}, {"bert", ""}, {"vit", "vit"}}));
  std::vector<std::string> ids;
  for (const Unit& u : unitsFromSteps(steps)) ids.push_back(u.id);
  // Units come in a fixed order, not in that of the steps, which begin with the NPU. The vit step
  // has no device, so its role serves as the unit id.
  EXPECT_EQ(ids, (std::vector<std::string>{"cpu", "gpu", "npu0"}));
  EXPECT_EQ(unitsFromSteps({}).size(), 3u);
}

TEST_F(HomeModelTest, StatusFlashesOnlyWhenTheWorkloadChanges) {
  HistoryStore history(dir_.path());
  HomeModel model(history, dir_.path());
  std::vector<Beat> beats;
  Subscription listen = model.listenBeats([&](const Beat& b) { beats.push_back(b); });
  // No plan was given, so "npu" is matched against the default units.
  model.setStatus("Apple Neural Engine", "npu", "ResNet-50");
  EXPECT_EQ(model.state().activeUnit, std::optional<std::string>("npu"));
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(std::get<FlashBeat>(beats[0]).from, unitColor("npu"));
  model.setStatus("Apple GPU", "gpu9", "ResNet-50");
  // An unknown unit clears the active one but does not block the update: the processor text still
  // changes. The workload is the same as before, so no flash follows.
  EXPECT_EQ(model.state().activeUnit, std::nullopt);
  EXPECT_EQ(model.state().processor, "Apple GPU");
  EXPECT_EQ(beats.size(), 1u);
  model.setStatus("x", "gpu9", "BERT");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(std::get<FlashBeat>(beats[1]).from, tokens::link);  // no such unit: the link colour
  model.closeBeats();
  // ViT is a new workload and would flash, so the unchanged count shows that closeBeats ended the
  // delivery.
  model.setStatus("x", "npu", "ViT");
  EXPECT_EQ(beats.size(), 2u);
}

TEST_F(HomeModelTest, ShowLastRunTellsTheHistory) {
  HistoryStore history(dir_.path());
  HomeModel model(history, dir_.path());
  // Puts a value in each field that showLastRun has to reset, so that the checks below cannot pass
  // on defaults.
  model.update([](HomeState& s) {
    s.lastTitle = "LAST RESULT";
    s.telemetryColor = tokens::muted;
    s.telemetryLoading = true;
  });
  addRun("r1", 8.25, false, {entry("resnet", "coreml:ane", "npu", 3.0)});
  history.reload();
  model.showLastRun();
  EXPECT_EQ(model.state().lastTitle, "LAST RUN");
  // 8.25 is an exact tie at one decimal and rounds to the even digit, hence 8.2.
  EXPECT_EQ(model.state().telemetry, std::vector<std::string>{"Velkora 8.2 TOPS  ·  Mar 01"});
  EXPECT_EQ(model.state().telemetryColor, std::nullopt);
  EXPECT_FALSE(model.state().telemetryLoading);
}

TEST(HomeModelTexts, SegmentCandidatesShortDatesAndTargetNames) {
  // One candidate per segment, each dropping the last part of the one before. The head is never
  // dropped, and without segments it stands alone.
  EXPECT_EQ(segmentCandidates("ResNet · NPU", {"1.00 TOPS", "2.0 ms"}),
            (std::vector<std::string>{"ResNet · NPU  1.00 TOPS  ·  2.0 ms", "ResNet · NPU  1.00 TOPS"}));
  EXPECT_EQ(segmentCandidates("head", {}), std::vector<std::string>{"head"});

  EXPECT_EQ(shortDate(Value("2026-03-01")), "Mar 01");
  EXPECT_EQ(shortDate(Value("2026-13-01T00:00:00")), "Jan 01");  // rolls over, as the calendar does
  // Nine characters, one short of a full date. The next text is long enough but does not parse,
  // and both give an empty string.
  EXPECT_EQ(shortDate(Value("2026-03-1")), "");
  EXPECT_EQ(shortDate(Value("not a date!")), "");
  EXPECT_EQ(shortDate(Value("9999-12-31T00:00:00")), "");  // later than the clock holds
  EXPECT_EQ(shortDate(Value()), "");

  // The full name loses a trailing part in parentheses and outer spaces, and the short name also
  // loses the vendor: "Apple M3 Max (GPU)" becomes "Apple M3 Max" and then "M3 Max". If stripping
  // would leave nothing, as for " (x)", the text stays as it is.
  const struct {
    const char* name;
    const char* full;
    const char* shortName;
  } names[] = {
      {"Apple M3 Max (GPU)", "Apple M3 Max", "M3 Max"},
      {"NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 4090", "RTX 4090"},
      {"Intel Xe", "Intel Xe", "Intel Xe"},  // not more than three characters after the vendor
      {"AMD Ryzen 9", "AMD Ryzen 9", "Ryzen 9"},
      {"Neural Engine", "Neural Engine", "Neural Engine"},
      {"  Apple Neural Engine  (ANE)", "Apple Neural Engine", "Neural Engine"},
      {" (x)", " (x)", " (x)"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    const TargetName t = shortTargetName(n.name);
    EXPECT_EQ(t.full, n.full);
    EXPECT_EQ(t.shortName, n.shortName);
  }
}

TEST(HomeModelTexts, RecordsAreReadOncePerModificationTime) {
  TempDir dir("velkora_app_cache");
  const fs::path path = dir.write("r.json", R"({"id": "first"})");
  EXPECT_EQ(cachedRecord(path), std::optional<Map>(Map{{"id", "first"}}));
  const auto modified = fs::last_write_time(path);
  // The new content has the same length as the old, so the file's size gives no hint of the change
  // either.
  dir.write("r.json", R"({"id": "other"})");
  // Writing moved the modification time, so it is put back to make the file look untouched to the
  // cache.
  fs::last_write_time(path, modified);
  EXPECT_EQ(cachedRecord(path), std::optional<Map>(Map{{"id", "first"}}));  // same time: the cached record
  fs::last_write_time(path, modified + std::chrono::seconds(5));
  EXPECT_EQ(cachedRecord(path), std::optional<Map>(Map{{"id", "other"}}));
  // A missing file gives nullopt, while a readable file whose JSON is not an object gives an empty
  // map.
  EXPECT_EQ(cachedRecord(dir.path() / "none.json"), std::nullopt);
  const fs::path bad = dir.write("bad.json", "[1, 2]");
  EXPECT_EQ(cachedRecord(bad), std::optional<Map>(Map{}));
}

}  // namespace
}  // namespace velkora::app
