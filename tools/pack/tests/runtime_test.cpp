// The CPU runtime runs every variant of the tiny pack, and the outputs pass
// their workload's gate against the float64 references.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "check.hpp"
#include "pack_test_support.hpp"
#include "velkora/cpu_runtime/model.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/zip.hpp"
#include "velkora/stats/fidelity.hpp"

namespace velkora::pack {
namespace {

namespace fs = std::filesystem;
namespace rt = velkora::cpu_runtime;
using testing::scratchFolder;
using testing::builtTinyPack;

// The graph document the runtime reads from the folder.
Value graphOf(const fs::path& folder) {
  std::ifstream in(folder / "graph.json");
  return parseJson(std::string(std::istreambuf_iterator<char>(in), {}));
}

// One test per workload, so that ctest runs them side by side.
class TinyPackOnTheRuntime : public ::testing::TestWithParam<const char*> {};

TEST_P(TinyPackOnTheRuntime, EveryVariantPassesItsGate) {
  const Suite suite = loadSuite(builtTinyPack());
  const Workload& w = suite.get(GetParam());
  const ArrayMap& reference = *w.reference();
  const EvalSet* evalSet = w.evalSet();
  ASSERT_NE(evalSet, nullptr);
  ASSERT_FALSE(w.variants.empty());
  for (const Variant& v : w.variants) {
    SCOPED_TRACE(v.id);
    const fs::path folder = runtimeFolder(v, scratchFolder("mlx-" + v.id));
    if (v.format == "mlx") {
      std::vector<std::string> names;
      std::ifstream in(v.path, std::ios::binary);
      const std::vector<std::uint8_t> archive{std::istreambuf_iterator<char>(in), {}};
      for (const auto& m : zip::readArchive(archive, std::uint64_t{1} << 32)) names.push_back(m.name);
      EXPECT_EQ(names, (std::vector<std::string>{"graph.json", "weights.bin"}));
    }
    const Value graph = graphOf(folder);
    if (v.format == "mlx") {
      EXPECT_EQ(graph["exporter"]["name"], Value("mlx"));
      EXPECT_EQ(graph["exporter"]["version"], Value(suite.exporters.at("mlx")));
    }
    EXPECT_EQ(graph["activation"].asString(), v.act);
    if (v.act == "int8") {
      // Every input an int8 kernel reads has its calibrated range.
      const Value& ranges = graph["activation_ranges"];
      ASSERT_TRUE(ranges.isMap());
      std::set<std::string> int8Weights;
      for (const auto& wt : graph["weights"].asList())
        if (wt["encoding"].asString() == "int8") int8Weights.insert(wt["name"].asString());
      int quantised = 0;
      for (const auto& n : graph["nodes"].asList()) {
        const auto& ins = n["inputs"].asList();
        const std::string op = n["op"].asString();
        if (op != "linear" && op != "conv2d" && op != "depthwise_conv2d" && op != "matmul") continue;
        if (ins.size() < 2 || !int8Weights.count(ins[1].asString())) continue;
        ++quantised;
        const Value* range = ranges.asMap().find(ins[0].asString());
        ASSERT_NE(range, nullptr) << n["name"].asString();
        EXPECT_LT(range->asList()[0].asDouble(), range->asList()[1].asDouble());
      }
      EXPECT_GT(quantised, 0);
    }
    rt::CompileOptions options;
    options.threads = 2;
    const auto model = rt::loadModel(folder, options);
    ASSERT_EQ(model->inputs().size(), v.inputs.size());
    for (std::size_t i = 0; i < v.inputs.size(); ++i) EXPECT_EQ(model->inputs()[i].name, v.inputs[i]);

    const ArrayMap outputs = predictArrays(*model, w.inputs());
    const Value metrics = outputFidelity(&reference, outputs, w.outputKind);
    ASSERT_TRUE(metrics.isMap()) << "no metrics";
    EXPECT_EQ(passesGate(metrics, Value(w.gate)), std::optional<bool>(true)) << pyJsonDumps(metrics);

    // The evaluation set runs end to end: every sample fits the model and
    // the metrics cover all of them.
    std::vector<ArrayMap> evalOutputs;
    for (const ArrayMap& sample : evalSet->samples) evalOutputs.push_back(predictArrays(*model, sample));
    const Value eval = evalMetrics(w.outputKind, evalSet->reference, evalOutputs, evalSet->inputs);
    ASSERT_TRUE(eval.isMap());
    EXPECT_EQ(eval["n"], Value(w.eval->n));
    // A run with an evaluation set gates on these metrics: every bound of
    // the gate must find its metric there.
    EXPECT_EQ(checkGate(eval, Value(w.gate)).pass, std::optional<bool>(true)) << pyJsonDumps(eval);
  }
}

INSTANTIATE_TEST_SUITE_P(Workloads, TinyPackOnTheRuntime,
                         ::testing::Values("peak_2048x2048x4", "peak_512x2048x8", "mobilenet_v3", "resnet50",
                                           "deeplabv3", "granite_125m", "granite_30m", "llm_prefill", "llm_decode"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace velkora::pack
