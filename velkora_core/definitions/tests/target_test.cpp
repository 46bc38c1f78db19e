// Targets, processor units, labels, per-unit views and the shared backend
// rules (variant selection, rival and automatic targets).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/engines.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {
namespace {

// Feeds JSON target lists, records and scores to the functions that derive processor units, their
// labels and the best engine per unit, and compares the results with tables. Texts pass through
// the parser here, so the cases look like the records the functions read. The backend tests need
// no engine: FixedBackend serves a fixed list of targets, target() and variant() build the inputs,
// and ids() reduces a selection to comparable names. The units tests come before the views tests
// because views are built on units: an error in numbering or labels shows up in both.
Value json(std::string_view text) { return parseJson(text); }

TEST(TargetDevice, FromJsonAcceptsOnlyMapsWithAKnownKind) {
  struct Case {
    const char* json;
    std::optional<TargetDevice> want;
  };
  // A value that does not describe a known device gives no result and no error: not a map, or a
  // kind that is absent, unknown or not text. A null model counts as empty, like an absent one.
  const Case cases[] = {
      {R"({"kind": "dgpu", "model": "RTX 4090", "id": "gpu0#1"})", TargetDevice{"dgpu", "RTX 4090", "gpu0#1"}},
      {R"({"kind": "npu"})", TargetDevice{"npu", "", ""}},
      {R"({"kind": "igpu", "model": null, "id": "gpu"})", TargetDevice{"igpu", "", "gpu"}},
      {R"({"kind": "tpu", "id": "x"})", std::nullopt},
      {R"({"kind": 3})", std::nullopt},
      {R"({"model": "M4"})", std::nullopt},
      {R"("gpu")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(TargetDevice::fromJson(json(c.json)), c.want);
  }
  // Once the kind is known, a model or id of the wrong type is an error. An id of 0 is not turned
  // into text.
  EXPECT_THROW(TargetDevice::fromJson(json(R"({"kind": "gpu", "id": 0})")), TypeError);
  EXPECT_THROW(TargetDevice::fromJson(json(R"({"kind": "gpu", "model": ["M4"]})")), TypeError);

  TargetDevice d{"gpu", "M4 Pro", "gpu"};
  EXPECT_EQ(pyJsonDumps(d.toJson()), R"({"kind": "gpu", "model": "M4 Pro", "id": "gpu"})");
  // Reading back what was written must give an equal device, so a field added to one direction has
  // to be added to the other.
  EXPECT_EQ(TargetDevice::fromJson(d.toJson()), d);
}

TEST(TargetDevice, UnitOfPrefersTheDeviceIdExceptForTheCpu) {
  struct Case {
    const char* role;
    std::optional<TargetDevice> device;
    const char* want;
  };
  // The CPU role gives "cpu" although its device is called cpu0. For other roles the device id
  // wins, and an empty id or an absent device falls back to the role.
  const Case cases[] = {
      {"cpu", TargetDevice{"cpu", "", "cpu0"}, "cpu"},
      {"gpu", TargetDevice{"gpu", "M4", ""}, "gpu"},
      {"gpu", TargetDevice{"dgpu", "", "gpu0#2"}, "gpu0#2"},
      {"npu", std::nullopt, "npu"},
      {"npu", TargetDevice{"npu", "", "ane"}, "ane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(unitOf(c.role, c.device), c.want);
  }
}

TEST(Target, IdentityTextAndDescription) {
  Target a{"coreml", "npu", "npu", "Neural Engine", {"fp16", "a8w8"}, "", Map{{"auto", true}}, {"npu", "", "ane"}};
  // The copy changes its name and loses its precisions but must remain equal, because neither
  // belongs to a target's identity. Changing the key further down does make it different.
  Target b = a;
  b.name = "renamed";
  b.precisions.clear();
  EXPECT_EQ(a.id(), "coreml:npu");
  EXPECT_EQ(a.toString(), "Target(coreml:npu)");
  EXPECT_EQ(a, b);
  // Equal targets must hash alike, or an unordered container could hold the same target twice and
  // miss lookups.
  EXPECT_EQ(TargetHash{}(a), TargetHash{}(b));
  EXPECT_EQ(a.unit(), "ane");
  EXPECT_TRUE(a.isAuto());
  b.options = Map{{"auto", 1}};  // only an exact true marks an automatic target
  EXPECT_FALSE(b.isAuto());
  b.key = "gpu";
  EXPECT_NE(a, b);

  EXPECT_EQ(pyJsonDumps(a.toJson()),
            R"({"backend": "coreml", "key": "npu", "role": "npu", "name": "Neural Engine", )"
            R"("precisions": ["fp16", "a8w8"], "vendor": "", "options": {"auto": true}, )"
            R"("device": {"kind": "npu", "model": "", "id": "ane"}})");
}

TEST(Units, ShortModelAndCardGroups) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Vendor words, trademark marks, bracketed notes and trailing words such as "Graphics" fall
  // away, and runs of white space shrink to one space. "Apple" is kept, and a name that is nothing
  // but "GPU" stays, since removing it would leave no text. The mark (tm) is matched in lower case
  // too.
  const Case models[] = {
      {"NVIDIA GeForce RTX 4090", "RTX 4090"},
      {"Intel(R) Core(TM) i9-13900K", "Core i9-13900K"},
      {" GPU", "GPU"},
      {"  Apple   M2\t Max ", "Apple M2 Max"},
      {"AMD Radeon(TM) Graphics", "Radeon"},
      {"Qualcomm(R) Adreno(TM) GPU (WDDM)", "Adreno"},
      {"Apple\xc2\xa0M4\xe2\x80\x89Pro", "Apple M4 Pro"},  // no-break and thin spaces
      {"Intel(R) Arc(tm) \xe2\x84\xa2 A770", "Arc \xe2\x84\xa2 A770"},  // the ™ sign itself is kept whole
      {"", ""},
  };
  for (const Case& c : models) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortModel(c.in), c.want);
  }

  // The cut is made at the last '#', so "a#b#3" keeps "a#b". An id without one is its own group,
  // and "#1" leaves an empty group.
  const Case groups[] = {{"gpu0#2", "gpu0"}, {"a#b#3", "a#b"}, {"gpu", "gpu"}, {"#1", ""}};
  for (const Case& c : groups) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cardGroupOf(c.in), c.want);
  }
}

struct UnitWant {
  std::string id, kind, model, name;
};

void expectUnits(const std::vector<Unit>& got, const std::vector<UnitWant>& want) {
  // Besides checking the count, this guards the indexing below. An ASSERT returns from this helper
  // only, so the calling test carries on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].model, want[i].model);
    EXPECT_EQ(got[i].name, want[i].name);
  }
}

TEST(Units, UnitsOfTargetLists) {
  struct Case {
    const char* name;
    const char* targets;
    bool groupCards;
    std::vector<UnitWant> want;
  };
  // Numbers appear in names only when a kind has several cards, so one discrete GPU is plain
  // "dGPU". A shared unit takes its model from whichever target has one: coreml:gpu has none, so
  // mlx:gpu supplies "Apple M4". A CPU unit ignores its device model. In the number case
  // 99999999999999999999 does not fit a 64-bit integer and counts as 0, like -1 and x; these three
  // keep their list order, then come 9 and 10.
  const Case cases[] = {
      {"cards without grouping are numbered in card order",
       R"([{"role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "gpu0#2"}},
           {"role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "gpu0#1"}}])",
       false,
       {{"gpu0#1", "dgpu", "RTX 4090", "dGPU 1"}, {"gpu0#2", "dgpu", "RTX 4090", "dGPU 2"}}},
      {"cards with grouping fold into one unit",
       R"([{"role": "gpu", "device": {"kind": "dgpu", "model": "RTX 4090", "id": "gpu0#1"}},
           {"role": "gpu", "device": {"kind": "dgpu", "model": "RTX 4090", "id": "gpu0#2"}}])",
       true,
       {{"gpu0", "dgpu", "RTX 4090", "dGPU ×2"}}},
      {"two engines on one GPU share a unit; kinds come in display order",
       R"([{"id": "coreml:npu", "role": "npu", "device": {"kind": "npu", "id": "ane"}},
           {"id": "coreml:gpu", "role": "gpu", "device": {"kind": "gpu", "id": "gpu"}},
           {"id": "mlx:gpu", "role": "gpu", "device": {"kind": "gpu", "model": "Apple M4 GPU", "id": "gpu"}},
           {"id": "coreml:cpu", "role": "cpu", "device": {"kind": "cpu", "model": "Apple M4", "id": "cpu0"}}])",
       false,
       {{"cpu", "cpu", "", "CPU"}, {"gpu", "gpu", "Apple M4", "GPU"}, {"ane", "npu", "", "NPU"}}},
      {"maps without a usable role and non-maps are skipped; no device means the role is the kind",
       R"([{"role": "tpu"}, {"id": "x"}, 7, {"role": "npu"}, {"role": "npu", "device": {"kind": "warp"}}])", false,
       {{"npu", "npu", "", "NPU"}}},
      {"card numbers compare as numbers; a suffix that is not one counts as 0",
       R"([{"role": "gpu", "device": {"kind": "dgpu", "id": "g#10"}},
           {"role": "gpu", "device": {"kind": "dgpu", "id": "g#9"}},
           {"role": "gpu", "device": {"kind": "dgpu", "id": "g#99999999999999999999"}},
           {"role": "gpu", "device": {"kind": "dgpu", "id": "g#-1"}},
           {"role": "gpu", "device": {"kind": "dgpu", "id": "g#x"}}])",
       false,
       {{"g#99999999999999999999", "dgpu", "", "dGPU 1"},
        {"g#-1", "dgpu", "", "dGPU 2"},
        {"g#x", "dgpu", "", "dGPU 3"},
        {"g#9", "dgpu", "", "dGPU 4"},
        {"g#10", "dgpu", "", "dGPU 5"}}},
      {"an integrated and a discrete GPU keep their own labels",
       R"([{"role": "gpu", "device": {"kind": "dgpu", "id": "gpu1"}},
           {"role": "gpu", "device": {"kind": "igpu", "model": "Intel(R) UHD Graphics 770", "id": "gpu0"}}])",
       false,
       {{"gpu0", "igpu", "UHD 770", "iGPU"}, {"gpu1", "dgpu", "", "dGPU"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectUnits(unitsOf(json(c.targets).asList(), c.groupCards), c.want);
  }
  // The model follows the name after a middle dot, and an empty model leaves the name alone with
  // no separator.
  EXPECT_EQ((Unit{"gpu", "gpu", "M4", "GPU"}).label(), "GPU · M4");
  EXPECT_EQ((Unit{"cpu", "cpu", "", "CPU"}).label(), "CPU");
}

// Two equal cards differ only in the part after '#', so they can be kept apart or folded. The last
// two entries, a map without a role and a plain text, must be passed over.
const char* kTwoCardRecord = R"({
  "system": {"cpu": "Intel(R) Core(TM) i9-13900K"},
  "targets": [
    {"id": "onnxruntime:cpu", "role": "cpu", "device": {"kind": "cpu", "model": "ignored for cpu", "id": "cpu0"}},
    {"id": "onnxruntime:cuda-gpu-0", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci0#1"}},
    {"id": "onnxruntime:cuda-gpu-1", "role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "pci0#2"}},
    {"id": "broken", "device": {"kind": "gpu"}},
    "not a map"
  ]})";

TEST(Units, UnitByTargetAndCardGroups) {
  Value record = json(kTwoCardRecord);
  UnitsByTarget plain = unitByTarget(record);
  ASSERT_EQ(plain.size(), 3u);
  // The CPU model is taken from the record's system section and shortened; the one in the device
  // map is not used.
  EXPECT_EQ(plain.find("onnxruntime:cpu")->label(), "CPU · Core i9-13900K");
  EXPECT_EQ(plain.find("onnxruntime:cuda-gpu-0")->name, "dGPU 1");
  EXPECT_EQ(plain.find("onnxruntime:cuda-gpu-1")->name, "dGPU 2");
  // This target has an id and a device, but without a role it belongs to no unit.
  EXPECT_EQ(plain.find("broken"), nullptr);

  // Grouping folds both cards into the unit pci0, and each target id still finds it, so a lookup
  // by target works in both modes.
  UnitsByTarget grouped = unitByTarget(record, true);
  EXPECT_EQ(grouped.find("onnxruntime:cuda-gpu-0")->id, "pci0");
  EXPECT_EQ(grouped.find("onnxruntime:cuda-gpu-1")->label(), "dGPU ×2 · RTX 4090");

  // A record without targets, or with targets that are no list, gives an empty result and no
  // error.
  EXPECT_TRUE(unitByTarget(json("{}")).empty());
  EXPECT_TRUE(unitByTarget(json(R"({"targets": "none"})")).empty());

  // Card gpu0#1 is listed twice but counts once, which makes 2 cards in the first group. The NPU
  // forms a group of its own and, having no model, is labelled by its kind. The GPU has no '#' in
  // its id and forms no group, and neither does the CPU, although its id has one.
  Value steps = json(R"([
    {"role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "gpu0#1"}},
    {"role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "gpu0#2"}},
    {"role": "gpu", "device": {"kind": "dgpu", "model": "NVIDIA GeForce RTX 4090", "id": "gpu0#1"}},
    {"role": "npu", "device": {"kind": "npu", "id": "npu#0"}},
    {"role": "gpu", "device": {"kind": "gpu", "id": "gpu"}},
    {"role": "cpu", "device": {"kind": "cpu", "id": "cpu#1"}}])");
  std::vector<CardGroup> groups = cardGroups(steps.asList());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].cards, 2);
  EXPECT_EQ(groups[0].label, "RTX 4090");
  EXPECT_EQ(groups[1].cards, 1);
  EXPECT_EQ(groups[1].label, "NPU");

  EXPECT_TRUE(hasDevices(record));
  // A device has to be a map to count; a text in its place does not, and list entries that are no
  // maps are passed over.
  EXPECT_FALSE(hasDevices(json(R"({"targets": [{"id": "a", "device": "gpu"}, 3]})")));
  EXPECT_FALSE(hasDevices(json(R"({"targets": {}})")));
}

TEST(Labels, EnginePeakAndRuntimeLabel) {
  struct PeakCase {
    const char* entry;
    const char* want;
  };
  // The large peak wins only when it is strictly higher: 12 beats 10, but 10 against 10 keeps the
  // plain peak. The tier is added only for a large result. A tops given as text is not a number,
  // so "9" loses to 3.
  const PeakCase peaks[] = {
      {R"({"peak": {"tops": 10}, "large_peak": {"tops": 12}})", R"({"tops": 12, "tier": "large"})"},
      {R"({"peak": {"tops": 10}, "large_peak": {"tops": 10}})", R"({"tops": 10})"},
      {R"({"peak": {"tops": null}, "large_peak": {"tops": 1.5}})", R"({"tops": 1.5, "tier": "large"})"},
      {R"({"peak": {"tops": 3}, "large_peak": {"tops": "9"}})", R"({"tops": 3})"},
      {R"({"peak": "x", "large_peak": []})", R"({})"},
      {R"(null)", R"({})"},
  };
  for (const PeakCase& c : peaks) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(pyJsonDumps(enginePeak(json(c.entry))), c.want);
  }

  struct LabelCase {
    const char* id;
    const char* want;
  };
  // For onnxruntime the label comes from the key, after a role ending such as "-gpu-12" or "-npu"
  // is cut off. "cuda-gpu-" ends in a dash with no digits, so nothing is cut and the key is shown
  // as it is. Other ids use the part before the colon, in a display form where one is known.
  const LabelCase labels[] = {
      {"onnxruntime:dml-gpu-1", "DirectML"}, {"onnxruntime:cpu", "ONNX Runtime"},
      {"onnxruntime:qnn-npu", "QNN"},        {"onnxruntime:trt-rtx-gpu-12", "TensorRT"},
      {"onnxruntime:cuda-gpu-", "cuda-gpu-"}, {"onnxruntime:mystery-npu-3", "mystery"},
      {"onnxruntime:coreml-ep-npu", "ORT Core ML EP"}, {"coreml:npu", "Core ML"},
      {"mlx:gpu", "MLX"},                    {"litert:gpu", "LiteRT"},
      {"cublaslt:gpu0", "cuBLASLt"},         {"foo:bar", "foo"},
      {"plain", "plain"},
  };
  for (const LabelCase& c : labels) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(runtimeLabel(c.id), c.want);
  }
}

// The CPU and the GPU each have two engines, so the views must choose between them. The value 1
// for "complete" under mlx:gpu is deliberate: it is truthy but not the JSON true.
const char* kScoredRecord = R"({
  "targets": [
    {"id": "coreml:npu", "role": "npu", "device": {"kind": "npu", "id": "ane"}},
    {"id": "coreml:gpu", "role": "gpu", "device": {"kind": "gpu", "model": "Apple M4 GPU", "id": "gpu"}},
    {"id": "mlx:gpu", "role": "gpu", "device": {"kind": "gpu", "id": "gpu"}},
    {"id": "coreml:cpu", "role": "cpu", "device": {"kind": "cpu", "id": "cpu0"}},
    {"id": "onnxruntime:cpu", "role": "cpu", "device": {"kind": "cpu", "id": "cpu0"}}
  ],
  "scores": {
    "velkora": {"target": "mlx:gpu", "tops": 8.0},
    "targets": {
      "coreml:npu": {"peak": {"tops": 20.0, "workload": "p"}, "overall": {"tops": 3.0, "complete": true}},
      "coreml:gpu": {"peak": {"tops": 5.0}, "large_peak": {"tops": 8.0}, "overall": {"tops": 4.0, "complete": true}},
      "mlx:gpu": {"peak": {"tops": 8.0}, "overall": {"tops": 9.0, "complete": 1}},
      "coreml:cpu": {"peak": {}, "overall": null},
      "onnxruntime:cpu": {}
    }
  }})";

TEST(UnitViews, BestEnginesPerUnit) {
  std::vector<UnitView> views = unitViews(json(kScoredRecord));
  // Views come in the order CPU, GPU, NPU although the NPU is listed first; the indices below rely
  // on it.
  ASSERT_EQ(views.size(), 3u);

  // CPU: coreml:cpu has a scores entry without peak tops; onnxruntime:cpu an
  // empty one and is not an engine path at all.
  EXPECT_EQ(views[0].unit.id, "cpu");
  EXPECT_TRUE(views[0].bestPeak.empty());
  EXPECT_TRUE(views[0].bestDelivered.empty());
  ASSERT_EQ(views[0].enginePaths.size(), 1u);
  EXPECT_EQ(views[0].enginePaths[0].target, "coreml:cpu");
  EXPECT_EQ(views[0].enginePaths[0].peakTops, std::nullopt);

  // GPU: 8.0 from coreml's large peak ties mlx's 8.0; the earlier target
  // keeps it. mlx's overall is not exactly complete, so it cannot deliver.
  EXPECT_EQ(views[1].unit.label(), "GPU · Apple M4");
  EXPECT_EQ(pyJsonDumps(views[1].bestPeak), R"({"tops": 8.0, "tier": "large", "target": "coreml:gpu"})");
  EXPECT_EQ(pyJsonDumps(views[1].bestDelivered), R"({"tops": 4.0, "complete": true, "target": "coreml:gpu"})");
  ASSERT_EQ(views[1].enginePaths.size(), 2u);
  EXPECT_EQ(views[1].enginePaths[0].runtime, "Core ML");
  EXPECT_EQ(views[1].enginePaths[1].runtime, "MLX");

  EXPECT_EQ(views[2].unit.name, "NPU");
  // The best peak carries the fields of the chosen score along, not just its tops.
  EXPECT_EQ(views[2].bestPeak["workload"].asString(), "p");

  // The headline joins the unit's label with the runtime of the scoring target. If the record
  // lists no such target there is no unit to name, so the next line expects no result.
  EXPECT_EQ(headlineSource(json(kScoredRecord)), "GPU · Apple M4 (MLX)");
  EXPECT_EQ(headlineSource(json(R"({"scores": {"velkora": {"target": "mlx:gpu"}}})")), std::nullopt);
  EXPECT_EQ(headlineSource(json(R"({"scores": {"velkora": null}})")), std::nullopt);
  EXPECT_TRUE(unitViews(json("{}")).empty());
}

TEST(UnitViews, EnginePathsOrderedByPeakWithAbsentLast) {
  // The targets have no device, so their role makes them one GPU unit. The expected order is 7,
  // then 1, then the text "n/a", then -3, which differs from the list order and shows that the
  // paths are sorted.
  Value record = json(R"({
    "targets": [
      {"id": "a:g", "role": "gpu"}, {"id": "b:g", "role": "gpu"}, {"id": "c:g", "role": "gpu"}, {"id": "d:g", "role": "gpu"}],
    "scores": {"targets": {
      "a:g": {"peak": {"tops": 1}}, "b:g": {"peak": {"tops": "n/a"}}, "c:g": {"peak": {"tops": 7}},
      "d:g": {"peak": {"tops": -3}}}}})");
  std::vector<UnitView> views = unitViews(record);
  ASSERT_EQ(views.size(), 1u);
  std::vector<std::string> order;
  for (const EnginePath& p : views[0].enginePaths) order.push_back(p.target);
  EXPECT_EQ(order, (std::vector<std::string>{"c:g", "a:g", "b:g", "d:g"}));
  EXPECT_EQ(views[0].bestPeak["target"].asString(), "c:g");
}

// A backend with fixed targets and no engine behind it.
class FixedBackend : public Backend {
 public:
  // The loop reads the member and not the parameter, which has been moved from by then. Automatic
  // targets stay out of the visible list but remain in the full one, where autoTarget can find
  // them.
  FixedBackend(std::string format, std::vector<Target> all) : format_(std::move(format)), all_(std::move(all)) {
    for (const Target& t : all_) {
      if (!t.isAuto()) visible_.push_back(t);
    }
  }
  std::string name() const override { return "fixed"; }
  std::string format() const override { return format_; }
  const std::vector<Target>& allTargets() override { return all_; }
  const std::vector<Target>& targets() override { return visible_; }
  bool available() override { return !visible_.empty(); }
  std::optional<std::string> reason() const override { return std::nullopt; }
  Map versions() override { return {}; }
  // The selection rules must work without running a model, so a test that reaches this call fails
  // with an error.
  std::unique_ptr<Session> load(const Variant&, const Target&) override { throw UnsupportedError("load"); }
  std::optional<Map> placement(Session&) override { return std::nullopt; }

 private:
  std::string format_;
  std::vector<Target> all_;
  std::vector<Target> visible_;
};

Target target(std::string key, std::string role, std::vector<std::string> precisions = {}, Map options = {}) {
  // The role is used twice, as the target's role and as its device kind, so it is copied and not
  // moved. With an empty device id the unit is the role itself.
  return Target{"fixed", std::move(key), role, "T", std::move(precisions), "", std::move(options), {role, "", ""}};
}

Variant variant(std::string id, std::string format, std::string precision, std::string division = "standard",
                std::optional<bool> availability = true) {
  Variant v;
  v.id = std::move(id);
  v.format = std::move(format);
  v.precision = std::move(precision);
  v.division = std::move(division);
  // The path is built from the member because the parameter has been moved from. It is meant not
  // to exist, so a variant is offered only through its availability flag, and one with an unset
  // flag is left out.
  v.path = "/nonexistent/velkora/" + v.id;
  v.availability = availability;
  return v;
}

std::vector<std::string> ids(const std::vector<Variant>& vs) {
  std::vector<std::string> out;
  for (const Variant& v : vs) out.push_back(v.id);
  return out;
}

TEST(BackendRules, SelectVariantsFollowsThePrecisionPreference) {
  FixedBackend backend("coreml", {});
  struct Case {
    const char* name;
    std::vector<std::string> precisions;
    std::vector<Variant> variants;
    std::vector<std::string> want;
  };
  // The target's own precision order ranks first, then the standard division before others, then
  // the id. That is why "b" and "c" precede "a", which is open. A precision the target does not
  // list removes the variant, so an empty list selects nothing.
  const Case cases[] = {
      {"target order, unlisted precisions left out",
       {"fp16", "a8w8"},
       {variant("w.fp32", "coreml", "fp32"), variant("w.a8w8", "coreml", "a8w8"), variant("w.fp16", "coreml", "fp16")},
       {"w.fp16", "w.a8w8"}},
      {"standard division first, then by id",
       {"fp16"},
       {variant("a", "coreml", "fp16", "open"), variant("c", "coreml", "fp16"), variant("b", "coreml", "fp16")},
       {"b", "c", "a"}},
      // U+FF21 is the code unit 0xFF21, U+1F600 the pair 0xD83D 0xDE00: in
      // UTF-16 the emoji sorts first, although its UTF-8 bytes (F0 ...) sort
      // after those of U+FF21 (EF ...).
      {"ids by UTF-16 code units, not UTF-8 bytes",
       {"fp16"},
       {variant("w.\xEF\xBC\xA1", "coreml", "fp16"), variant("w.\xF0\x9F\x98\x80", "coreml", "fp16")},
       {"w.\xF0\x9F\x98\x80", "w.\xEF\xBC\xA1"}},
      {"other formats and unavailable variants are never offered",
       {"fp16"},
       {variant("m", "mlx", "fp16"), variant("off", "coreml", "fp16", "standard", false),
        variant("missing", "coreml", "fp16", "standard", std::nullopt), variant("on", "coreml", "fp16")},
       {"on"}},
      {"a target without precisions measures nothing", {}, {variant("x", "coreml", "fp16")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workload w;
    w.id = "w";
    w.variants = c.variants;
    // The backend contributes its format here, and the target is passed in separately, so a
    // backend without targets is enough.
    EXPECT_EQ(ids(selectVariants(w, backend, target("t", "npu", c.precisions))), c.want);
  }
}

TEST(BackendRules, RivalAndAutomaticTargets) {
  FixedBackend backend("coreml", {target("npu", "npu"), target("cpu", "cpu"), target("gpu-1", "gpu"),
                                  target("gpu-2", "gpu"), target("auto", "npu", {}, Map{{"auto", true}})});
  ASSERT_EQ(backend.targets().size(), 4u);
  // These are copies, so they can also be passed to the second backend further down.
  const Target npu = backend.targets()[0];
  const Target gpu = backend.targets()[2];

  ASSERT_TRUE(backend.rivalTarget(npu).has_value());
  // The NPU's rival is the first GPU target in list order; the CPU listed before it is skipped. A
  // GPU target has no rival.
  EXPECT_EQ(backend.rivalTarget(npu)->key, "gpu-1");
  EXPECT_EQ(backend.rivalTarget(gpu), std::nullopt);
  ASSERT_TRUE(backend.autoTarget(npu).has_value());
  // The automatic target shares the NPU's role. The GPU has none of its own role, so it gets no
  // result.
  EXPECT_EQ(backend.autoTarget(npu)->key, "auto");
  EXPECT_EQ(backend.autoTarget(gpu), std::nullopt);

  // A backend that has neither a GPU nor an automatic target answers both questions with no value.
  FixedBackend onlyNpu("coreml", {target("npu", "npu")});
  EXPECT_EQ(onlyNpu.rivalTarget(npu), std::nullopt);
  EXPECT_EQ(onlyNpu.autoTarget(npu), std::nullopt);
}

}  // namespace
}  // namespace velkora
