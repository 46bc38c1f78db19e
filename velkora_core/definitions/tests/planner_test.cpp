/*
 * Checks how a configuration, a workload suite and a set of engines become an ordered list of
 * steps. discover asks the engines whether they can run and yields engine and target pairs plus
 * notes about unusable ones; plan then combines those pairs with the suite's variants. Scripted
 * engines and an in-memory pack keep most tests free of real libraries and files. The later tests
 * load a small pack from disk and check the bundle rules that decide what a slim build offers.
 * Most plan results are compared as short texts, so order counts as much as content.
 */
#include "velkora/definitions/planner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velkora/definitions/build_config.hpp"
#include "velkora/definitions/bundles.hpp"
#include "velkora/formats/errors.hpp"
#include "ladder.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora {
namespace {

using Texts = std::vector<std::string>;

// A scripted engine: fixed targets and a fixed answer to available().
class FakeBackend : public Backend {
 public:
  // "fails" throws an ordinary StateError and "stops" throws Stopped; discover has to treat the
  // two differently, which is why both exist.
  enum class Answer { yes, no, fails, stops };
  FakeBackend(std::string name, std::string format, std::vector<Target> targets, Answer answer = Answer::yes,
              std::optional<std::string> reason = std::nullopt)
      : name_(std::move(name)), format_(std::move(format)), targets_(std::move(targets)), answer_(answer),
        reason_(std::move(reason)) {}

  std::string name() const override { return name_; }
  std::string format() const override { return format_; }
  const std::vector<Target>& allTargets() override { return targets_; }
  const std::vector<Target>& targets() override { return targets_; }
  bool available() override {
    // Counted before the answer, so calls that end in an exception are included.
    ++asked;
    switch (answer_) {
      case Answer::yes: return true;
      case Answer::no: return false;
      case Answer::fails: throw StateError("engine library missing");
      case Answer::stops: throw Stopped{};
    }
    // Follows the switch for the compiler's sake: each listed answer has already returned or
    // thrown.
    return false;
  }
  // Text is handed out only for the answer "no"; an engine built without a reason gives nullopt
  // there as well.
  std::optional<std::string> reason() const override { return answer_ == Answer::no ? reason_ : std::nullopt; }
  Map versions() override { return {}; }
  // Planning has to work without loading a model, so a step that tried to would fail with this
  // error.
  std::unique_ptr<Session> load(const Variant&, const Target&) override { throw UnsupportedError("fake"); }
  std::optional<Map> placement(Session&) override { return std::nullopt; }

  int asked = 0;

 private:
  std::string name_, format_;
  std::vector<Target> targets_;
  Answer answer_;
  std::optional<std::string> reason_;
};

// An empty deviceKind falls back to the role, and the device id is the role plus "0": role "npu"
// gives kind "npu" and id "npu0". The display name joins engine and key with a blank, as in
// "coreml npu".
Target target(const std::string& backend, const std::string& key, const std::string& role, Texts precisions,
              const std::string& deviceKind = "", Map options = {}) {
  Target t;
  t.backend = backend;
  t.key = key;
  t.role = role;
  t.name = backend + " " + key;
  t.precisions = std::move(precisions);
  t.options = std::move(options);
  t.device = TargetDevice{deviceKind.empty() ? role : deviceKind, "", role + "0"};
  return t;
}

Variant variant(const std::string& workload, const std::string& format, const std::string& precision,
                bool available = true) {
  Variant v;
  v.format = format;
  v.precision = precision;
  v.id = workload + "." + format + "." + precision;
  v.path = "/nonexistent/" + v.id;
  // Availability is set by hand, so the made-up path above need not exist.
  v.availability = available;
  return v;
}

// The availability flag applies to all variants of the workload alike.
Workload workload(const std::string& id, const std::string& kind, bool scored,
                  std::vector<std::pair<std::string, std::string>> variants, const std::string& tier = "standard",
                  bool available = true) {
  Workload w;
  w.id = id;
  w.name = id + " name";
  w.kind = kind;
  w.scored = scored;
  w.tier = tier;
  for (const auto& [format, precision] : variants) w.variants.push_back(variant(id, format, precision, available));
  return w;
}

// A small pack: two peak workloads (one of the large tier), a scored network,
// an unscored one and one whose files are all missing.
Suite pack() {
  Suite s;
  s.name = "test";
  // The Core ML variants include "w8", which of the fixture's Core ML targets only the NPU lists,
  // so the variants do not fit every target.
  s.workloads.push_back(workload("resnet50", "network", true,
                                 {{"coreml", "fp16"}, {"coreml", "a8w8"}, {"coreml", "w8"}, {"mlx", "fp16"},
                                  {"mlx", "w8"}}));
  s.workloads.push_back(workload("peak_2048x2048x4", "peak", false, {{"coreml", "fp16"}, {"mlx", "fp16"}}));
  s.workloads.push_back(workload("granite_125m", "network", false, {{"coreml", "fp16"}, {"coreml", "w8"}}));
  s.workloads.push_back(workload("peak_8192x4096x4", "peak", false, {{"mlx", "fp16"}}, "large"));
  s.workloads.push_back(workload("llm_decode", "network", false, {{"coreml", "fp16"}}, "standard", false));
  // Its single precision is off the MLX ladder, which covers the case where trimming would leave a
  // scored network with nothing.
  s.workloads.push_back(workload("w8_only", "network", true, {{"mlx", "w8"}}));
  return s;
}

class PlannerTest : public ::testing::Test {
 protected:
  PlannerTest()
      : suite_(pack()),
        coreml_("coreml", "coreml",
                {target("coreml", "cpu", "cpu", {"fp16", "a8w8"}), target("coreml", "gpu", "gpu", {"fp16", "a8w8"}, "igpu"),
                 target("coreml", "npu", "npu", {"fp16", "a8w8", "w8"})}),
        mlx_("mlx", "mlx", {target("mlx", "gpu", "gpu", {"fp16", "w8"}, "gpu")}) {}

  // discover receives pointers to the fixture's engines, and the steps go on pointing at them, so
  // both must live as long as the plan is used.
  std::vector<Step> planFor(const RunConfig& config) {
    Discovery d = discover(config, {&coreml_, &mlx_});
    return plan(config, suite_, d.pairs);
  }

  // "<variant id>@<target id> <repeats>/<min repeats>" per step, for tables.
  static Texts summary(const std::vector<Step>& steps) {
    Texts out;
    for (const Step& s : steps)
      out.push_back(s.variant.id + "@" + s.target.id() + " " + std::to_string(s.repeats) + "/" +
                    std::to_string(s.minRepeats));
    return out;
  }

  Suite suite_;
  FakeBackend coreml_;
  FakeBackend mlx_;
};

TEST_F(PlannerTest, DefaultConfigurationRepeatsPeakNineAndNetworksFive) {
  RunConfig config;
  // Peak comes first although the pack lists resnet50 before it; the networks then keep pack
  // order. Within a workload the target changes slower than the precision. "w8" shows up only on
  // targets that list it: resnet50 gives 2 + 2 + 3 steps on Core ML and 2 on MLX.
  EXPECT_EQ(summary(planFor(config)), (Texts{
                                          "peak_2048x2048x4.coreml.fp16@coreml:cpu 9/5",
                                          "peak_2048x2048x4.coreml.fp16@coreml:gpu 9/5",
                                          "peak_2048x2048x4.coreml.fp16@coreml:npu 9/5",
                                          "peak_2048x2048x4.mlx.fp16@mlx:gpu 9/5",
                                          "resnet50.coreml.fp16@coreml:cpu 5/3",
                                          "resnet50.coreml.a8w8@coreml:cpu 5/3",
                                          "resnet50.coreml.fp16@coreml:gpu 5/3",
                                          "resnet50.coreml.a8w8@coreml:gpu 5/3",
                                          "resnet50.coreml.fp16@coreml:npu 5/3",
                                          "resnet50.coreml.a8w8@coreml:npu 5/3",
                                          "resnet50.coreml.w8@coreml:npu 5/3",
                                          "resnet50.mlx.fp16@mlx:gpu 5/3",
                                          "resnet50.mlx.w8@mlx:gpu 5/3",
                                          "w8_only.mlx.w8@mlx:gpu 5/3",
                                      }));
}

TEST_F(PlannerTest, RepeatCounts) {
  // The figures fit these rules: networks repeat as configured and peak 2n - 1 times, so 5 gives 9
  // and 2 gives 3. The minimum is 3 for networks and 5 for peak, but never above the repeats,
  // hence 3/3 and 2/2. Zero and negative values become 1. For the largest int64 value, doubling
  // would overflow, so peak stays at that maximum.
  struct Case {
    const char* name;
    std::int64_t repeats;
    bool quick;
    bool extras;
    Texts expected;  // peak on mlx:gpu, resnet50 mlx fp16, granite on coreml:npu
  } cases[] = {
      {"quick run", 5, true, true,
       {"peak_2048x2048x4.mlx.fp16@mlx:gpu 1/1", "resnet50.mlx.fp16@mlx:gpu 1/1",
        "granite_125m.coreml.fp16@coreml:npu 1/1"}},
      {"extras are never repeated", 5, false, true,
       {"peak_2048x2048x4.mlx.fp16@mlx:gpu 9/5", "resnet50.mlx.fp16@mlx:gpu 5/3",
        "granite_125m.coreml.fp16@coreml:npu 1/1"}},
      {"one repeat", 1, false, false, {"peak_2048x2048x4.mlx.fp16@mlx:gpu 1/1", "resnet50.mlx.fp16@mlx:gpu 1/1"}},
      {"two repeats", 2, false, false, {"peak_2048x2048x4.mlx.fp16@mlx:gpu 3/3", "resnet50.mlx.fp16@mlx:gpu 2/2"}},
      {"zero repeats", 0, false, false, {"peak_2048x2048x4.mlx.fp16@mlx:gpu 1/1", "resnet50.mlx.fp16@mlx:gpu 1/1"}},
      {"negative repeats", -4, false, false,
       {"peak_2048x2048x4.mlx.fp16@mlx:gpu 1/1", "resnet50.mlx.fp16@mlx:gpu 1/1"}},
      {"absurd repeats do not overflow", std::numeric_limits<std::int64_t>::max(), false, false,
       {"peak_2048x2048x4.mlx.fp16@mlx:gpu 9223372036854775807/5", "resnet50.mlx.fp16@mlx:gpu 9223372036854775807/3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunConfig config;
    config.repeats = c.repeats;
    config.quick = c.quick;
    config.extras = c.extras;
    // The first two entries match on any target, and MLX has just one here. The last is tied to
    // the NPU; naming a variant does not bring in an unscored network, so granite_125m appears
    // only in the cases with extras on.
    config.variants = Texts{"peak_2048x2048x4.mlx.fp16", "resnet50.mlx.fp16", "coreml:npu@granite_125m.coreml.fp16"};
    EXPECT_EQ(summary(planFor(config)), c.expected);
  }
}

TEST_F(PlannerTest, WhichWorkloadsTakePart) {
  struct Case {
    const char* name;
    // Absent and empty mean the same for workloads, unlike for variants, where an empty list
    // selects nothing.
    std::optional<Texts> workloads;
    // Naming a workload replaces the need for extras, but a list also shuts out everything it does
    // not name, peak included. Turning peak off wins over the list.
    bool extras;
    bool peak;
    Texts ids;  // distinct workload ids in plan order
  } cases[] = {
      {"defaults", std::nullopt, false, true, {"peak_2048x2048x4", "resnet50", "w8_only"}},
      {"empty list counts as absent", Texts{}, false, true, {"peak_2048x2048x4", "resnet50", "w8_only"}},
      {"extras add unscored networks", std::nullopt, true, true,
       {"peak_2048x2048x4", "resnet50", "granite_125m", "w8_only"}},
      {"a listed unscored network runs without extras", Texts{"granite_125m"}, false, true, {"granite_125m"}},
      {"peak must be listed too", Texts{"resnet50", "peak_2048x2048x4"}, false, true,
       {"peak_2048x2048x4", "resnet50"}},
      {"peak off", std::nullopt, false, false, {"resnet50", "w8_only"}},
      {"peak off even when listed", Texts{"peak_2048x2048x4"}, false, false, {}},
      {"no available variant", Texts{"llm_decode"}, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunConfig config;
    config.workloads = c.workloads;
    config.extras = c.extras;
    config.peak = c.peak;
    Texts ids;
    // Only neighbouring repeats are dropped. That suffices while the steps of a workload stay
    // together; if they were mixed, an id would appear twice and the comparison would fail.
    for (const Step& s : planFor(config))
      if (ids.empty() || ids.back() != s.workload->id) ids.push_back(s.workload->id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(PlannerTest, LargePeakOnlyOnDiscreteGpusUnlessAsked) {
  // The four targets differ in device kind: "dgpu", "igpu", the plain "gpu" and "cpu". All of them
  // list fp16, so precision cannot be what removes a target.
  FakeBackend cards("mlx", "mlx",
                    {target("mlx", "d", "gpu", {"fp16"}, "dgpu"), target("mlx", "i", "gpu", {"fp16"}, "igpu"),
                     target("mlx", "g", "gpu", {"fp16"}, "gpu"), target("mlx", "c", "cpu", {"fp16"}, "cpu")});
  RunConfig config;
  // Listing the large workload by name is not enough to run it on every GPU; only the "dgpu"
  // target gets a step until largePeak is set.
  config.workloads = Texts{"peak_8192x4096x4"};
  Discovery d = discover(config, {&cards});
  EXPECT_EQ(summary(plan(config, suite_, d.pairs)), (Texts{"peak_8192x4096x4.mlx.fp16@mlx:d 9/5"}));
  // This opens the other two GPU targets, but the CPU stays out even then.
  config.largePeak = true;
  EXPECT_EQ(summary(plan(config, suite_, d.pairs)),
            (Texts{"peak_8192x4096x4.mlx.fp16@mlx:d 9/5", "peak_8192x4096x4.mlx.fp16@mlx:i 9/5",
                   "peak_8192x4096x4.mlx.fp16@mlx:g 9/5"}));
}

TEST_F(PlannerTest, VariantRestrictions) {
  RunConfig config;
  config.workloads = Texts{"resnet50"};
  // The part before "@" is a target id and ties the variant to it. Without that part, as in the
  // next case, the variant runs on each target that supports it, here all three.
  config.variants = Texts{"coreml:npu@resnet50.coreml.fp16"};
  EXPECT_EQ(summary(planFor(config)), (Texts{"resnet50.coreml.fp16@coreml:npu 5/3"}));
  config.variants = Texts{"resnet50.coreml.fp16"};
  EXPECT_EQ(summary(planFor(config)), (Texts{"resnet50.coreml.fp16@coreml:cpu 5/3", "resnet50.coreml.fp16@coreml:gpu 5/3",
                                             "resnet50.coreml.fp16@coreml:npu 5/3"}));
  // An empty list is a restriction that nothing meets, so no step remains.
  config.variants = Texts{};
  EXPECT_TRUE(planFor(config).empty());
}

TEST_F(PlannerTest, DefaultLadderTrimsScoredNetworksOnly) {
  RunConfig config;
  config.ladder = "default";
  config.extras = true;
  Texts seen;
  // Looks only at MLX steps and at network steps on the NPU, where "w8" is supported and trimming
  // can show; the remaining steps would just lengthen the list.
  for (const Step& s : planFor(config))
    if (s.backend == &mlx_ || (s.target.id() == "coreml:npu" && !s.workload->isPeak()))
      seen.push_back(s.variant.id + "@" + s.target.id());
  EXPECT_EQ(seen, (Texts{
                      "peak_2048x2048x4.mlx.fp16@mlx:gpu",    // peak: never trimmed
                      "resnet50.coreml.fp16@coreml:npu",      // w8 is off the Core ML ladder
                      "resnet50.coreml.a8w8@coreml:npu",
                      "resnet50.mlx.fp16@mlx:gpu",            // w8 is off the MLX ladder
                      "granite_125m.coreml.fp16@coreml:npu",  // unscored: never trimmed
                      "granite_125m.coreml.w8@coreml:npu",
                      "w8_only.mlx.w8@mlx:gpu",               // nothing on the ladder: all kept
                  }));
}

// The result depends on the engine, the role and, for onnxruntime, the "ep" option. A provider
// without an entry for the role falls back to the engine's general list: QNN on a GPU gives fp16,
// an unknown provider on a CPU gives fp32 and a8w8. With no list at all the result is nullopt
// rather than an empty list.
TEST(Ladder, LabelsByEngineAndExecutionProvider) {
  struct Case {
    const char* name;
    std::string backend;
    Target target;
    std::optional<Texts> labels;
  } cases[] = {
      {"QNN NPU", "onnxruntime", target("onnxruntime", "qnn-npu", "npu", {}, "", Map{{"ep", "QNNExecutionProvider"}}),
       Texts{"a8w8", "a16w8"}},
      {"QNN without a GPU entry falls back", "onnxruntime",
       target("onnxruntime", "qnn-gpu", "gpu", {}, "", Map{{"ep", "QNNExecutionProvider"}}), Texts{"fp16"}},
      {"unknown provider falls back", "onnxruntime",
       target("onnxruntime", "x-cpu", "cpu", {}, "", Map{{"ep", "XExecutionProvider"}}), Texts{"fp32", "a8w8"}},
      {"Core ML EP NPU", "onnxruntime",
       target("onnxruntime", "c-npu", "npu", {}, "", Map{{"ep", "CoreMLExecutionProvider"}}), Texts{"fp16"}},
      {"MLX GPU", "mlx", target("mlx", "gpu", "gpu", {}), Texts{"fp16"}},
      {"MLX has no CPU rung", "mlx", target("mlx", "cpu", "cpu", {}), std::nullopt},
      {"unknown engine", "cublaslt", target("cublaslt", "gpu", "gpu", {}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ladderLabels(c.backend, c.target), c.labels);
  }
}

TEST_F(PlannerTest, DiscoverFiltersByTargetsOrRoles) {
  RunConfig config;
  // Target ids win over roles: the NPU is kept even though the roles name only the CPU.
  config.targets = Texts{"coreml:npu"};
  config.roles = Texts{"cpu"};
  Discovery d = discover(config, {&coreml_, &mlx_});
  ASSERT_EQ(d.pairs.size(), 1u);
  EXPECT_EQ(d.pairs[0].target.id(), "coreml:npu");
  // An engine counts as available by its own answer; mlx is listed although none of its targets
  // was picked.
  EXPECT_EQ(d.available.size(), 2u);

  // With targets unset the roles filter takes over, which leaves the CPU and drops the NPU chosen
  // before.
  config.targets.reset();
  d = discover(config, {&coreml_, &mlx_});
  ASSERT_EQ(d.pairs.size(), 1u);
  EXPECT_EQ(d.pairs[0].target.id(), "coreml:cpu");
}

TEST_F(PlannerTest, DiscoverTurnsUnusableEnginesIntoNotes) {
  // Has no targets and gives no reason, so its note has to fall back to "no targets".
  FakeBackend quiet("ort", "onnx", {}, FakeBackend::Answer::no);
  FakeBackend reasoned("litert", "tflite", {}, FakeBackend::Answer::no, "not on this platform");
  FakeBackend broken("broken", "onnx", {}, FakeBackend::Answer::fails);
  FakeBackend unwanted("unwanted", "onnx", {}, FakeBackend::Answer::fails);
  RunConfig config;
  config.backends = Texts{"ort", "litert", "broken", "mlx"};
  Discovery d = discover(config, {&quiet, &reasoned, &broken, &unwanted, &mlx_});
  // Notes follow the order of the engines passed in. The exception of "broken" ends up as text
  // with its "Bad state: " prefix, and discovery carries on to mlx after it.
  EXPECT_EQ(d.notes, (Texts{"ort: no targets", "litert: not on this platform",
                            "broken: Bad state: engine library missing"}));
  ASSERT_EQ(d.available.size(), 1u);
  EXPECT_EQ(d.available[0], &mlx_);
  EXPECT_EQ(unwanted.asked, 0) << "an engine the configuration leaves out is not asked";
}

TEST_F(PlannerTest, DiscoverPassesStoppedOn) {
  FakeBackend stopping("stop", "onnx", {}, FakeBackend::Answer::stops);
  // Stopped is a request to end the run, not an engine fault. If it were caught and noted like the
  // StateError above, discovery would carry on after the user had asked to stop.
  EXPECT_THROW(discover(RunConfig{}, {&stopping}), Stopped);
}

TEST_F(PlannerTest, StepDocuments) {
  RunConfig config;
  config.variants = Texts{"coreml:npu@resnet50.coreml.fp16"};
  std::vector<Step> steps = planFor(config);
  ASSERT_EQ(steps.size(), 1u);
  // Names the planned work: ids and the repeat count, with no display texts and no attempt number.
  Map key{{"workload", "resnet50"},
          {"backend", "coreml"},
          {"target", "coreml:npu"},
          {"variant_id", "resnet50.coreml.fp16"},
          {"repeats", 5}};
  EXPECT_EQ(steps[0].key(), key);
  EXPECT_EQ(steps[0].label(), "resnet50 name \xC2\xB7 coreml npu \xC2\xB7 fp16");
  // The full document starts with the key fields and adds the rest behind them. Copying the key
  // and then setting values in this order matters, because map equality includes key order.
  Map doc = key;
  doc.set("workload_name", "resnet50 name");
  doc.set("kind", "network");
  doc.set("target_name", "coreml npu");
  doc.set("role", "npu");
  // "unit" repeats the id of the device map below; both come from the role, "npu" plus "0".
  doc.set("unit", "npu0");
  doc.set("device", Map{{"kind", "npu"}, {"model", ""}, {"id", "npu0"}});
  doc.set("precision", "fp16");
  doc.set("attempt", 1);
  doc.set("min_repeats", 3);
  doc.set("label", "resnet50 name \xC2\xB7 coreml npu \xC2\xB7 fp16");
  EXPECT_EQ(steps[0].toJson(), doc);
  // The attempt can change after planning, and toJson() has to show the current value.
  steps[0].attempt = 3;
  EXPECT_EQ(steps[0].toJson().at("attempt"), Value(3));
}

// The hand-written tiny pack: what a slim build offers comes from the bundle
// table, what a development build offers from the files present.
class TinyPackTest : public PlannerTest {
 protected:
  static std::filesystem::path packFolder() {
    return test_support::tinyPack();
  }
  Texts planPack(const BuildConfig& build) {
    // The suite is local to this function, so the steps are turned into text before it goes away;
    // each step reaches its workload through a pointer.
    Suite suite = loadSuiteFor(packFolder(), build);
    RunConfig config;
    Discovery d = discover(config, {&coreml_, &mlx_});
    return summary(plan(config, suite, d.pairs));
  }
};

TEST_F(TinyPackTest, SlimBuildPlansWhatTheBundleShips) {
  BuildConfig production(false, BuildEnv::prod, {});
  // Only combinations in the bundle table appear, so the a8w8 peak variant seen in the development
  // plan is missing here.
  EXPECT_EQ(planPack(production), (Texts{
                                       "peak_tiny.coreml.fp16@coreml:cpu 9/5",
                                       "peak_tiny.coreml.fp16@coreml:gpu 9/5",
                                       "peak_tiny.coreml.fp16@coreml:npu 9/5",
                                       "peak_tiny.mlx.fp16@mlx:gpu 9/5",
                                       "net.coreml.fp16@coreml:cpu 5/3",
                                       "net.coreml.fp16@coreml:gpu 5/3",
                                       "net.coreml.fp16@coreml:npu 5/3",
                                       // The legacy w8 variant is judged by its raw precision
                                       // "int8", which no bundle lists.
                                       "net.mlx.fp16@mlx:gpu 5/3",  // shipped: offered before its file exists
                                   }));
}

TEST_F(TinyPackTest, DevelopmentBuildPlansTheFilesPresent) {
  // The workload folder is given through a settings map, so the test does not depend on the
  // environment of the process.
  BuildConfig development(false, BuildEnv::dev, {{"VELKORA_WORKLOADS", packFolder().string()}});
  // Differs from the slim plan in both directions: the unvalidated a8w8 variants come in because
  // their files exist, and net.mlx.fp16 drops out because its file does not.
  EXPECT_EQ(planPack(development), (Texts{
                                        "peak_tiny.coreml.fp16@coreml:cpu 9/5",
                                        "peak_tiny.coreml.a8w8@coreml:cpu 9/5",  // not validated, but present
                                        "peak_tiny.coreml.fp16@coreml:gpu 9/5",
                                        "peak_tiny.coreml.a8w8@coreml:gpu 9/5",
                                        "peak_tiny.coreml.fp16@coreml:npu 9/5",
                                        "peak_tiny.coreml.a8w8@coreml:npu 9/5",
                                        "peak_tiny.mlx.fp16@mlx:gpu 9/5",
                                        "net.coreml.fp16@coreml:cpu 5/3",
                                        "net.coreml.fp16@coreml:gpu 5/3",
                                        "net.coreml.fp16@coreml:npu 5/3",
                                    }));
}

TEST(Bundles, ShippedWorkloadsAndVariants) {
  // A workload ships unless something speaks against it: without "download" it counts as bundled,
  // and "on-demand" or the large tier takes it out.
  struct WorkloadCase {
    const char* name;
    Map workload;
    bool ships;
  } workloads[] = {
      {"bundled by default", Map{{"id", "w"}}, true},
      {"bundled", Map{{"download", "bundled"}}, true},
      {"on demand", Map{{"download", "on-demand"}}, false},
      {"large tier is not shipped here", Map{{"tier", "large"}, {"kind", "peak"}}, false},
      {"standard tier", Map{{"tier", "standard"}}, true},
  };
  for (const auto& c : workloads) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bundleHasWorkload(c.workload), c.ships);
  }
  // Format and precision must be in the table, as with coreml lut4 but not coreml fp32. Then
  // "validated" excludes a variant only when it is exactly false, so 0 or a missing key passes,
  // and "report_only" lifts that exclusion only when it is exactly true, so 1 does not.
  struct VariantCase {
    const char* name;
    Map variant;
    bool ships;
  } variants[] = {
      {"coreml fp16", Map{{"format", "coreml"}, {"precision", "fp16"}}, true},
      {"coreml lut4", Map{{"format", "coreml"}, {"precision", "lut4"}}, true},
      {"coreml fp32 is not bundled", Map{{"format", "coreml"}, {"precision", "fp32"}}, false},
      {"mlx bf16", Map{{"format", "mlx"}, {"precision", "bf16"}}, true},
      {"onnx is not a macOS format", Map{{"format", "onnx"}, {"precision", "fp16"}}, false},
      {"not validated", Map{{"format", "mlx"}, {"precision", "w8"}, {"validated", false}}, false},
      {"not validated but report only", Map{{"format", "mlx"}, {"precision", "w8"}, {"validated", false},
                                            {"report_only", true}},
       true},
      {"validated 0 is not exactly false", Map{{"format", "mlx"}, {"precision", "w8"}, {"validated", 0}}, true},
      {"report_only must be exactly true", Map{{"format", "mlx"}, {"precision", "w8"}, {"validated", false},
                                               {"report_only", 1}},
       false},
  };
  for (const auto& c : variants) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bundleHasVariant(c.variant), c.ships);
  }
  // Both halves must agree: coreml fp16 ships by itself, yet an on-demand workload keeps it out.
  // An empty workload map raises no objection, so the next line passes.
  EXPECT_FALSE(slimPolicy(Map{{"download", "on-demand"}}, Map{{"format", "coreml"}, {"precision", "fp16"}}));
  EXPECT_TRUE(slimPolicy(Map{}, Map{{"format", "coreml"}, {"precision", "fp16"}}));
}

}  // namespace
}  // namespace velkora
