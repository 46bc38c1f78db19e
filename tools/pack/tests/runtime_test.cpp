// The CPU runtime runs every variant of the tiny pack, and the outputs pass
// their workload's gate against the float64 references.
#include <gtest/gtest.h>

#include <fstream>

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

std::vector<std::uint8_t> readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The folder the runtime loads a variant from: a Core ML package as it is;
// an MLX function's members unpacked into a scratch folder.
fs::path modelFolder(const Variant& v, Value& graph) {
  if (v.format == "coreml") {
    std::ifstream in(v.path / "graph.json");
    graph = parseJson(std::string(std::istreambuf_iterator<char>(in), {}));
    return v.path;
  }
  const auto archive = readBytes(v.path);
  const fs::path dir = scratchFolder("mlx-" + v.id);
  fs::create_directories(dir);
  std::vector<std::string> names;
  for (const auto& m : zip::readArchive(archive, std::uint64_t{1} << 32)) {
    names.push_back(m.name);
    std::ofstream(dir / m.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(m.content.data()), static_cast<std::streamsize>(m.content.size()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"graph.json", "weights.bin"}));
  std::ifstream in(dir / "graph.json");
  graph = parseJson(std::string(std::istreambuf_iterator<char>(in), {}));
  return dir;
}

ArrayMap predict(const rt::CompiledModel& model, const ArrayMap& inputs) {
  std::vector<rt::TensorView> views;
  for (const rt::IoDesc& d : model.inputs()) {
    const NDArray& a = inputs.at(d.name);
    rt::DType t{};
    EXPECT_TRUE(rt::parseDType(a.dtype().name(), t)) << d.name;
    views.push_back({t, a.shape(), a.bytes().data(), a.bytes().size()});
  }
  const auto outs = model.predict(std::span<const rt::TensorView>(views));
  ArrayMap result;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const auto f = outs[i].toFloats();
    result.set(model.outputs()[i].name, NDArray(DType::float32, outs[i].shape, std::vector<float>(f.begin(), f.end())));
  }
  return result;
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
    Value graph;
    const fs::path folder = modelFolder(v, graph);
    if (v.format == "mlx") {
      EXPECT_EQ(graph["exporter"]["name"], Value("mlx"));
      EXPECT_EQ(graph["exporter"]["version"], Value(suite.exporters.at("mlx")));
    }
    EXPECT_EQ(graph["activation"].asString(), v.act);
    rt::CompileOptions options;
    options.threads = 2;
    const auto model = rt::loadModel(folder, options);
    ASSERT_EQ(model->inputs().size(), v.inputs.size());
    for (std::size_t i = 0; i < v.inputs.size(); ++i) EXPECT_EQ(model->inputs()[i].name, v.inputs[i]);

    const ArrayMap outputs = predict(*model, w.inputs());
    const Value metrics = outputFidelity(&reference, outputs, w.outputKind);
    ASSERT_TRUE(metrics.isMap()) << "no metrics";
    EXPECT_EQ(passesGate(metrics, Value(w.gate)), std::optional<bool>(true)) << pyJsonDumps(metrics);

    // The evaluation set runs end to end: every sample fits the model and
    // the metrics cover all of them.
    std::vector<ArrayMap> evalOutputs;
    for (const ArrayMap& sample : evalSet->samples) evalOutputs.push_back(predict(*model, sample));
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
