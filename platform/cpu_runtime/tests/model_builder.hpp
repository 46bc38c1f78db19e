// Test helper: builds small graphs in memory with their weight file in a
// fresh temporary folder, plus seeded random data.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "velkora/cpu_runtime/model.hpp"

namespace vt {

namespace cr = velkora::cpu_runtime;
using velkora::List;
using velkora::Map;
using velkora::Value;

inline std::vector<float> randomFloats(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

inline Value shapeValue(const cr::Shape& s) {
  List l;
  for (auto d : s) l.push_back(Value(d));
  return Value(std::move(l));
}

inline std::int64_t count(const cr::Shape& s) {
  std::int64_t n = 1;
  for (auto d : s) n *= d;
  return n;
}

class ModelBuilder {
 public:
  explicit ModelBuilder(std::string activation = "fp32") {
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("velkora_rt_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    graph_ = Map{{"format", "velkora-graph"}, {"version", 1}, {"activation", activation}};
    graph_["inputs"] = List{};
    graph_["outputs"] = List{};
    graph_["weights"] = List{};
    graph_["nodes"] = List{};
  }
  ~ModelBuilder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ModelBuilder(const ModelBuilder&) = delete;
  ModelBuilder& operator=(const ModelBuilder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  Value& graph() { return graph_; }

  ModelBuilder& input(const std::string& name, const cr::Shape& shape, const std::string& dtype = "float32") {
    graph_["inputs"].asList().push_back(Map{{"name", name}, {"dtype", dtype}, {"shape", shapeValue(shape)}});
    return *this;
  }
  ModelBuilder& output(const std::string& name, const std::string& dtype = "float32") {
    graph_["outputs"].asList().push_back(Map{{"name", name}, {"dtype", dtype}});
    return *this;
  }
  // Appends bytes to the weight file; returns the block {"offset", "bytes"}.
  Map block(const void* data, std::size_t bytes) {
    std::ofstream f(dir_ / "weights.bin", std::ios::binary | std::ios::app);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    Map m{{"offset", offset_}, {"bytes", static_cast<std::int64_t>(bytes)}};
    offset_ += static_cast<std::int64_t>(bytes);
    return m;
  }
  // A weight whose data block holds `bytes`; extra members (side blocks) as given.
  Value& weightRaw(const std::string& name, const std::string& encoding, const cr::Shape& shape, const void* data,
                   std::size_t bytes, Map extra = {}) {
    Map w{{"name", name}, {"encoding", encoding}, {"shape", shapeValue(shape)}, {"file", "weights.bin"}};
    Map b = block(data, bytes);
    w.set("offset", b.at("offset"));
    w.set("bytes", b.at("bytes"));
    for (auto& [k, v] : extra) w.set(k, v);
    graph_["weights"].asList().push_back(std::move(w));
    return graph_["weights"].asList().back();
  }
  ModelBuilder& weight(const std::string& name, const cr::Shape& shape, const std::vector<float>& values) {
    weightRaw(name, "float32", shape, values.data(), values.size() * 4);
    return *this;
  }
  ModelBuilder& node(const std::string& name, const std::string& op, const std::vector<std::string>& inputs,
                     const std::string& out, Map attrs = {}) {
    List in;
    for (const auto& i : inputs) in.push_back(Value(i));
    graph_["nodes"].asList().push_back(
        Map{{"name", name}, {"op", op}, {"inputs", Value(std::move(in))}, {"outputs", List{Value(out)}}, {"attrs", Value(std::move(attrs))}});
    return *this;
  }
  std::shared_ptr<const cr::CompiledModel> compile(cr::CompileOptions o = {}) const {
    return cr::compileModel(graph_, dir_, o);
  }

 private:
  std::filesystem::path dir_;
  Value graph_;
  std::int64_t offset_ = 0;
};

inline cr::Tensor floatTensor(const cr::Shape& shape, const std::vector<float>& v) {
  return cr::Tensor::fromFloats(cr::DType::Float32, shape, v);
}

// Largest |got - want| relative to max(1, max |want|).
inline double maxRelError(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double scale = 1.0, err = 0.0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const double e = std::fabs(static_cast<double>(got[i]) - want[i]);
    err = std::max(err, std::isnan(e) ? INFINITY : e);
  }
  return err / scale;
}

inline std::vector<double> toDouble(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Whether this process may use 8-bit dot products that never saturate
// (AVX-512 VNNI, AVX-VNNI), read from the processor and oneDNN's documented
// cap DNNL_MAX_CPU_ISA.
inline bool nonSaturatingInt8() {
  std::string cap = std::getenv("DNNL_MAX_CPU_ISA") ? std::getenv("DNNL_MAX_CPU_ISA") : "";
  if (cap.empty()) cap = "ALL";
  for (char& ch : cap) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const bool avx512 =
      cap == "ALL" || cap == "AVX512_CORE_VNNI" || cap == "AVX512_CORE_BF16" || cap == "AVX512_CORE_AMX";
  const bool avx2 = cap == "ALL" || cap == "AVX2_VNNI";
  return (avx512 && __builtin_cpu_supports("avx512vnni")) || (avx2 && __builtin_cpu_supports("avxvnni"));
}

// The magnitude of the top code of an uncalibrated a8w8 input: 127 (8-bit
// codes) where the products cannot saturate, for any weight or because every
// weight code lies in [-64, 64]; 63 else.
inline int int8Levels(bool smallWeights = false) { return nonSaturatingInt8() || smallWeights ? 127 : 63; }

// x coded as an input calibrated to [lo, hi] with codes [0, top] and back.
inline std::vector<double> quantisedRange(const std::vector<float>& x, float lo, float hi, int top) {
  const float step = (hi - lo) / static_cast<float>(top);
  const double zero = std::clamp<double>(std::nearbyint(-lo / step), 0, top);
  std::vector<double> q;
  for (float v : x) q.push_back((std::clamp<double>(std::nearbyint(v / step) + zero, 0, top) - zero) * step);
  return q;
}

// x rounded to the a8w8 codes of `step` (half to even, clamped to the
// levels) and back.
inline std::vector<double> quantised(const std::vector<float>& x, float step, int levels) {
  std::vector<double> q;
  for (float v : x)
    q.push_back(std::clamp<double>(std::nearbyint(v / step), -levels, levels) * static_cast<double>(step));
  return q;
}

}  // namespace vt
