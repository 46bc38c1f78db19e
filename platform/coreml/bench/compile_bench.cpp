// Compiling a package against loading its compiled folder: the gap is what a
// cache hit saves. The package holds 4-bit and float16 weights, which the
// compile decodes once and the load never decodes again.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "velkora/coreml/coreml.hpp"
#include "velkora/cpu_runtime/tensor.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cm = velkora::coreml;
using velkora::List;
using velkora::Map;
using velkora::Value;

// A package of `layers` dense 1024 x 1024 layers, alternately int4 and float16.
fs::path makePackage(const fs::path& dir, int layers) {
  const fs::path pkg = dir / "bench.mlpackage";
  fs::create_directories(pkg);
  std::ofstream bin(pkg / "weights.bin", std::ios::binary);
  // The fixed seed gives the same weights in every run, so timings from separate runs work on
  // equal data.
  std::mt19937 rng(7);
  std::int64_t offset = 0;
  // Appends one blob to weights.bin and returns where it lies. The running offset is shared by all
  // calls, so call order fixes the file layout: w0's codes start at 0 and its scales at 524288, w1
  // starts at 655360 and w2 at 2752512.
  auto put = [&](const std::vector<std::uint8_t>& b) {
    bin.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    Map m{{"offset", offset}, {"bytes", static_cast<std::int64_t>(b.size())}};
    offset += static_cast<std::int64_t>(b.size());
    return m;
  };
  const int n = 1024;
  List weights, nodes;
  std::string prev = "x";
  for (int i = 0; i < layers; ++i) {
    // The last layer must write "y", the output the graph declares; with 8 layers, i = 7 gives "y"
    // and the earlier ones give "h0" to "h6".
    const std::string w = "w" + std::to_string(i), out = i + 1 == layers ? "y" : "h" + std::to_string(i);
    Map entry{{"name", w}, {"shape", List{Value(n), Value(n)}}, {"file", "weights.bin"}};
    std::vector<std::uint8_t> data;
    if (i % 2 == 0) {
      // Two 4-bit codes share a byte, so 1024 x 1024 weights take 524288 bytes.
      data.resize(n * n / 2);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      // One scale for every 32 weights, 32768 in all, stored as 131072 bytes of float32.
      std::vector<float> scales(n * n / 32, 0.001f);
      std::vector<std::uint8_t> sb(scales.size() * 4);
      std::memcpy(sb.data(), scales.data(), sb.size());
      Map d = put(data);
      entry.set("encoding", "int4");
      entry.set("offset", d.at("offset"));
      entry.set("bytes", d.at("bytes"));
      entry.set("scales", Value(put(sb)));
    } else {
      data.resize(n * n * 2);
      for (std::size_t k = 0; k < data.size(); k += 2) {
        // Values run from 0 to 0.000999, small enough for float16 to hold without overflow.
        const auto h = velkora::cpu_runtime::floatToHalf(static_cast<float>(rng() % 1000) * 1e-6f);
        std::memcpy(&data[k], &h, 2);
      }
      Map d = put(data);
      entry.set("encoding", "float16");
      entry.set("offset", d.at("offset"));
      entry.set("bytes", d.at("bytes"));
    }
    weights.push_back(Value(std::move(entry)));
    // Each layer reads the previous layer's output, which links the nodes into one chain starting
    // at "x".
    nodes.push_back(Map{{"name", "fc" + std::to_string(i)}, {"op", "linear"}, {"inputs", List{Value(prev), Value(w)}},
                        {"outputs", List{Value(out)}}});
    prev = out;
  }
  bin.close();
  Map graph{{"format", "velkora-graph"}, {"version", 1}, {"activation", "fp32"},
            {"inputs", List{Map{{"name", "x"}, {"dtype", "float32"}, {"shape", List{Value(1), Value(n)}}}}},
            {"outputs", List{Map{{"name", "y"}}}}, {"weights", Value(std::move(weights))}, {"nodes", Value(std::move(nodes))}};
  // The temporary stream closes at the end of this statement, so the graph is flushed before the
  // path is returned.
  std::ofstream(pkg / "graph.json") << velkora::compactJson(graph);
  return pkg;
}

// Made once, removed with its folder when the program ends.
const fs::path& package() {
  // Must be declared before path, whose initializer writes into this folder.
  static const velkora::test_support::TempDir dir{"vkcm_bench"};
  static const fs::path path = makePackage(dir.path(), 8);
  return path;
}

// Times compile, load and folder removal together; loading is included so that the difference from
// BM_LoadCompiled leaves out the load.
void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path compiled = cm::MLModel::compileModelAtURL(package());
    auto model = cm::MLModel::modelWithContentsOfURL(compiled, {});
    benchmark::DoNotOptimize(model);
    // Each compile makes a new temporary folder that the caller owns, so the parent is removed,
    // not just the compiled folder.
    fs::remove_all(compiled.parent_path());
  }
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);

void BM_LoadCompiled(benchmark::State& state) {
  // Compiled once ahead of the loop, so the timing covers loads alone.
  const fs::path compiled = cm::MLModel::compileModelAtURL(package());
  for (auto _ : state) {
    auto model = cm::MLModel::modelWithContentsOfURL(compiled, {});
    benchmark::DoNotOptimize(model);
  }
  fs::remove_all(compiled.parent_path());
}
BENCHMARK(BM_LoadCompiled)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
