// Internals shared by the runtime's compiler, kernels and executor.
#pragma once

#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velkora/cpu_runtime/model.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora::cpu_runtime::detail {

// Processors the runtime may use at once: the OpenMP thread count of the
// first thread that asks (OMP_NUM_THREADS or all processors).
int maxThreads() noexcept;

// Threads the prediction running on this thread may use now (1 outside a
// prediction): its cap (BudgetScope) shared evenly among the predictions
// running in the process. Read by every kernel to size its team; never more
// than maxThreads().
int threadBudget() noexcept;

// The team sizes predictions form: maxThreads() / r for r = 1, 2, ...
// (every even share of the processors among r concurrent predictions),
// ascending, starting at 1.
const std::vector<int>& teamSizeSet();

// The one team size every parallel region of a prediction with this budget
// forms: the largest of teamSizeSet() not above the budget. libgomp puts the
// pool threads a smaller team leaves out to sleep and wakes them for the next
// larger team (about a millisecond here), so regions of varying sizes would
// pay that all through a prediction; a kernel that wants fewer threads leaves
// the others of the team idle instead.
int teamFor(int budget) noexcept;

// Sets this thread's cap for the lifetime of the scope (nestable).
class BudgetScope {
 public:
  explicit BudgetScope(int threads) noexcept;
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  int saved_;
};

// Sets the calling thread's OpenMP team size (the count oneDNN builds and runs
// a primitive for) for the lifetime of the scope. Only touches this thread's
// own OpenMP setting; never forms a team.
class OmpThreads {
 public:
  explicit OmpThreads(int threads) noexcept : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~OmpThreads() { omp_set_num_threads(saved_); }
  OmpThreads(const OmpThreads&) = delete;
  OmpThreads& operator=(const OmpThreads&) = delete;

 private:
  int saved_;
};

// Runs f(chunk, begin, end) over [0, n) in contiguous static chunks, at most
// teamFor(threadBudget()) of them and none smaller than minChunk, so small
// loops stay on the calling thread and no team is formed for them. chunk is
// in [0, chunks) and names the chunk's own scratch slot. Each index is handled
// by exactly one chunk: results never depend on the number of chunks as long
// as f treats each index on its own.
template <typename F>
void parallelChunks(std::int64_t n, std::int64_t minChunk, F&& f) {
  if (n <= 0) return;
  const int team = teamFor(threadBudget());
  const std::int64_t chunks = std::max<std::int64_t>(1, std::min<std::int64_t>(team, n / std::max<std::int64_t>(1, minChunk)));
  if (chunks == 1) {
    f(std::int64_t{0}, std::int64_t{0}, n);
    return;
  }
#pragma omp parallel for schedule(static) num_threads(team)
  for (std::int64_t c = 0; c < chunks; ++c) {
    const std::int64_t b = n * c / chunks;
    const std::int64_t e = n * (c + 1) / chunks;
    f(c, b, e);
  }
}

template <typename F>
void parallelRange(std::int64_t n, std::int64_t minChunk, F&& f) {
  parallelChunks(n, minChunk, [&](std::int64_t, std::int64_t b, std::int64_t e) { f(b, e); });
}

// Runs f(slot, task) for every task in [0, n) on at most
// min(threads, teamFor(threadBudget()), n) threads of the prediction's team
// (the others of the team stay idle), handing tasks out one at a time so a
// thread the machine preempts holds up only its own task. slot, in
// [0, min(threads, n)), names the running thread's scratch slot. Use it where
// every task is a fixed piece of work whose result does not depend on which
// thread runs it.
template <typename F>
void parallelTasks(std::int64_t n, std::int64_t threads, F&& f) {
  if (n <= 0) return;
  const int team = teamFor(threadBudget());
  const std::int64_t used = std::max<std::int64_t>(1, std::min<std::int64_t>({threads, team, n}));
  if (used == 1) {
    for (std::int64_t i = 0; i < n; ++i) f(std::int64_t{0}, i);
    return;
  }
  std::atomic<std::int64_t> next{0};
#pragma omp parallel num_threads(team)
  {
    const std::int64_t slot = omp_get_thread_num();
    if (slot < used)
      for (std::int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < n; i = next.fetch_add(1, std::memory_order_relaxed))
        f(slot, i);
  }
}

// Floating-point operations below which splitting a product across threads
// costs more than it saves (a team hand-over is microseconds on an idle
// machine and far more on a busy one).
constexpr double kFlopsPerThread = 4.0e6;
// Smallest piece a product is cut into for handing out to a team.
constexpr double kFlopsPerTask = 1.0e6;
// The same two for the bytes an operation moves: a layer of few operations
// per byte (a depthwise convolution, a product with one row, a wide
// elementwise pass) is bound by memory, which one core cannot draw on alone.
constexpr double kBytesPerThread = 256.0 * 1024.0;
constexpr double kBytesPerTask = 64.0 * 1024.0;

// Values an element-wise pass gives each chunk: 16 KiB of floats. A result
// just written by the team lies spread over its cores' caches, which one core
// draws from only slowly, so such a pass is worth the whole team well before
// its own work outweighs a team hand-over.
constexpr std::int64_t kValuesPerChunk = 4096;

// Runs f(id, threads) once on each thread of the prediction's team, or once
// on the calling thread (0, 1) when `values` (the data the work reads) would
// not fill two chunks of kValuesPerChunk. f may meet the team at
// `#pragma omp barrier` (no-op on the calling thread alone) between phases,
// and should share each phase's work by fixed pieces, static over the ids
// (see share()), so that results do not depend on the team.
template <typename F>
void onTeam(std::int64_t values, F&& f) {
  const int team = teamFor(threadBudget());
  if (team == 1 || values < 2 * kValuesPerChunk) {
    f(std::int64_t{0}, std::int64_t{1});
    return;
  }
#pragma omp parallel num_threads(team)
  f(static_cast<std::int64_t>(omp_get_thread_num()), static_cast<std::int64_t>(omp_get_num_threads()));
}

// Thread id's static share [begin, end) of n pieces among `threads`.
inline std::pair<std::int64_t, std::int64_t> share(std::int64_t n, std::int64_t id, std::int64_t threads) {
  return {n * id / threads, n * (id + 1) / threads};
}

// OpenBLAS only ever runs on the calling thread: the runtime forms its own
// teams, and OpenBLAS's threaded path takes a process-wide lock. Called by
// every kernel that uses OpenBLAS before its first call.
void serialBlas();

// What the processor offers the kernels, as oneDNN dispatches them: its
// effective instruction set, which the environment variable DNNL_MAX_CPU_ISA
// caps (so a larger processor runs, and tests cover, the AVX2 paths too).
// Read once per process.
struct CpuFeatures {
  bool int8Dot = false;  // 8-bit dot products that never saturate: AVX-512 VNNI or AVX-VNNI
  bool avx512 = false;   // AVX-512 (F, BW, DQ, VL)
  bool avx512Vnni = false;  // AVX-512 VNNI
  bool avx2 = false;        // AVX2 (every such processor has FMA and F16C too), or wider
  bool avxVnni = false;     // AVX-VNNI (the 256-bit 8-bit dot products)
  bool bf16 = false;     // AVX512_BF16
};
const CpuFeatures& cpuFeatures();

// How a kernel with int8 weights codes its input (a8w8): unsigned codes u in
// [0, top], x ≈ (u - zero) · step. top is 255 where the processor's 8-bit
// dot products never saturate, or where every weight code lies in [-64, 64]:
// without VNNI the int8 instructions add pairs of u8 x s8 products in 16
// bits with saturation, and 2 · 255 · 64 < 32768. Else top is 127, which
// keeps every pair exact for any int8 weight (2 · 127 · 128 < 32768).
struct ActCodes {
  int top = 255;
  int zero = 128;     // the code of 0
  float step = 0.0f;  // 0: symmetric, from each input's largest magnitude
};
// The codes of an input whose calibrated range is [lo, hi] (hi > lo, lo <= 0
// <= hi), or, when hi <= lo, of an uncalibrated one, for the n weight codes q.
ActCodes actCodes(const std::int8_t* q, std::int64_t n, float lo, float hi);
// The codes of n values x by one step (x / step rounded half to even, plus
// the zero code, clamped to [0, top]; NaN gives the zero code), on the
// calling thread.
void quantiseRun(const float* x, std::uint8_t* u, std::int64_t n, float step, const ActCodes& c);

// Physical order of a rank-4 float value [N, C, H, W]: plain row-major,
// channels-last, or oneDNN's blocks of 8 channels (only when C % 8 == 0, so
// every layout takes the same bytes).
enum class Layout : int { Plain, Nhwc, Blocked8 };

enum class Act : int { None, Relu, Relu6, HardSwish, HardSigmoid, Sigmoid, Silu, Gelu, GeluTanh, Tanh };

// Fused activation of one value (float32 arithmetic, as the kernels apply it).
float applyAct(Act a, float x) noexcept;
void applyActRange(Act a, float* data, std::int64_t n) noexcept;

// a · b over n floats, partial sums in a fixed order (on AVX-512 or AVX2
// where present), so a result never depends on the thread that computes it.
float dotFloats(const float* a, const float* b, std::int64_t n);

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
};

// The process's oneDNN CPU engine (created on first use; engines are
// thread-safe).
dnnl::engine& cpuEngine();
// This thread's oneDNN stream on cpuEngine(), created once per thread (streams
// are not shared between threads).
dnnl::stream& threadStream();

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
