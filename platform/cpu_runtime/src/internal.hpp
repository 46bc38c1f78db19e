// Internals shared by the runtime's compiler, kernels and executor.
#pragma once

#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velkora/cpu_runtime/model.hpp"
#include "velkora/errors.hpp"

namespace velkora::cpu_runtime::detail {

// Runs f(begin, end) over [0, n) in contiguous static chunks on the OpenMP
// team; each index is handled by exactly one chunk, so results never depend on
// the number of threads. minChunk keeps tiny loops on the calling thread.
template <typename F>
void parallelRange(std::int64_t n, std::int64_t minChunk, F&& f) {
  if (n <= 0) return;
  const std::int64_t maxThreads = omp_get_max_threads();
  const std::int64_t chunks = std::max<std::int64_t>(1, std::min(maxThreads, n / std::max<std::int64_t>(1, minChunk)));
  if (chunks == 1) {
    f(std::int64_t{0}, n);
    return;
  }
#pragma omp parallel for schedule(static) num_threads(static_cast<int>(chunks))
  for (std::int64_t c = 0; c < chunks; ++c) {
    const std::int64_t b = n * c / chunks;
    const std::int64_t e = n * (c + 1) / chunks;
    f(b, e);
  }
}

enum class Act : int { None, Relu, Relu6, HardSwish, HardSigmoid, Sigmoid, Silu, Gelu, GeluTanh, Tanh };

// Fused activation of one value (float32 arithmetic, as the kernels apply it).
float applyAct(Act a, float x) noexcept;
void applyActRange(Act a, float* data, std::int64_t n) noexcept;

// Where a node's operand lives at run time.
struct Operand {
  const void* data = nullptr;
  const Shape* shape = nullptr;
  DType dtype = DType::Float32;
};

// Working memory of one prediction: the arena of intermediate values plus the
// scratch region every kernel may use while it runs (one kernel at a time).
struct RunContext {
  std::byte* scratch = nullptr;  // 64-byte aligned
  std::size_t scratchBytes = 0;
  dnnl::stream* stream = nullptr;
};

// The process's oneDNN CPU engine (created on first use; engines are
// thread-safe).
dnnl::engine& cpuEngine();

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const = 0;
  // Scratch bytes run() needs.
  virtual std::size_t scratchBytes() const { return 0; }
};

// A decoded weight, ready for the kernels.
struct Weight {
  WeightInfo info;
  DType dtype = DType::Float32;    // Float32, Int32 or Int64 as the graph sees it
  std::vector<float> f32;          // decoded values (float weights)
  std::vector<std::byte> raw;      // integer constants
  // Kept as stored when encoding is Int8.
  std::vector<std::int8_t> q8;
  std::vector<float> scales;
  int axis = 0;

  const void* data() const { return dtype == DType::Float32 ? static_cast<const void*>(f32.data()) : raw.data(); }
};

// Reads and decodes one weight entry of a graph document (see FORMAT.md).
// keepInt8 keeps an int8 weight's raw values and scales beside the floats.
Weight loadWeight(const Value& entry, const std::filesystem::path& dir, bool keepInt8);

std::string nodeLabel(const std::string& name, const std::string& op);

}  // namespace velkora::cpu_runtime::detail
