// Element-wise operations and data movement: plain loops the compiler can
// vectorise, split across threads in static chunks (so results never depend
// on the thread count).
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "kernels.hpp"
#include "round8.hpp"

namespace velkora::cpu_runtime::detail {

float applyAct(Act a, float x) noexcept {
  switch (a) {
    case Act::None: return x;
    case Act::Relu: return x > 0.0f ? x : 0.0f;
    case Act::Relu6: return std::min(6.0f, std::max(0.0f, x));
    case Act::HardSwish: return x * std::min(6.0f, std::max(0.0f, x + 3.0f)) / 6.0f;
    case Act::HardSigmoid: return std::min(6.0f, std::max(0.0f, x + 3.0f)) / 6.0f;
    case Act::Sigmoid: return 1.0f / (1.0f + std::exp(-x));
    case Act::Silu: return x / (1.0f + std::exp(-x));
    case Act::Gelu: return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
    case Act::GeluTanh: return 0.5f * x * (1.0f + std::tanh(0.79788456080286536f * (x + 0.044715f * x * x * x)));
    case Act::Tanh: return std::tanh(x);
  }
  return x;
}

void applyActRange(Act a, float* data, std::int64_t n) noexcept {
  switch (a) {
    case Act::None: return;
    case Act::Relu:
      for (std::int64_t i = 0; i < n; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.0f;
      return;
    default:
      for (std::int64_t i = 0; i < n; ++i) data[i] = applyAct(a, data[i]);
  }
}

namespace {

using RunFn = std::function<void(const std::vector<Operand>&, void*, RunContext&)>;

class FnKernel final : public Kernel {
 public:
  explicit FnKernel(RunFn fn, std::size_t scratch = 0) : fn_(std::move(fn)), scratch_(scratch) {}
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override { fn_(in, out, ctx); }
  std::size_t scratchBytes() const override { return scratch_; }

 private:
  RunFn fn_;
  std::size_t scratch_;
};

template <typename F>
std::unique_ptr<Kernel> kernel(F&& f, std::size_t scratch = 0) {
  return std::make_unique<FnKernel>(RunFn(std::forward<F>(f)), scratch);
}

const float* fin(const std::vector<Operand>& in, std::size_t i) { return static_cast<const float*>(in[i].data); }

template <BinaryKind K>
inline float binop(float a, float b) {
  if constexpr (K == BinaryKind::Add) return a + b;
  if constexpr (K == BinaryKind::Sub) return a - b;
  if constexpr (K == BinaryKind::Mul) return a * b;
  return a / b;
}

// Broadcast geometry: output extents with each operand's element strides
// (0 along broadcast axes), the last axis split off for the inner loop.
struct Broadcast {
  Shape out;
  std::vector<std::int64_t> sa, sb;
};

Broadcast broadcastOf(const Shape& a, const Shape& b, const Shape& out) {
  Broadcast g;
  const std::size_t r = out.size();
  auto strides = [&](const Shape& s) {
    std::vector<std::int64_t> st(r, 0);
    std::int64_t acc = 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const std::size_t d = s.size() - 1 - i;
      const std::size_t od = r - 1 - i;
      st[od] = s[d] == 1 ? 0 : acc;
      acc *= s[d];
    }
    return st;
  };
  g.out = out;
  g.sa = strides(a);
  g.sb = strides(b);
  // Merge adjacent axes whose strides continue each other, so common cases
  // (same shapes, per-channel operands) become one or two flat loops.
  Shape mo;
  std::vector<std::int64_t> ma, mb;
  for (std::size_t d = 0; d < r; ++d) {
    if (out[d] == 1) continue;
    if (!mo.empty() && ma.back() == g.sa[d] * out[d] && mb.back() == g.sb[d] * out[d]) {
      mo.back() *= out[d];
      ma.back() = g.sa[d];
      mb.back() = g.sb[d];
      continue;
    }
    mo.push_back(out[d]);
    ma.push_back(g.sa[d]);
    mb.push_back(g.sb[d]);
  }
  if (mo.empty()) {
    mo.push_back(1);
    ma.push_back(0);
    mb.push_back(0);
  }
  g.out = mo;
  g.sa = ma;
  g.sb = mb;
  return g;
}

template <BinaryKind K>
void runBinary(const Broadcast& g, const float* a, const float* b, float* y) {
  const std::size_t r = g.out.size();
  const std::int64_t inner = g.out[r - 1];
  const std::int64_t ia = g.sa[r - 1], ib = g.sb[r - 1];
  std::int64_t rows = 1;
  for (std::size_t d = 0; d + 1 < r; ++d) rows *= g.out[d];
  // Few long rows (same shapes merge into one) are cut into pieces too.
  const std::int64_t pieces =
      std::clamp<std::int64_t>(inner / kValuesPerChunk, 1, std::max<std::int64_t>(1, 64 / rows));
  const std::int64_t span = (inner + pieces - 1) / pieces;
  parallelRange(rows * pieces, std::max<std::int64_t>(1, kValuesPerChunk / std::max<std::int64_t>(1, span)),
                [&](std::int64_t ub, std::int64_t ue) {
                  for (std::int64_t unit = ub; unit < ue; ++unit) {
                    const std::int64_t row = unit / pieces, i0 = unit % pieces * span, i1 = std::min(inner, i0 + span);
                    std::int64_t offA = 0, offB = 0, rem = row;
                    for (std::size_t d = r - 1; d-- > 0;) {
                      const std::int64_t idx = rem % g.out[d];
                      rem /= g.out[d];
                      offA += idx * g.sa[d];
                      offB += idx * g.sb[d];
                    }
                    const float* pa = a + offA + i0 * ia;
                    const float* pb = b + offB + i0 * ib;
                    float* py = y + row * inner + i0;
                    const std::int64_t len = i1 - i0;
                    if (ia == 1 && ib == 1) {
                      for (std::int64_t i = 0; i < len; ++i) py[i] = binop<K>(pa[i], pb[i]);
                    } else if (ia == 1 && ib == 0) {
                      const float vb = pb[0];
                      for (std::int64_t i = 0; i < len; ++i) py[i] = binop<K>(pa[i], vb);
                    } else if (ia == 0 && ib == 1) {
                      const float va = pa[0];
                      for (std::int64_t i = 0; i < len; ++i) py[i] = binop<K>(va, pb[i]);
                    } else {
                      for (std::int64_t i = 0; i < len; ++i) py[i] = binop<K>(pa[i * ia], pb[i * ib]);
                    }
                  }
                });
}

}  // namespace

std::unique_ptr<Kernel> makeUnary(Act act, std::int64_t n) {
  return kernel([act, n](const std::vector<Operand>& in, void* out, RunContext&) {
    const float* x = fin(in, 0);
    auto* y = static_cast<float*>(out);
    parallelRange(n, kValuesPerChunk, [&](std::int64_t b, std::int64_t e) {
      if (y != x) std::memcpy(y + b, x + b, static_cast<std::size_t>(e - b) * 4);
      applyActRange(act, y + b, e - b);
    });
  });
}

std::unique_ptr<Kernel> makeBinary(BinaryKind kind, const Shape& a, const Shape& b, const Shape& out) {
  Broadcast g = broadcastOf(a, b, out);
  return kernel([kind, g](const std::vector<Operand>& in, void* out, RunContext&) {
    const float* pa = fin(in, 0);
    const float* pb = fin(in, 1);
    auto* y = static_cast<float*>(out);
    switch (kind) {
      case BinaryKind::Add: runBinary<BinaryKind::Add>(g, pa, pb, y); break;
      case BinaryKind::Sub: runBinary<BinaryKind::Sub>(g, pa, pb, y); break;
      case BinaryKind::Mul: runBinary<BinaryKind::Mul>(g, pa, pb, y); break;
      case BinaryKind::Div: runBinary<BinaryKind::Div>(g, pa, pb, y); break;
    }
  });
}

PlaneRuns planeRuns(std::int64_t n, std::int64_t c, Layout layout) {
  switch (layout) {
    case Layout::Nhwc: return {n, c};
    case Layout::Blocked8: return {n * (c / 8), 8};
    case Layout::Plain: break;
  }
  return {n * c, 1};
}

namespace {

// The (image, channel) index, n * C + c, of element r of a run of plane p.
std::int64_t channelOf(const PlaneRuns& g, std::int64_t c, std::int64_t p, std::int64_t r) {
  if (g.run == 1) return p;
  if (g.run == c) return p * c + r;
  return (p / (c / 8)) * c + (p % (c / 8)) * 8 + r;
}

// mean[n * C + c] of a [N, C, H, W] value in any layout, in two phases a
// team shares: partial sums in float64 of fixed blocks of kMeanPixels pixels
// (each in ascending pixel order), then each mean adds its blocks in order.
// The order of every sum is fixed by the pixels alone, whatever the layout
// and the team, so all layouts and teams give the same bytes. Channels-last
// and blocked data are read a run (one pixel's channels) at a time, so each
// block reads its stretch of the data once.
constexpr std::int64_t kMeanPixels = 64;
class ChannelMeans {
 public:
  ChannelMeans(std::int64_t n, std::int64_t c, std::int64_t hw, Layout layout)
      : g_(planeRuns(n, c, layout)), c_(c), hw_(hw), blocks_((hw + kMeanPixels - 1) / kMeanPixels) {}
  std::size_t scratchBytes() const { return static_cast<std::size_t>(g_.planes * blocks_ * g_.run) * sizeof(double); }
  std::int64_t values() const { return g_.planes * hw_ * g_.run; }
  // Phase 1: thread id's share of the blocks' partial sums into part.
  void partials(const float* x, double* part, std::int64_t id, std::int64_t threads) const {
    const auto [b0, b1] = share(g_.planes * blocks_, id, threads);
    for (std::int64_t it = b0; it < b1; ++it) {
      const std::int64_t p = it / blocks_, blk = it % blocks_;
      double* acc = part + it * g_.run;
      std::fill(acc, acc + g_.run, 0.0);
      const float* plane = x + p * hw_ * g_.run;
      for (std::int64_t i = blk * kMeanPixels, end = std::min(hw_, i + kMeanPixels); i < end; ++i)
        for (std::int64_t r = 0; r < g_.run; ++r) acc[r] += plane[i * g_.run + r];
    }
  }
  // Phase 2, once every thread has done phase 1: thread id's share of the means.
  void means(const double* part, float* mean, std::int64_t id, std::int64_t threads) const {
    const auto [q0, q1] = share(g_.planes * g_.run, id, threads);
    for (std::int64_t q = q0; q < q1; ++q) {
      const std::int64_t p = q / g_.run, r = q % g_.run;
      double sum = 0.0;
      for (std::int64_t blk = 0; blk < blocks_; ++blk) sum += part[(p * blocks_ + blk) * g_.run + r];
      mean[channelOf(g_, c_, p, r)] = static_cast<float>(sum / static_cast<double>(hw_));
    }
  }

 private:
  PlaneRuns g_;
  std::int64_t c_, hw_, blocks_;
};

}  // namespace

std::unique_ptr<Kernel> makeGlobalAvgPool(std::int64_t n, std::int64_t c, std::int64_t hw, Layout layout) {
  const ChannelMeans means(n, c, hw, layout);
  return kernel(
      [means](const std::vector<Operand>& in, void* out, RunContext& ctx) {
        auto* part = reinterpret_cast<double*>(ctx.scratch);
        onTeam(means.values(), [&](std::int64_t id, std::int64_t threads) {
          means.partials(fin(in, 0), part, id, threads);
#pragma omp barrier
          means.means(part, static_cast<float*>(out), id, threads);
        });
      },
      means.scratchBytes());
}

namespace {

// Row dot products w · x of a row-major weight stored as float32, as half or
// as int8 codes with one scale for the row. Each weight is decoded to the
// float32 value the model's loader gives it (an int8 code times its scale is
// one product, as there), so every form gives the same result. Partial sums
// in a fixed order (with AVX-512 or AVX2: four vectors over the columns in
// steps of four vectors, then one, the rest one by one; else 16 sums), so a row's
// result never depends on how the rows are shared out.
float decodeOne(float w, float) { return w; }
float decodeOne(std::uint16_t w, float) { return halfToFloat(w); }
float decodeOne(std::int8_t w, float scale) { return static_cast<float>(w) * scale; }

__attribute__((target("avx512f"))) inline __m512 decodeWide(const float* w, __m512) { return _mm512_loadu_ps(w); }
__attribute__((target("avx512f"))) inline __m512 decodeWide(const std::uint16_t* w, __m512) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}
__attribute__((target("avx512f"))) inline __m512 decodeWide(const std::int8_t* w, __m512 scale) {
  return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)))),
                       scale);
}
template <typename W>
__attribute__((target("avx512f"))) float dotWide(const W* w, const float* x, std::int64_t n, float scale) {
  const __m512 s = _mm512_set1_ps(scale);
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    a0 = _mm512_fmadd_ps(decodeWide(w + i, s), _mm512_loadu_ps(x + i), a0);
    a1 = _mm512_fmadd_ps(decodeWide(w + i + 16, s), _mm512_loadu_ps(x + i + 16), a1);
    a2 = _mm512_fmadd_ps(decodeWide(w + i + 32, s), _mm512_loadu_ps(x + i + 32), a2);
    a3 = _mm512_fmadd_ps(decodeWide(w + i + 48, s), _mm512_loadu_ps(x + i + 48), a3);
  }
  for (; i + 16 <= n; i += 16) a0 = _mm512_fmadd_ps(decodeWide(w + i, s), _mm512_loadu_ps(x + i), a0);
  float tail = 0.0f;
  for (; i < n; ++i) tail += decodeOne(w[i], scale) * x[i];
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3))) + tail;
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 decodeAvx2(const float* w, __m256) { return _mm256_loadu_ps(w); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 decodeAvx2(const std::uint16_t* w, __m256) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 decodeAvx2(const std::int8_t* w, __m256 scale) {
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)))),
                       scale);
}
// dotWide's order on 8-wide vectors.
template <typename W>
__attribute__((target("avx2,fma,f16c"))) float dotAvx2(const W* w, const float* x, std::int64_t n, float scale) {
  const __m256 s = _mm256_set1_ps(scale);
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(decodeAvx2(w + i, s), _mm256_loadu_ps(x + i), a0);
    a1 = _mm256_fmadd_ps(decodeAvx2(w + i + 8, s), _mm256_loadu_ps(x + i + 8), a1);
    a2 = _mm256_fmadd_ps(decodeAvx2(w + i + 16, s), _mm256_loadu_ps(x + i + 16), a2);
    a3 = _mm256_fmadd_ps(decodeAvx2(w + i + 24, s), _mm256_loadu_ps(x + i + 24), a3);
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(decodeAvx2(w + i, s), _mm256_loadu_ps(x + i), a0);
  float tail = 0.0f;
  for (; i < n; ++i) tail += decodeOne(w[i], scale) * x[i];
  const __m256 v = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h) + tail;
}

template <typename W>
float dotPlain(const W* w, const float* x, std::int64_t n, float scale) {
  float acc[16] = {};
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int l = 0; l < 16; ++l) acc[l] += decodeOne(w[i + l], scale) * x[i + l];
  for (int l = 0; i < n; ++i, ++l) acc[l] += decodeOne(w[i], scale) * x[i];
  for (int half = 8; half > 0; half /= 2)
    for (int l = 0; l < half; ++l) acc[l] += acc[l + half];
  return acc[0];
}

template <typename W>
float dotRow(const W* w, const float* x, std::int64_t n, float scale = 1.0f) {
  if (cpuFeatures().avx512) return dotWide(w, x, n, scale);
  if (cpuFeatures().avx2) return dotAvx2(w, x, n, scale);
  return dotPlain(w, x, n, scale);
}

}  // namespace

float dotFloats(const float* a, const float* b, std::int64_t n) { return dotRow(a, b, n); }

// A float linear layer of one row on AVX2 or AVX-512, y = act(W x + b) rounded to
// the graph's activation type: bound by reading W, so W is read as the model
// stores it (half, or int8 codes with a scale per row) where that gives its
// values exactly, and by the whole team in row ranges of at least
// kBytesPerTask. (oneDNN's product of one row reads float32 weights at a
// third of the rate the memory gives.)
class LinearRow final : public Kernel {
 public:
  explicit LinearRow(const LinearSpec& s) : k_(s.k), n_(s.n), act_(s.act), round_(s.round) {
    bias_.assign(static_cast<std::size_t>(n_), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + n_);
    const auto count = static_cast<std::size_t>(n_ * k_);
    if (s.rowCodes && !s.weightKN) {
      codes_.assign(s.rowCodes, s.rowCodes + count);
      scales_.assign(s.rowScales, s.rowScales + n_);
      bytes_ = 1;
      return;
    }
    // W row-major [N, K] in the stored form, from [N, K] or [K, N].
    const auto lay = [&](auto& rows, auto encode) {
      rows.resize(count);
      for (std::int64_t r = 0; r < n_; ++r)
        for (std::int64_t c = 0; c < k_; ++c)
          rows[static_cast<std::size_t>(r * k_ + c)] = encode(s.weight[s.weightKN ? c * n_ + r : r * k_ + c]);
    };
    bool half = true;
    for (std::size_t i = 0; i < count && half; ++i) half = halfToFloat(floatToHalf(s.weight[i])) == s.weight[i];
    if (half) {
      lay(f16_, [](float v) { return floatToHalf(v); });
      bytes_ = 2;
    } else {
      lay(f32_, [](float v) { return v; });
    }
  }
  void run(const std::vector<Operand>& in, void* out, RunContext&) const override {
    const float* x = fin(in, 0);
    auto* y = static_cast<float*>(out);
    const auto minRows =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(kBytesPerTask) / std::max<std::int64_t>(1, k_ * bytes_));
    parallelRange(n_, minRows, [&](std::int64_t r0, std::int64_t r1) {
      for (std::int64_t j = r0; j < r1; ++j) {
        const auto row = static_cast<std::size_t>(j * k_);
        const float dot = !codes_.empty() ? dotRow(codes_.data() + row, x, k_, scales_[static_cast<std::size_t>(j)])
                          : !f16_.empty() ? dotRow(f16_.data() + row, x, k_)
                                          : dotRow(f32_.data() + row, x, k_);
        y[j] = applyAct(act_, dot + bias_[static_cast<std::size_t>(j)]);
      }
      roundRange(round_, y + r0, r1 - r0);
    });
  }

 private:
  std::int64_t k_, n_;
  Act act_;
  Activation round_;
  std::int64_t bytes_ = 4;  // of a stored weight
  std::vector<float> f32_;  // one of the three forms of W, row-major [N, K]
  std::vector<std::uint16_t> f16_;
  std::vector<std::int8_t> codes_;
  std::vector<float> scales_;  // of codes_, per row
  std::vector<float> bias_;
};

std::unique_ptr<Kernel> makeLinearRow(const LinearSpec& s) { return std::make_unique<LinearRow>(s); }

// Squeeze-excite in one region of the team, its phases met at barriers:
// the channel means, the two dense layers (each output one row dot product
// in a fixed order), and y = x · gate of the element's channel, rounded as it
// is written. Every phase shares fixed pieces, so the result does not depend
// on the team.
std::unique_ptr<Kernel> makeSqueezeExcite(const SqueezeExciteSpec& s) {
  const ChannelMeans means(s.n, s.c, s.hw, s.layout);
  // Scratch: the means, hidden values and gates, then the partial sums.
  const std::size_t gates = (static_cast<std::size_t>(s.n * (s.c * 2 + s.r)) * 4 + 63) / 64 * 64;
  return kernel(
      [s, means, gates](const std::vector<Operand>& in, void* out, RunContext& ctx) {
        const float* x = fin(in, 0);
        const float* w1 = fin(in, 1);
        const float* b1 = fin(in, 2);
        const float* w2 = fin(in, 3);
        const float* b2 = fin(in, 4);
        auto* y = static_cast<float*>(out);
        auto* pooled = reinterpret_cast<float*>(ctx.scratch);
        float* hidden = pooled + s.n * s.c;
        float* gate = hidden + s.n * s.r;
        auto* part = reinterpret_cast<double*>(ctx.scratch + gates);
        const PlaneRuns g = planeRuns(s.n, s.c, s.layout);
        onTeam(means.values(), [&](std::int64_t id, std::int64_t threads) {
          means.partials(x, part, id, threads);
#pragma omp barrier
          means.means(part, pooled, id, threads);
#pragma omp barrier
          for (auto [q, end] = share(s.n * s.r, id, threads); q < end; ++q) {
            const std::int64_t img = q / s.r, j = q % s.r;
            hidden[q] = applyAct(s.inner, dotRow(w1 + j * s.c, pooled + img * s.c, s.c) + b1[j]);
          }
#pragma omp barrier
          for (auto [q, end] = share(s.n * s.c, id, threads); q < end; ++q) {
            const std::int64_t img = q / s.c, j = q % s.c;
            gate[q] = applyAct(s.gate, dotRow(w2 + j * s.r, hidden + img * s.r, s.r) + b2[j]);
          }
#pragma omp barrier
          // One plane's runs at a time.
          const auto [r0, r1] = share(g.planes * s.hw, id, threads);
          for (std::int64_t row = r0; row < r1; ++row) {
            const std::int64_t p = row / s.hw;
            const float* gp = g.run == 1 ? gate + p : g.run == s.c ? gate + p * s.c : gate + channelOf(g, s.c, p, 0);
            const float* xr = x + row * g.run;
            float* yr = y + row * g.run;
            for (std::int64_t r = 0; r < g.run; ++r) yr[r] = xr[r] * gp[r];
          }
          roundRange(s.round, y + r0 * g.run, (r1 - r0) * g.run);
        });
      },
      gates + means.scratchBytes());
}

std::unique_ptr<Kernel> makeResizeBilinear(PlaneRuns g, std::int64_t h, std::int64_t w, std::int64_t oh,
                                           std::int64_t ow, bool alignCorners) {
  // Source coordinates per output row and column, computed once.
  struct Tap {
    std::int64_t i0, i1;
    float f;
  };
  auto taps = [alignCorners](std::int64_t in, std::int64_t outN) {
    std::vector<Tap> t(static_cast<std::size_t>(outN));
    for (std::int64_t o = 0; o < outN; ++o) {
      double src;
      if (alignCorners)
        src = outN > 1 ? static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(outN - 1) : 0.0;
      else
        src = std::max(0.0, (static_cast<double>(o) + 0.5) * static_cast<double>(in) / static_cast<double>(outN) - 0.5);
      auto i0 = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(src)), in - 1);
      const std::int64_t i1 = std::min<std::int64_t>(i0 + 1, in - 1);
      t[static_cast<std::size_t>(o)] = {i0, i1, static_cast<float>(src - static_cast<double>(i0))};
    }
    return t;
  };
  auto ty = taps(h, oh);
  auto tx = taps(w, ow);
  // Every element interpolates with the same arithmetic in every layout.
  return kernel([g, h, w, oh, ow, ty, tx](const std::vector<Operand>& in, void* out, RunContext&) {
    const float* x = fin(in, 0);
    auto* y = static_cast<float*>(out);
    const std::int64_t run = g.run;
    parallelRange(g.planes * oh, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(1, ow * run)),
                  [&](std::int64_t b, std::int64_t e) {
                    for (std::int64_t r = b; r < e; ++r) {
                      const std::int64_t p = r / oh, oy = r % oh;
                      const Tap& a = ty[static_cast<std::size_t>(oy)];
                      const float* row0 = x + (p * h + a.i0) * w * run;
                      const float* row1 = x + (p * h + a.i1) * w * run;
                      float* dst = y + r * ow * run;
                      for (std::int64_t ox = 0; ox < ow; ++ox) {
                        const Tap& c = tx[static_cast<std::size_t>(ox)];
                        const float* t0 = row0 + c.i0 * run;
                        const float* t1 = row0 + c.i1 * run;
                        const float* u0 = row1 + c.i0 * run;
                        const float* u1 = row1 + c.i1 * run;
                        float* d = dst + ox * run;
                        for (std::int64_t k = 0; k < run; ++k) {
                          const float top = t0[k] + (t1[k] - t0[k]) * c.f;
                          const float bot = u0[k] + (u1[k] - u0[k]) * c.f;
                          d[k] = top + (bot - top) * a.f;
                        }
                      }
                    }
                  });
  });
}

std::unique_ptr<Kernel> makeConcat(const std::vector<Shape>& inputs, std::size_t axis, std::size_t es) {
  std::int64_t outer = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= inputs[0][d];
  std::vector<std::int64_t> rowBytes, starts;  // per input, bytes of one outer step and their place in the result's
  std::int64_t outRow = 0;
  for (const auto& s : inputs) {
    std::int64_t inner = 1;
    for (std::size_t d = axis; d < s.size(); ++d) inner *= s[d];
    starts.push_back(outRow);
    rowBytes.push_back(inner * static_cast<std::int64_t>(es));
    outRow += inner * static_cast<std::int64_t>(es);
  }
  // The team copies the result's bytes in even ranges, whatever the inputs'
  // runs: a concatenation of few long runs (the channels of one image) is
  // then no slower than one of many, and its inputs, just written by the
  // team, are read from every core's cache.
  return kernel([outer, rowBytes, starts, outRow](const std::vector<Operand>& in, void* out, RunContext&) {
    auto* y = static_cast<std::byte*>(out);
    parallelRange(outer * outRow, 64 * 1024, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t p = b; p < e;) {
        const std::int64_t o = p / outRow, r = p - o * outRow;
        const auto i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), r) - starts.begin() - 1);
        const std::int64_t len = std::min(e - p, starts[i] + rowBytes[i] - r);
        std::memcpy(y + p, static_cast<const std::byte*>(in[i].data) + o * rowBytes[i] + (r - starts[i]),
                    static_cast<std::size_t>(len));
        p += len;
      }
    });
  });
}

std::unique_ptr<Kernel> makeSlice(const Shape& in, std::size_t axis, std::int64_t start, std::int64_t end,
                                  std::size_t es) {
  std::int64_t outer = 1, inner = static_cast<std::int64_t>(es);
  for (std::size_t d = 0; d < axis; ++d) outer *= in[d];
  for (std::size_t d = axis + 1; d < in.size(); ++d) inner *= in[d];
  const std::int64_t len = in[axis];
  return kernel([=](const std::vector<Operand>& ins, void* out, RunContext&) {
    const auto* x = static_cast<const std::byte*>(ins[0].data);
    auto* y = static_cast<std::byte*>(out);
    const std::int64_t take = (end - start) * inner;
    if (take <= 0) return;
    for (std::int64_t o = 0; o < outer; ++o)
      std::memcpy(y + o * take, x + (o * len + start) * inner, static_cast<std::size_t>(take));
  });
}

std::unique_ptr<Kernel> makeCopy(std::size_t bytes) {
  return kernel([bytes](const std::vector<Operand>& in, void* out, RunContext&) {
    if (bytes && out != in[0].data) std::memcpy(out, in[0].data, bytes);
  });
}

std::unique_ptr<Kernel> makeTranspose(const Shape& in, const std::vector<std::size_t>& perm, std::size_t es) {
  const std::size_t r = in.size();
  std::vector<std::int64_t> inStride(r, 1);
  for (std::size_t d = r; d-- > 1;) inStride[d - 1] = inStride[d] * in[d];
  Shape out(r);
  std::vector<std::int64_t> srcStride(r);  // input stride of each output axis
  for (std::size_t d = 0; d < r; ++d) {
    out[d] = in[perm[d]];
    srcStride[d] = inStride[perm[d]];
  }
  const std::int64_t n = elementCount(out);
  return kernel([=](const std::vector<Operand>& ins, void* o, RunContext&) {
    const auto* x = static_cast<const std::byte*>(ins[0].data);
    auto* y = static_cast<std::byte*>(o);
    const std::int64_t inner = r ? out[r - 1] : 1;
    const std::int64_t innerStride = r ? srcStride[r - 1] : 0;
    const std::int64_t rows = inner ? n / inner : 0;
    parallelRange(rows, 64, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t row = b; row < e; ++row) {
        std::int64_t off = 0, rem = row;
        for (std::size_t d = r - 1; d-- > 0;) {
          off += (rem % out[d]) * srcStride[d];
          rem /= out[d];
        }
        for (std::int64_t i = 0; i < inner; ++i)
          std::memcpy(y + (row * inner + i) * static_cast<std::int64_t>(es),
                      x + (off + i * innerStride) * static_cast<std::int64_t>(es), es);
      }
    });
  });
}

namespace {
template <typename I>
I truncSat(float f) {
  if (!(f == f)) return 0;
  const double d = static_cast<double>(f);
  if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (d >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(d);
}
}  // namespace

std::unique_ptr<Kernel> makeCast(std::int64_t n, DType from, DType to) {
  // Internally floats are float32 and integers int32 or int64; a cast to
  // float16 or bfloat16 rounds the float32 values. Float to integer truncates
  // toward zero and saturates, NaN giving 0.
  return kernel([=](const std::vector<Operand>& in, void* out, RunContext&) {
    const void* x = in[0].data;
    for (std::int64_t i = 0; i < n; ++i) {
      if (from == DType::Float32) {
        const float v = static_cast<const float*>(x)[i];
        switch (to) {
          case DType::Float16: static_cast<float*>(out)[i] = halfToFloat(floatToHalf(v)); break;
          case DType::BFloat16: static_cast<float*>(out)[i] = bfloat16ToFloat(floatToBFloat16(v)); break;
          case DType::Int32: static_cast<std::int32_t*>(out)[i] = truncSat<std::int32_t>(v); break;
          case DType::Int64: static_cast<std::int64_t*>(out)[i] = truncSat<std::int64_t>(v); break;
          default: static_cast<float*>(out)[i] = v;
        }
        continue;
      }
      const std::int64_t v = from == DType::Int32 ? static_cast<const std::int32_t*>(x)[i] : static_cast<const std::int64_t*>(x)[i];
      switch (to) {
        case DType::Int32:
          static_cast<std::int32_t*>(out)[i] = static_cast<std::int32_t>(
              std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
          break;
        case DType::Int64: static_cast<std::int64_t*>(out)[i] = v; break;
        case DType::Float16: static_cast<float*>(out)[i] = halfToFloat(floatToHalf(static_cast<float>(v))); break;
        case DType::BFloat16: static_cast<float*>(out)[i] = bfloat16ToFloat(floatToBFloat16(static_cast<float>(v))); break;
        default: static_cast<float*>(out)[i] = static_cast<float>(v);
      }
    }
  });
}

namespace {

// Vector forms of the half and bfloat16 round trips, for CPUs with AVX2 and
// F16C (checked at run time). Both round to nearest even exactly as the
// scalar conversions do, so results do not depend on the path taken.
__attribute__((target("avx2,f16c"))) void roundHalfAvx(float* d, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, roundHalf8(_mm256_loadu_ps(d + i)));
  for (; i < n; ++i) d[i] = halfToFloat(floatToHalf(d[i]));
}

__attribute__((target("avx2"))) void roundBf16Avx(float* d, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, roundBf16x8(_mm256_loadu_ps(d + i)));
  for (; i < n; ++i) d[i] = bfloat16ToFloat(floatToBFloat16(d[i]));
}

// The same round trips 16 values at a time with AVX-512.
__attribute__((target("avx512f,avx512bw"))) void roundHalfAvx512(float* d, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(d + i, _mm512_cvtph_ps(_mm512_cvtps_ph(_mm512_loadu_ps(d + i), _MM_FROUND_TO_NEAREST_INT)));
  roundHalfAvx(d + i, n - i);
}

// 16 float32 bit patterns rounded to bfloat16 (half to even, NaNs kept and
// quietened): the result's bits are the upper 16 of each lane.
__attribute__((target("avx512f,avx512bw"))) inline __m512i bf16Upper(__m512i x) {
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(x, 16), _mm512_set1_epi32(1));
  const __m512i rounded = _mm512_add_epi32(x, _mm512_add_epi32(_mm512_set1_epi32(0x7fff), lsb));
  const __mmask16 isNan =
      _mm512_cmpgt_epi32_mask(_mm512_and_si512(x, _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x7f800000));
  return _mm512_mask_blend_epi32(isNan, rounded, _mm512_or_si512(x, _mm512_set1_epi32(0x00400000)));
}

__attribute__((target("avx512f,avx512bw"))) void roundBf16Avx512(float* d, std::int64_t n) {
  std::int64_t i = 0;
  const __m512i keep = _mm512_set1_epi32(static_cast<int>(0xffff0000u));
  for (; i + 16 <= n; i += 16) _mm512_storeu_si512(d + i, _mm512_and_si512(bf16Upper(_mm512_loadu_si512(d + i)), keep));
  roundBf16Avx(d + i, n - i);
}

const bool kHasF16c = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");

}  // namespace

void roundRange(Activation a, float* data, std::int64_t n) {
  const bool wide = cpuFeatures().avx512;
  if (a == Activation::Float16) {
    if (wide) return roundHalfAvx512(data, n);
    if (kHasF16c) return roundHalfAvx(data, n);
    for (std::int64_t i = 0; i < n; ++i) data[i] = halfToFloat(floatToHalf(data[i]));
  } else if (a == Activation::BFloat16) {
    if (wide) return roundBf16Avx512(data, n);
    if (kHasF16c) return roundBf16Avx(data, n);
    for (std::int64_t i = 0; i < n; ++i) data[i] = bfloat16ToFloat(floatToBFloat16(data[i]));
  }
}

namespace {

// The bfloat16 rounding of roundBf16Avx512, written straight out as 16-bit
// values: one pass over the float32 input instead of a copy, a rounding and
// a narrowing.
__attribute__((target("avx512f,avx512bw"))) void packBf16Avx512(const float* x, std::uint16_t* h, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + i),
                        _mm512_cvtepi32_epi16(_mm512_srli_epi32(bf16Upper(_mm512_loadu_si512(x + i)), 16)));
  for (; i < n; ++i) h[i] = floatToBFloat16(x[i]);
}

}  // namespace

void packBf16(const float* x, std::uint16_t* h, std::int64_t n) {
  if (cpuFeatures().avx512) {
    parallelRange(n, kValuesPerChunk, [&](std::int64_t b, std::int64_t e) { packBf16Avx512(x + b, h + b, e - b); });
    return;
  }
  parallelRange(n, kValuesPerChunk, [&](std::int64_t b, std::int64_t e) {
    float part[kValuesPerChunk];
    for (std::int64_t at = b; at < e; at += kValuesPerChunk) {
      const std::int64_t len = std::min(kValuesPerChunk, e - at);
      std::memcpy(part, x + at, static_cast<std::size_t>(len) * 4);
      roundRange(Activation::BFloat16, part, len);
      for (std::int64_t i = 0; i < len; ++i)
        h[at + i] = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(part[i]) >> 16);
    }
  });
}

std::unique_ptr<Kernel> makeWiden(std::int64_t n) {
  return kernel([n](const std::vector<Operand>& in, void* out, RunContext&) {
    const auto* h = static_cast<const std::uint16_t*>(in[0].data);
    auto* f = static_cast<std::uint32_t*>(out);
    parallelRange(n, kValuesPerChunk, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) f[i] = static_cast<std::uint32_t>(h[i]) << 16;
    });
  });
}

void roundActivations(Activation a, float* data, std::int64_t n) {
  if (a != Activation::Float16 && a != Activation::BFloat16) return;
  parallelRange(n, kValuesPerChunk, [&](std::int64_t b, std::int64_t e) { roundRange(a, data + b, e - b); });
}

}  // namespace velkora::cpu_runtime::detail
