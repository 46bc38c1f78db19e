// The bare prediction loop a result record is held against: one Core ML
// variant of a workload pack, compiled through this layer, predicted in a
// loop on the inputs the measurement harness would give it, each call timed
// on the clock the plug-in's timed loop reads.
//
//   velkora_platform_coreml_loop --workloads PACK --variant ID [--min-seconds S]
//       [--min-iters N] [--warmup N] [--rotate K]
//
// Two loops, one after the other: "bare", the CPU runtime's own predict on
// the compiled graph (what the runtime costs), and "layer", this layer's
// predictionFromFeatures on feature providers built once (what the plug-in's
// timed loop calls). Prints one JSON line: the variant, and per loop the
// timed calls and the throughput (1 / mean latency, as the record's "ips").
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "velkora/coreml/coreml.hpp"
#include "velkora/coreml/dispatch.hpp"
#include "velkora/cpu_runtime/model.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/scope_guard.hpp"

namespace {

namespace fs = std::filesystem;
namespace cm = velkora::coreml;
namespace cr = velkora::cpu_runtime;
using velkora::ArrayMap;
using velkora::DType;
using velkora::Map;
using velkora::NDArray;

struct LoopOptions {
  double minSeconds = 1.0;
  std::int64_t minIters = 10;
  std::int64_t maxIters = 20000;
  std::int64_t warmup = 6;
};

struct LoopResult {
  std::int64_t calls = 0;
  double ips = 0;
};

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// Warm-up calls, then timed calls until the end condition of the engines'
// timed loops; call i runs on input set i modulo their number.
template <class Call>
LoopResult timeLoop(const LoopOptions& o, std::size_t sets, Call call) {
  for (std::int64_t w = 0; w < o.warmup; ++w) call(static_cast<std::size_t>(w) % sets);
  double total = 0;
  const double t0 = seconds(cm::uptimeNanoseconds());
  std::int64_t n = 0;
  for (;;) {
    const double ts = seconds(cm::uptimeNanoseconds());
    call(static_cast<std::size_t>(n) % sets);
    const double te = seconds(cm::uptimeNanoseconds());
    total += te - ts;
    ++n;
    if (n >= o.maxIters || (n >= o.minIters && te - t0 >= o.minSeconds)) break;
  }
  return {n, total > 0 ? static_cast<double>(n) / total : 0.0};
}

DType interfaceDType(cm::MLMultiArrayDataType t) {
  switch (t) {
    case cm::MLMultiArrayDataType::Float16: return DType::float16;
    case cm::MLMultiArrayDataType::Int32: return DType::int32;
    default: return DType::float32;  // float64 inputs cross the interface as float32
  }
}

// The inputs cast to the types the model declares, as the host prepares them.
ArrayMap prepare(const ArrayMap& inputs, const cm::MLModelDescription& description) {
  ArrayMap out;
  for (const auto& [name, array] : inputs) {
    auto it = description.inputDescriptionsByName.find(name);
    if (it == description.inputDescriptionsByName.end() || !it->second.multiArrayConstraint) {
      out.set(name, array);
      continue;
    }
    const DType want = interfaceDType(it->second.multiArrayConstraint->dataType);
    out.set(name, array.dtype() == want ? array : array.astype(want));
  }
  return out;
}

// The rotation set of a measurement with its evaluation pass on: the first
// `k` prepared evaluation samples, or the workload's inputs without any.
std::vector<ArrayMap> rotationSet(const velkora::Workload& workload, const cm::MLModelDescription& description,
                                  std::size_t k) {
  std::vector<ArrayMap> sets;
  if (const velkora::EvalSet* eval = workload.eval ? workload.evalSet() : nullptr)
    for (std::size_t i = 0; i < eval->samples.size() && sets.size() < k; ++i)
      sets.push_back(prepare(eval->samples[i], description));
  if (sets.empty()) sets.push_back(prepare(workload.inputs(), description));
  return sets;
}

cm::MLMultiArrayDataType arrayType(DType t) {
  if (t == DType::float16) return cm::MLMultiArrayDataType::Float16;
  if (t == DType::int32) return cm::MLMultiArrayDataType::Int32;
  return cm::MLMultiArrayDataType::Float32;
}

std::shared_ptr<const cm::MLFeatureProvider> provider(const ArrayMap& set) {
  std::map<std::string, std::shared_ptr<const cm::MLFeatureValue>> features;
  for (const auto& [name, array] : set) {
    const NDArray a =
        array.dtype() == DType::float16 || array.dtype() == DType::int32 ? array : array.astype(DType::float32);
    cm::MLMultiArray m(a.shape(), arrayType(a.dtype()));
    if (!a.bytes().empty()) std::memcpy(m.dataPointer(), a.bytes().data(), a.bytes().size());
    features[name] = cm::MLFeatureValue::featureValueWithMultiArray(std::move(m));
  }
  return std::make_shared<cm::MLDictionaryFeatureProvider>(std::move(features));
}

// A prepared input as the runtime's declared input: its own bytes where the
// types agree, else converted element by element.
cr::Tensor runtimeInput(const NDArray& a, const cr::IoDesc& want) {
  cr::Tensor t(want.dtype, want.shape);
  if (static_cast<std::int64_t>(t.data.size()) == static_cast<std::int64_t>(a.bytes().size()) &&
      ((want.dtype == cr::DType::Float32 && a.dtype() == DType::float32) ||
       (want.dtype == cr::DType::Float16 && a.dtype() == DType::float16) ||
       (want.dtype == cr::DType::Int32 && a.dtype() == DType::int32))) {
    std::memcpy(t.data.data(), a.bytes().data(), t.data.size());
    return t;
  }
  if (a.size() != t.elements()) throw velkora::ArgumentError("input " + want.name + " does not match the model");
  if (cr::isFloating(want.dtype)) {
    std::vector<float> values(static_cast<std::size_t>(a.size()));
    for (std::int64_t i = 0; i < a.size(); ++i)
      values[static_cast<std::size_t>(i)] = static_cast<float>(a.getDouble(i));
    return cr::Tensor::fromFloats(want.dtype, want.shape, values);
  }
  const std::size_t size = cr::dtypeSize(want.dtype);
  for (std::int64_t i = 0; i < a.size(); ++i) {
    const std::int64_t v = a.getInt(i);
    std::memcpy(t.data.data() + static_cast<std::size_t>(i) * size, &v, size);  // little-endian: the low bytes
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Bare prediction loop of one Core ML variant"};
  std::string pack, variantId;
  LoopOptions options;
  std::size_t rotate = 8;
  app.add_option("--workloads", pack, "Workload pack folder (of manifest.json)")->required();
  app.add_option("--variant", variantId, "Variant id, e.g. peak_2048x2048x4.coreml.fp16")->required();
  app.add_option("--min-seconds", options.minSeconds, "Timed seconds at least (default 1.0)");
  app.add_option("--min-iters", options.minIters, "Timed calls at least (default 10)");
  app.add_option("--warmup", options.warmup, "Untimed calls first (default 6)");
  app.add_option("--rotate", rotate, "Input sets to cycle through (default 8)");
  CLI11_PARSE(app, argc, argv);
  try {
    const velkora::Suite suite = velkora::loadSuite(pack);
    const velkora::Workload* workload = nullptr;
    const velkora::Variant* variant = nullptr;
    for (const auto& w : suite.workloads)
      if (const velkora::Variant* v = w.findVariant(variantId)) {
        workload = &w;
        variant = v;
      }
    if (!variant || variant->format != "coreml") throw velkora::ArgumentError("no Core ML variant " + variantId);

    const fs::path compiled = cm::MLModel::compileModelAtURL(variant->path);
    const velkora::ScopeGuard removeCompiled([&] {
      std::error_code ec;
      fs::remove_all(compiled.parent_path(), ec);
    });
    const auto model = cm::MLModel::modelWithContentsOfURL(compiled, {cm::MLComputeUnits::CPUOnly});
    const std::vector<ArrayMap> sets =
        rotationSet(*workload, model->modelDescription(), std::max<std::size_t>(rotate, 1));

    // The runtime as the layer loads it, on inputs already of its types.
    const auto runtime = cr::loadModel(compiled / "graph.json");
    std::vector<std::vector<cr::Tensor>> tensors;
    std::vector<std::vector<cr::TensorView>> views;
    for (const ArrayMap& set : sets) {
      auto& ts = tensors.emplace_back();
      for (const cr::IoDesc& d : runtime->inputs()) {
        const NDArray* a = set.find(d.name);
        if (!a) throw velkora::ArgumentError("no input " + d.name);
        ts.push_back(runtimeInput(*a, d));
      }
      auto& vs = views.emplace_back();
      for (const cr::Tensor& t : ts) vs.push_back(t.view());
    }
    const LoopResult bare = timeLoop(options, sets.size(), [&](std::size_t i) {
      (void)runtime->predict(std::span<const cr::TensorView>(views[i]));
    });

    std::vector<std::shared_ptr<const cm::MLFeatureProvider>> providers;
    for (const ArrayMap& set : sets) providers.push_back(provider(set));
    const LoopResult layer =
        timeLoop(options, sets.size(), [&](std::size_t i) { (void)model->predictionFromFeatures(*providers[i]); });

    const Map line{{"variant", variantId},
                   {"sets", static_cast<std::int64_t>(sets.size())},
                   {"bare", Map{{"calls", bare.calls}, {"ips", bare.ips}}},
                   {"layer", Map{{"calls", layer.calls}, {"ips", layer.ips}}}};
    std::printf("%s\n", velkora::compactJson(line).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkora_platform_coreml_loop: %s\n", e.what());
    return 1;
  }
}
