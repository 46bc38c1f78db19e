/*
 * Tests the box stage, which measures several identical cards at the same time and scores their
 * sum. The first tests take its parts one by one: sorting cards into pools and groups, the barrier
 * that gives them a common window, the scoring, the texts and the per-card views. The fixture
 * further down then runs the whole stage on fake executors and a fake clock, so the waits between
 * attempts cost no real time. Its callbacks run on more than one card at once, which is why what
 * they record is kept under a mutex.
 */
#include "velkora/run/box.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include "velkora/test_support/run_fakes.hpp"

namespace velkora {
namespace {

using namespace velkora::testing;

// A known PCI vendor in the device id decides the pool. Otherwise the first word of the model
// does, lower-cased and without marks such as (R), so "  Intel(R) Arc(TM) A770" gives "intel".
// Integrated GPUs, CPUs and targets without any vendor belong to no pool.
TEST(BoxPools, VendorsAndPools) {
  struct Case {
    const char* name;
    const char* role;
    std::optional<TargetDevice> device;
    std::optional<std::string> pool;
  } cases[] = {
      {"PCI vendor 1002", "gpu", TargetDevice{"dgpu", "Radeon", "pci-1002-73bf"}, "amd"},
      {"PCI vendor 10de", "npu", TargetDevice{"npu", "", "pci-10de-1"}, "nvidia"},
      {"unknown PCI vendor falls back to the model", "gpu", TargetDevice{"dgpu", "Acme X1", "pci-abcd-1"}, "acme"},
      {"model word without (R)", "gpu", TargetDevice{"dgpu", "  Intel(R) Arc(TM) A770", "gpu0"}, "intel"},
      {"integrated GPU", "gpu", TargetDevice{"igpu", "NVIDIA", "pci-10de-1"}, std::nullopt},
      {"CPU", "cpu", TargetDevice{"cpu", "AMD", "pci-1022-1"}, std::nullopt},
      {"no device", "npu", std::nullopt, std::nullopt},
      {"no vendor at all", "npu", TargetDevice{"npu", " ", "npu0"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, since all rows share the same check.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boxPool(c.role, c.device), c.pool);
  }
}

// The number is read after the last '#', so "a#1#7" gives 7. A key with no '#', or with no number
// after it, counts as card 0.
TEST(BoxPools, CardNumbers) {
  struct Case {
    const char* key;
    std::int64_t n;
  } cases[] = {{"gpu#0", 0}, {"gpu#1", 1}, {"gpu#10", 10}, {"gpu", 0}, {"gpu#x", 0}, {"a#1#7", 7}, {"gpu#", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(cardNo(c.key), c.n);
  }
}

// Scores of targets "<id>" with a peak of `tops` on peak_a fp16, and the peak
// entries that back them.
struct CardFixture {
  // Laid out like the scores' "targets" map, which boxCards() looks through for peaks.
  Map targets;
  List entries;
  // Keyed by target id; units tells which physical card a target runs on.
  TextByTarget units, models, pools;

  // Adds a target together with the entry behind its peak. The variant id contains the target id,
  // so a test can tell which target's entry was picked. An empty pool leaves the target out of
  // pools altogether.
  void add(const std::string& id, const std::string& role, const std::string& unit, const std::string& pool,
           double tops, const std::string& model = "RTX 4090") {
    targets.set(id, Map{{"role", role},
                        {"peak", Map{{"tops", tops}, {"workload", "peak_a"}, {"precision", "fp16"}}}});
    entries.push_back(Map{{"workload", "peak_a"}, {"kind", "peak"}, {"target", id}, {"precision", "fp16"},
                          {"variant_id", "peak_a." + id}});
    units[id] = unit;
    models[id] = model;
    if (!pool.empty()) pools[id] = pool;
  }
  std::vector<BoxGroup> groups() const { return boxCards(entries, Map{{"targets", targets}}, units, models, pools); }
};

TEST(BoxCards, GroupsOfIdenticalCards) {
  {
    // They share a vendor but not a role, so each side has one card, and one card alone is no
    // group.
    SCOPED_TRACE("a GPU and an NPU of one vendor make no group");
    CardFixture f;
    f.add("cuda:gpu0", "gpu", "pci-10de-1", "nvidia", 100);
    f.add("npu:npu0", "npu", "npu0", "nvidia", 50);
    EXPECT_TRUE(f.groups().empty());
  }
  {
    SCOPED_TRACE("two targets on one card keep the faster");
    CardFixture f;
    f.add("cuda:a", "gpu", "gpu#0", "nvidia", 100);
    f.add("ort:a", "gpu", "gpu#0", "nvidia", 120);
    // Two targets but a single unit: cards are counted by unit, so there is still no group until
    // gpu#1 joins.
    EXPECT_TRUE(f.groups().empty());
    f.add("cuda:b", "gpu", "gpu#1", "nvidia", 90);
    auto g = f.groups();
    ASSERT_EQ(g.size(), 1u);
    // On gpu#0 the 120 of ort:a beats the 100 of cuda:a, and the variant and the solo figure must
    // come from that same target.
    EXPECT_EQ(g[0].cards[0].target, "ort:a");
    EXPECT_EQ(g[0].cards[0].variantId, "peak_a.ort:a");
    EXPECT_EQ(g[0].cards[0].soloTops, 120.0);
  }
  {
    SCOPED_TRACE("card order and group names");
    CardFixture f;
    // Cards go in as 10, 1, 0 with another vendor's card in between and must come out as 0, 1, 10,
    // so the order cannot be that of insertion.
    f.add("cuda:10", "gpu", "nv#10", "nvidia", 100);
    f.add("cuda:1", "gpu", "nv#1", "nvidia", 100);
    f.add("rocm:0", "gpu", "amd#0", "amd", 80);
    f.add("cuda:0", "gpu", "nv#0", "nvidia", 100);
    f.add("rocm:1", "gpu", "amd#1", "amd", 80);
    f.add("lonely", "gpu", "x#0", "", 80);  // no pool: never boxed
    auto g = f.groups();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].name, "gpu-nvidia");
    EXPECT_EQ(g[1].name, "gpu-amd");
    std::vector<std::string> units;
    for (const BoxCard& c : g[0].cards) units.push_back(c.unit);
    EXPECT_EQ(units, (std::vector<std::string>{"nv#0", "nv#1", "nv#10"}));
  }
  {
    SCOPED_TRACE("a peak without its entry does not take part");
    CardFixture f;
    f.add("cuda:0", "gpu", "nv#0", "nvidia", 100);
    f.add("cuda:1", "gpu", "nv#1", "nvidia", 100);
    // Takes away the entry of cuda:1 while its peak stays in the scores. Only one usable card is
    // left, too few for a group.
    f.entries.pop_back();
    EXPECT_TRUE(f.groups().empty());
  }
}

TEST(BoxBarrier, WindowOpensHalfASecondAfterTheLastArrival) {
  std::int64_t now = 1'000'000;
  // The clock reads now by reference, so the test moves time by assigning to it. Times are in
  // microseconds.
  BoxBarrier barrier(3, [&] { return now; });
  std::shared_future<BoxWindow> first = barrier.arm();
  // The second of three arrivals, counted without asking for a window, so the first card must
  // still be waiting.
  barrier.arrive();  // a card that failed before arming
  // A wait of zero seconds only looks at the state and cannot block the test.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  now = 7'000'000;
  std::shared_future<BoxWindow> last = barrier.arm();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The last arrival was at 7,000,000, so the window opens 500,000 later at 7,500,000 and lasts 5
  // s, up to 12,500,000. The earlier arrivals at 1,000,000 have no influence.
  EXPECT_EQ(first.get(), (BoxWindow{7'500'000, 12'500'000}));
  EXPECT_EQ(last.get(), first.get());
  barrier.arrive();  // extra arrivals change nothing
  EXPECT_EQ(barrier.arrived(), 3);
}

// Two cards with a solo peak of 100 each, so their solo sum is 200. The parameters change only the
// second card, to make a pair that differs in precision or backend.
std::vector<BoxCard> twoCards(const std::string& secondPrecision = "fp16", const std::string& secondBackend = "cuda") {
  BoxCard a{"gpu", "cuda:0", "nv#0", "peak_a", "v0", "fp16", "NVIDIA GeForce RTX 4090", "nvidia", 100.0};
  BoxCard b{"gpu", secondBackend + ":1", "nv#1", "peak_a", "v1", secondPrecision, "NVIDIA GeForce RTX 4090", "nvidia",
            100.0};
  return {a, b};
}

// One card's result in an attempt. With a null gate the key is left out entirely, which differs
// from a gate that failed.
Value card(double tops, Value gate = Value()) {
  Map m{{"tops", tops}};
  if (!gate.isNull()) m.set("gate_pass", gate);
  return m;
}

TEST(ScoreBox, CountedAttemptsAndTheirMedian) {
  // The first attempt counts with 100 + 98 = 198, although its second card reports no gate. The
  // second has no result for one card, so it is an attempt but not a counted one.
  Map one = scoreBox(twoCards(), List{List{card(100, true), card(98)}, List{nullptr, card(99)}});
  EXPECT_EQ(one.at("counted"), Value(1));
  EXPECT_EQ(one.at("attempts"), Value(2));
  EXPECT_EQ(one.at("tops"), Value(198.0));
  // A single counted attempt has nothing to be compared with and is not called stable.
  EXPECT_EQ(one.at("stable"), Value(false));
  EXPECT_EQ(one.at("card_tops"), Value(List{100.0, 98.0}));
  // Compares the keys as a sequence, so their order is fixed along with their names.
  EXPECT_EQ(one.keys(), (std::vector<std::string>{"cards", "pool", "model", "config", "per_card", "attempts",
                                                  "counted", "tops", "solo_sum_tops", "scaling_pct", "stable",
                                                  "card_tops"}));

  struct Case {
    const char* name;
    std::vector<double> totals;
    bool stable;
  } cases[] = {{"within 2 %", {200, 202, 199}, true}, {"5 % apart", {200, 210, 200}, false}};
  // Both rows have a median of 200. The first spreads over 202 - 199 = 3, or 1.5 %, the second
  // over 10, or 5 %.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List attempts;
    // Each total is split evenly over the two cards, so that their sum gives it back.
    for (double t : c.totals) attempts.push_back(List{card(t / 2), card(t / 2)});
    Map s = scoreBox(twoCards(), attempts);
    EXPECT_EQ(s.at("tops"), Value(200.0));
    EXPECT_EQ(s.at("stable"), Value(c.stable));
  }

  // 95 + 95 = 190 against a solo sum of 200 makes 95 %.
  Map scaled = scoreBox(twoCards(), List{List{card(95), card(95)}});
  EXPECT_EQ(scaled.at("scaling_pct"), Value(95.0));
  EXPECT_EQ(scaled.at("config"), Value("fp16"));
  EXPECT_EQ(scaled.at("model"), Value("NVIDIA GeForce RTX 4090"));

  // One failed gate is enough to discount the attempt. With none counted, tops is null, a reason
  // is given and the key "stable" is absent.
  Map failed = scoreBox(twoCards(), List{List{card(95, false), card(95)}});
  EXPECT_EQ(failed.at("counted"), Value(0));
  EXPECT_EQ(failed.at("tops"), Value());
  EXPECT_EQ(failed.at("why"), Value("no attempt where every card ran and passed"));
  EXPECT_FALSE(failed.contains("stable"));

  // A difference in precision or in backend makes the config "mixed", and it is known even before
  // any attempt was made.
  EXPECT_EQ(scoreBox(twoCards("int8"), List{}).at("config"), Value("mixed"));
  EXPECT_EQ(scoreBox(twoCards("fp16", "ort"), List{}).at("config"), Value("mixed"));
}

TEST(BoxTexts, LinesAndFlags) {
  Map box{{"cards", 2},          {"pool", "nvidia"}, {"model", "NVIDIA GeForce RTX 4090"}, {"config", "fp16"},
          {"tops", 1321.56},     {"scaling_pct", 97.4}, {"stable", true}};
  // Rounding differs by field: 1321.56 keeps one decimal and gives 1321.6, while 97.4 becomes 97.
  // The model is shortened to "RTX 4090". The escaped bytes are UTF-8 for the middle dot and the
  // multiplication sign.
  EXPECT_EQ(boxLine("gpu", box),
            "NVIDIA GPU total 1321.6 TOPS \xC2\xB7 2 \xC3\x97 RTX 4090 \xC2\xB7 FP16 \xC2\xB7 97 % scaling");
  // An unstable result adds a last part to the line, and mixed models are replaced by the plain
  // word "cards".
  box.set("stable", false);
  box.set("model", "mixed");
  EXPECT_EQ(boxLine("gpu", box),
            "NVIDIA GPU total 1321.6 TOPS \xC2\xB7 2 \xC3\x97 cards \xC2\xB7 FP16 \xC2\xB7 97 % scaling \xC2\xB7 unstable");
  // Without a figure the line gives the stored reason, and with an empty map a general text. No
  // vendor is named in either case.
  EXPECT_EQ(boxLine("npu", Map{{"pool", nullptr}, {"tops", nullptr}, {"why", "no attempt where every card ran and passed"}}),
            "NPU total: no attempt where every card ran and passed");
  EXPECT_EQ(boxLine("npu", Map{}), "NPU total: not measured");

  // The only percentages given are 87.6, shown as 88 %.
  CardRow row{"dGPU 2", "RTX 4090", "cuda:1", 87.6, std::nullopt, 87.6, std::nullopt};
  EXPECT_EQ(flagLine(row),
            "dGPU 2 (RTX 4090): 88 % of the identical cards' median \xE2\x80\x94 check its cooling, power and PCIe link");
  // A row without any percentage has nothing to flag, so asking for its line is an error and not
  // an empty text.
  EXPECT_THROW(flagLine(CardRow{}), ArgumentError);

  struct Case {
    double x;
    int d;
    const char* text;
  } cases[] = {{0.5, 0, "1"}, {2.5, 0, "3"}, {2.25, 1, "2.3"}, {-2.5, 0, "-3"}, {0.04, 1, "0.0"}, {1321.56, 1, "1321.6"},
               {0.1, 3, "0.100"}};
  // Ties go away from zero: 2.5 gives 3 and -2.5 gives -3, where the usual printf rounding to even
  // gives 2 and -2. Both 2.5 and 2.25 are exact in binary, so these are true ties. The missing
  // decimals are padded, as in "0.100".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fixedAwayFromZero(c.x, c.d), c.text);
  }
  // The two fall back differently: the role comes out in capitals, the vendor unchanged.
  EXPECT_EQ(roleLabelOf("tpu"), "TPU");
  EXPECT_EQ(vendorLabel("acme"), "acme");
}

// All cards made here share one model, which makes them identical for the comparison. The device
// id, with its number after '#', tells them apart.
Map cardTarget(const std::string& id, const std::string& deviceId) {
  return Map{{"id", id},
             {"backend", "cuda"},
             {"role", "gpu"},
             {"name", id},
             {"vendor", "NVIDIA"},
             {"device", Map{{"kind", "dgpu"}, {"model", "NVIDIA GeForce RTX 4090"}, {"id", deviceId}}}};
}

TEST(CardsViews, PercentagesOfTheIdenticalCardsMedian) {
  Map peak80{{"tops", 80.0}};
  // The targets are listed as 2, 0, 1 so that the expected order 0, 1, 2 has to come from sorting.
  // Card 2 has no peak and is missing from the box, yet it must still get a row.
  Map record{{"targets", List{cardTarget("cuda:2", "pci-10de-x#2"), cardTarget("cuda:0", "pci-10de-x#0"),
                              cardTarget("cuda:1", "pci-10de-x#1")}},
             {"scores", Map{{"targets", Map{{"cuda:2", Map{{"role", "gpu"}, {"peak", Map{{"tops", nullptr}}}}},
                                            {"cuda:0", Map{{"role", "gpu"}, {"peak", Map{{"tops", 100.0}}}}},
                                            {"cuda:1", Map{{"role", "gpu"}, {"peak", peak80}}}}},
                            {"box", Map{{"gpu", Map{{"tops", 170.0},
                                                    {"per_card", List{Map{{"unit", "pci-10de-x#0"}},
                                                                      Map{{"unit", "pci-10de-x#1"}}}},
                                                    {"card_tops", List{90.0, 80.0}}}}}}}}};
  std::vector<CardsView> views = cardsViews(record);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].role, "gpu");
  ASSERT_TRUE(views[0].box);
  ASSERT_EQ(views[0].rows.size(), 3u);
  std::vector<std::string> order;
  for (const CardRow& r : views[0].rows) order.push_back(r.target);
  EXPECT_EQ(order, (std::vector<std::string>{"cuda:0", "cuda:1", "cuda:2"}));
  // Median of 100 and 80 is 90; the card without a solo peak has no percentage.
  EXPECT_DOUBLE_EQ(*views[0].rows[0].soloPct, 100.0 * 100.0 / 90.0);
  EXPECT_DOUBLE_EQ(*views[0].rows[1].soloPct, 100.0 * 80.0 / 90.0);
  EXPECT_FALSE(views[0].rows[2].soloPct);
  // The values in card_tops belong to the units in per_card by position, so card 1 has 80. The
  // median of 90 and 80 is 85, which makes about 94.1 %.
  EXPECT_DOUBLE_EQ(*views[0].rows[1].boxPct, 100.0 * 80.0 / 85.0);
  EXPECT_FALSE(views[0].rows[2].boxTops);
  // The lower of the two percentages: 88.9 from the solo run against 94.1 from the box.
  EXPECT_DOUBLE_EQ(*views[0].rows[1].worstPct(), 100.0 * 80.0 / 90.0);

  // A record without target scores, or with nothing at all, gives no views and does not throw.
  EXPECT_TRUE(cardsViews(Map{}).empty());
  EXPECT_TRUE(cardsViews(Map{{"scores", Map{}}, {"targets", List{cardTarget("cuda:0", "a")}}}).empty());
}

TEST(CardsViews, ANonFinitePeakIsAbsentAndGivesWayToARealOne) {
  // Two targets on one card: the first reports a NaN peak, the second a real one.
  for (const Value& first : {Value(std::numeric_limits<double>::quiet_NaN()),
                             Value(std::numeric_limits<double>::infinity())}) {
    // NaN fails every comparison and infinity would win every one against a real peak, so both are
    // tried as the figure of the target listed first.
    Map record{{"targets", List{cardTarget("cuda:0", "pci-10de-x#0"), cardTarget("ort:0", "pci-10de-x#0"),
                                cardTarget("cuda:1", "pci-10de-x#1")}},
               {"scores", Map{{"targets", Map{{"cuda:0", Map{{"role", "gpu"}, {"peak", Map{{"tops", first}}}}},
                                              {"ort:0", Map{{"role", "gpu"}, {"peak", Map{{"tops", 100.0}}}}},
                                              {"cuda:1", Map{{"role", "gpu"}, {"peak", Map{{"tops", 80.0}}}}}}},
                              {"box", Map{{"gpu", Map{{"tops", 170.0}}}}}}}};
    const std::vector<CardsView> views = cardsViews(record);
    ASSERT_EQ(views.size(), 1u);
    // Three targets but two units, so the pair on card 0 has to share one row.
    ASSERT_EQ(views[0].rows.size(), 2u);
    EXPECT_EQ(views[0].rows[0].target, "ort:0");
    ASSERT_TRUE(views[0].rows[0].soloTops);
    EXPECT_EQ(*views[0].rows[0].soloTops, 100.0);
  }
}

// ---- the stage with fake executors ----

class BoxStageTest : public ::testing::Test {
 protected:
  // Sets up two identical GPUs with a solo peak of 100 each and the entries behind them, enough
  // for one group of two cards. The first executor belongs to the run; those the stage asks for
  // are collected in further, where tests can look at them afterwards.
  BoxStageTest() {
    context.clock = clock;
    main = makeExecutor();
    context.executor = main;
    context.executorFactory = [this] {
      std::lock_guard lock(mutex);
      further.push_back(makeExecutor());
      return RunExecutor(further.back());
    };
    for (int i = 0; i < 2; ++i) {
      std::string key = "gpu" + std::to_string(i);
      targets.push_back(makeTarget("cuda", key, "gpu", {"fp16"},
                                   TargetDevice{"dgpu", "NVIDIA GeForce RTX 4090", "pci-10de-x#" + std::to_string(i)}));
      std::string id = "cuda:" + key;
      scoreTargets.set(id, Map{{"role", "gpu"},
                               {"peak", Map{{"tops", 100.0}, {"workload", "peak_a"}, {"precision", "fp16"}}}});
      entries.push_back(Map{{"workload", "peak_a"}, {"kind", "peak"}, {"target", id}, {"precision", "fp16"},
                            {"variant_id", "peak_a.cuda.fp16"}});
    }
    // The stage is run here with peak measuring switched on, as in the runs that reach it.
    config.peak = true;
  }

  std::shared_ptr<FakeExecutor> makeExecutor() {
    auto e = std::make_shared<FakeExecutor>(clock, [](const Job&, int) { return done(Map{}); });
    // Looks at cardScript when a card runs, not when the executor is made, so a test can set it
    // after the constructor has finished.
    e->boxScript = [this](const Job& job, const BoxArmFn& arm, const StopRequestedFn& stop) {
      return cardScript ? cardScript(job, arm, stop) : armAndMeasure(job, arm);
    };
    return e;
  }

  // The well-behaved card: arms, waits for the window (never longer than a
  // few real seconds, so a broken barrier fails rather than hangs) and
  // reports its TOPS.
  AttemptResultPtr armAndMeasure(const Job& job, const BoxArmFn& arm) {
    std::shared_future<BoxWindow> window = arm();
    if (window.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return std::make_shared<AttemptError>("never released");
    {
      // Both cards can get here at the same time, so adding to windows needs the lock.
      std::lock_guard lock(mutex);
      windows.push_back(window.get());
    }
    // 101 and 99 add up to the 200.0 that the tests expect as the box total.
    return done(Map{{"tops", job.target == "cuda:gpu0" ? 101.0 : 99.0}, {"gate_pass", true}});
  }

  // Calls the stage the way the driver does, but keeps only log messages and step documents. An
  // empty stop stands for a run that is never stopped.
  std::optional<Map> runStage() {
    return boxStage(entries, Map{{"targets", scoreTargets}}, targets, config, context,
                    [this](const EngineEvent& e) {
                      if (auto* l = dynamic_cast<const LogEvent*>(&e)) logs.push_back(l->message());
                      if (auto* s = dynamic_cast<const StepEvent*>(&e)) stepDocs.push_back(s->step());
                    },
                    stop ? stop : StopRequestedFn([] { return false; }),
                    [this] { return clock->monotonicSeconds(); }, [this](double s) { clock->sleepSeconds(s); });
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeExecutor> main;
  std::vector<std::shared_ptr<FakeExecutor>> further;
  // Replaces the behaviour of every card when set; a test that wants only one card to misbehave
  // passes the others on to armAndMeasure.
  std::function<AttemptResultPtr(const Job&, const BoxArmFn&, const StopRequestedFn&)> cardScript;
  // Read when runStage() is called, so a test sets it beforehand.
  StopRequestedFn stop;
  std::mutex mutex;
  std::vector<BoxWindow> windows;
  RunContext context;
  RunConfig config;
  std::vector<Target> targets;
  Map scoreTargets;
  List entries;
  std::vector<std::string> logs;
  std::vector<Map> stepDocs;
};

TEST_F(BoxStageTest, ThreeSpacedAttemptsInSharedWindows) {
  std::optional<Map> result = runStage();
  ASSERT_TRUE(result);
  const Value& gpu = result->at("gpu");
  EXPECT_EQ(gpu["attempts"].asList().size(), 3u);
  EXPECT_EQ(gpu["score"]["counted"], Value(3));
  // The median of three equal totals of 101 + 99.
  EXPECT_EQ(gpu["score"]["tops"], Value(200.0));
  EXPECT_EQ(logs, (std::vector<std::string>{"box total GPU attempt 1: 200.0 TOPS", "box total GPU attempt 2: 200.0 TOPS",
                                            "box total GPU attempt 3: 200.0 TOPS"}));
  ASSERT_EQ(stepDocs.size(), 3u);
  EXPECT_EQ(stepDocs[0]["label"], Value("Box total \xC2\xB7 2 GPUs at once \xC2\xB7 attempt 1/3"));
  EXPECT_EQ(stepDocs[0]["target_name"], Value("2 \xC3\x97 NVIDIA GeForce RTX 4090"));
  EXPECT_EQ(stepDocs[2]["attempt"], Value(3));
  // Card 1 runs on the run's executor, card 2 on one further executor.
  std::vector<double> starts;
  for (const JobCall& c : main->calls) starts.push_back(c.startedAt);
  // The starts are 10 s apart on the fake clock, which shows that the stage waited between
  // attempts.
  EXPECT_EQ(starts, (std::vector<double>{0.0, 10.0, 20.0}));
  // One further executor serves all three attempts instead of a new one each time. The stage
  // closes the one it asked for, while the run's own stays open for its owner.
  ASSERT_EQ(further.size(), 1u);
  EXPECT_EQ(further[0]->calls.size(), 3u);
  EXPECT_EQ(further[0]->calls[0].job.target, "cuda:gpu1");
  EXPECT_EQ(further[0]->closed.load(), 1);
  EXPECT_EQ(main->closed.load(), 0);
  // Two cards in three attempts give six windows. The first two belong to the first attempt and
  // must be equal, or the cards were not measured together.
  ASSERT_EQ(windows.size(), 6u);
  EXPECT_EQ(windows[0], windows[1]);
}

TEST_F(BoxStageTest, ACardThatFailsBeforeArmingReleasesTheOthers) {
  cardScript = [this](const Job& job, const BoxArmFn& arm, const StopRequestedFn&) -> AttemptResultPtr {
    // Returns without calling arm(), so the barrier would stay one arrival short unless the stage
    // reports this card itself.
    if (job.target == "cuda:gpu1") return std::make_shared<AttemptError>("engine failed to load");
    return armAndMeasure(job, arm);
  };
  std::optional<Map> result = runStage();
  ASSERT_TRUE(result);
  const List& attempts = result->at("gpu")["attempts"].asList();
  ASSERT_EQ(attempts.size(), 3u);
  const List& first = attempts[0].asList();
  EXPECT_TRUE(first[0].isMap());  // released, not "never released"
  // A failed card leaves null in its own place, so the positions still match the cards.
  EXPECT_EQ(first[1], Value());
  EXPECT_EQ(logs[0], "box total GPU attempt 1: a card failed");
  // All three attempts are made although each one fails, and none of them counts.
  EXPECT_EQ(result->at("gpu")["score"]["counted"], Value(0));
}

TEST_F(BoxStageTest, ACardThatThrowsReleasesTheOthersAndTheErrorPassesOn) {
  cardScript = [this](const Job& job, const BoxArmFn& arm, const StopRequestedFn&) -> AttemptResultPtr {
    // An exception, unlike an error result, ends the stage. It must not leave the other card
    // waiting or the further executor open.
    if (job.target == "cuda:gpu1") throw StateError("cannot write the job");
    return armAndMeasure(job, arm);
  };
  EXPECT_THROW(runStage(), StateError);
  ASSERT_EQ(further.size(), 1u);
  EXPECT_EQ(further[0]->closed.load(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(windows.size(), 1u);  // card 1 got its window
}

TEST_F(BoxStageTest, StopDuringSpacingScoresTheAttemptsMade) {
  // Becomes true with the first sleep on the fake clock, which comes in the wait after attempt 1.
  // That attempt is therefore complete when the stop is noticed.
  stop = [this] { return !clock->sleeps.empty(); };
  std::optional<Map> result = runStage();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("gpu")["attempts"].asList().size(), 1u);
  // The finished attempt is still scored, where a stop could have thrown it away.
  EXPECT_EQ(result->at("gpu")["score"]["attempts"], Value(1));
  EXPECT_EQ(further[0]->closed.load(), 1);
}

TEST_F(BoxStageTest, WithoutAFactoryTheStageIsSkippedWithANote) {
  // Without a factory there is no executor for the second card, and cards measured in turn would
  // not give a box total.
  context.executorFactory = nullptr;
  EXPECT_FALSE(runStage());
  EXPECT_EQ(logs, (std::vector<std::string>{"box total skipped: this runner cannot run cards at the same time"}));
  // The stage gives up before any card has run, even on the executor it does have.
  EXPECT_TRUE(main->calls.empty());
}

}  // namespace
}  // namespace velkora
