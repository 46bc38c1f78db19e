// Normalisation, softmax and the transformer operations. Row statistics are
// accumulated in double within one thread, so every row's result is fixed.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "kernels.hpp"

namespace velkora::cpu_runtime::detail {

namespace {

using RunFn = std::function<void(const std::vector<Operand>&, void*, RunContext&)>;

// Adapts a callable to the Kernel interface, so each factory below only has to supply a lambda.
// run() is const and may be called long after the factory returned, so the lambdas copy their
// sizes and specs instead of referring to the factory's arguments.
class FnKernel final : public Kernel {
 public:
  explicit FnKernel(RunFn fn) : fn_(std::move(fn)) {}
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override { fn_(in, out, ctx); }

 private:
  RunFn fn_;
};

// Going through std::function means the callable must be copyable; a lambda that captures a
// move-only object will not compile here.
template <typename F>
std::unique_ptr<Kernel> kernel(F&& f) {
  return std::make_unique<FnKernel>(RunFn(std::forward<F>(f)));
}

// The cast is unchecked: operand i must exist and hold float32 data.
const float* fin(const std::vector<Operand>& in, std::size_t i) { return static_cast<const float*>(in[i].data); }

// Every type other than Int64 is read as 32-bit elements, so pass only Int32 or Int64 data.
std::int64_t intAt(const void* p, DType t, std::int64_t i) {
  return t == DType::Int64 ? static_cast<const std::int64_t*>(p)[i] : static_cast<const std::int32_t*>(p)[i];
}

}  // namespace

// Treats the data as [outer, len, inner] and normalises along the middle axis, whose elements lie
// inner floats apart. With outer 2, len 3 and inner 4, line r = 5 gives o = 1 and i = 1, so it
// starts at 1*3*4 + 1 = 13 and covers elements 13, 17 and 21.
std::unique_ptr<Kernel> makeSoftmax(std::int64_t outer, std::int64_t len, std::int64_t inner) {
  return kernel([=](const std::vector<Operand>& in, void* out, RunContext&) {
    const float* x = fin(in, 0);
    auto* y = static_cast<float*>(out);
    // The second argument falls as lines get longer: 64 for len 64, and 1 from len 4096 up. The
    // inner max avoids dividing by zero when len is 0.
    parallelRange(outer * inner, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(1, len)), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t r = b; r < e; ++r) {
        const std::int64_t o = r / inner, i = r % inner;
        const float* px = x + o * len * inner + i;
        float* py = y + o * len * inner + i;
        // Subtracting the line's maximum keeps every finite exponent at or below 0, so exp cannot
        // overflow. The maximum is complete before the first write, which also lets y be the same
        // buffer as x.
        float m = -std::numeric_limits<float>::infinity();
        for (std::int64_t j = 0; j < len; ++j) m = std::max(m, px[j * inner]);
        double sum = 0;
        for (std::int64_t j = 0; j < len; ++j) {
          // If every entry is -inf, the subtraction would be -inf - -inf, a NaN. Such a line gets
          // zeros instead, and the zero sum then makes inv 0.
          const float v = std::isinf(m) && m < 0 ? 0.0f : std::exp(px[j * inner] - m);
          py[j * inner] = v;
          sum += v;
        }
        const float inv = sum > 0 ? static_cast<float>(1.0 / sum) : 0.0f;
        for (std::int64_t j = 0; j < len; ++j) py[j * inner] *= inv;
      }
    });
  });
}

// Normalises each row of d floats to zero mean and unit variance, then applies gain g and the
// optional beta. The variance divides by d, not d - 1: for the row [1, 3] and a negligible eps,
// mean is 2 and var is 1, giving -g[0] and g[1] before beta.
std::unique_ptr<Kernel> makeLayerNorm(std::int64_t rows, std::int64_t d, float eps, bool hasBeta) {
  return kernel([=](const std::vector<Operand>& in, void* out, RunContext&) {
    const float* x = fin(in, 0);
    const float* g = fin(in, 1);
    const float* beta = hasBeta ? fin(in, 2) : nullptr;
    auto* y = static_cast<float*>(out);
    parallelRange(rows, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(1, d)), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t r = b; r < e; ++r) {
        const float* px = x + r * d;
        float* py = y + r * d;
        double mean = 0;
        for (std::int64_t j = 0; j < d; ++j) mean += px[j];
        mean /= static_cast<double>(d);
        double var = 0;
        for (std::int64_t j = 0; j < d; ++j) var += (px[j] - mean) * (px[j] - mean);
        var /= static_cast<double>(d);
        // eps sits inside the root, so with a positive eps a constant row has a finite inv and its
        // output is just beta, or 0 without one.
        const auto inv = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(eps)));
        const auto mf = static_cast<float>(mean);
        for (std::int64_t j = 0; j < d; ++j) py[j] = (px[j] - mf) * inv * g[j] + (beta ? beta[j] : 0.0f);
      }
    });
  });
}

// Unlike makeLayerNorm, no mean is subtracted and there is no beta. For [3, 4] the mean square is
// 12.5 and inv about 0.283, giving about 0.849*g[0] and 1.131*g[1].
std::unique_ptr<Kernel> makeRmsNorm(std::int64_t rows, std::int64_t d, float eps) {
  return kernel([=](const std::vector<Operand>& in, void* out, RunContext&) {
    const float* x = fin(in, 0);
    const float* g = fin(in, 1);
    auto* y = static_cast<float*>(out);
    parallelRange(rows, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(1, d)), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t r = b; r < e; ++r) {
        const float* px = x + r * d;
        float* py = y + r * d;
        double ms = 0;
        // Widening one factor makes the product a double; a float square would overflow for values
        // beyond about 1.8e19.
        for (std::int64_t j = 0; j < d; ++j) ms += static_cast<double>(px[j]) * px[j];
        const auto inv = static_cast<float>(1.0 / std::sqrt(ms / static_cast<double>(d) + static_cast<double>(eps)));
        for (std::int64_t j = 0; j < d; ++j) py[j] = px[j] * inv * g[j];
      }
    });
  });
}

std::unique_ptr<Kernel> makeEmbedding(std::int64_t ids, DType idType, std::int64_t vocab, std::int64_t d,
                                      std::string node) {
  return kernel([=](const std::vector<Operand>& in, void* out, RunContext&) {
    // Ids come from the caller: check them all before any row is copied.
    for (std::int64_t i = 0; i < ids; ++i) {
      const std::int64_t id = intAt(in[0].data, idType, i);
      if (id < 0 || id >= vocab)
        throw RangeError("node '" + node + "' (embedding): id " + std::to_string(id) + " at position " +
                         std::to_string(i) + " is outside [0, " + std::to_string(vocab) + ")");
    }
    const float* table = fin(in, 1);
    auto* y = static_cast<float*>(out);
    parallelRange(ids, 16, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i)
        if (d) std::memcpy(y + i * d, table + intAt(in[0].data, idType, i) * d, static_cast<std::size_t>(d) * 4);
    });
  });
}

// Computes one output row of dv floats per batch, query head and query position: score all tk
// keys, take a softmax over the kept ones, then sum their value rows by weight.
std::unique_ptr<Kernel> makeAttention(const AttentionSpec& s) {
  return kernel([s](const std::vector<Operand>& in, void* out, RunContext&) {
    const float* q = fin(in, 0);
    const float* k = fin(in, 1);
    const float* v = fin(in, 2);
    const void* mask = s.hasMask ? in[3].data : nullptr;
    auto* y = static_cast<float*>(out);
    // Consecutive query heads share a key/value head: with hq 8 and hk 2, group is 4, so heads 0
    // to 3 read head 0 and 4 to 7 read head 1. hq must be a multiple of hk, or kh could run past
    // the last one.
    const std::int64_t group = s.hq / s.hk;
    const std::int64_t rows = s.b * s.hq * s.tq;
    // Rows that read a long cache go one to a thread: a one-token decoder
    // has a row per head, and its caches come from the cores that wrote
    // them. Rows of a short one go in runs.
    const std::int64_t perRow = std::max<std::int64_t>(1, s.tk * (s.d + s.dv));
    parallelRange(rows, std::max<std::int64_t>(1, 16384 / perRow), [&](std::int64_t rb, std::int64_t re) {
      // Scratch is allocated inside the range body, so concurrent ranges never share it.
      std::vector<float> p(static_cast<std::size_t>(s.tk));
      std::vector<char> live(static_cast<std::size_t>(s.tk));
      for (std::int64_t r = rb; r < re; ++r) {
        // Undoes r = (b * hq + h) * tq + i. With tq 3 and hq 2, row 10 is i = 1, h = 1, b = 1.
        const std::int64_t i = r % s.tq;
        const std::int64_t h = (r / s.tq) % s.hq;
        const std::int64_t b = r / (s.tq * s.hq);
        const std::int64_t kh = h / group;
        const float* qi = q + r * s.d;
        const float* kb = k + (b * s.hk + kh) * s.tk * s.d;
        const float* vb = v + (b * s.hk + kh) * s.tk * s.dv;
        float* yi = y + r * s.dv;
        // The queries line up with the last tq keys, so earlier cached keys stay visible. With tk
        // 5 and tq 2, query 0 sees 4 keys and query 1 sees all 5.
        const std::int64_t visible = s.causal ? std::min(s.tk, i + s.tk - s.tq + 1) : s.tk;
        float m = -std::numeric_limits<float>::infinity();
        for (std::int64_t j = 0; j < s.tk; ++j) {
          bool keep = j < visible;
          float sc = 0.0f;
          if (keep) sc = dotFloats(qi, kb + j * s.d, s.d) * s.scale;
          if (keep && mask) {
            // A stride of 0 repeats the mask along that axis.
            const std::int64_t mi = b * s.maskStride[0] + h * s.maskStride[1] + i * s.maskStride[2] + j * s.maskStride[3];
            if (s.maskAdditive)
              sc += static_cast<const float*>(mask)[mi];
            else
              keep = intAt(mask, s.maskType, mi) != 0;
          }
          // An additive mask hides a key with -inf. Dropping it here keeps m from staying -inf
          // with live keys, which would turn exp(pj - m) into NaN.
          if (keep && std::isinf(sc) && sc < 0) keep = false;
          live[static_cast<std::size_t>(j)] = keep;
          p[static_cast<std::size_t>(j)] = sc;
          if (keep) m = std::max(m, sc);
        }
        for (std::int64_t c = 0; c < s.dv; ++c) yi[c] = 0.0f;
        double sum = 0;
        for (std::int64_t j = 0; j < s.tk; ++j) {
          auto& pj = p[static_cast<std::size_t>(j)];
          pj = live[static_cast<std::size_t>(j)] ? std::exp(pj - m) : 0.0f;
          sum += pj;
        }
        if (!(sum > 0)) continue;  // nothing visible: zeros
        const auto inv = static_cast<float>(1.0 / sum);
        for (std::int64_t j = 0; j < s.tk; ++j) {
          const float w = p[static_cast<std::size_t>(j)] * inv;
          // Besides saving work, skipping zero weights keeps an inf or NaN in a hidden value row
          // from reaching the output through 0 * inf.
          if (w == 0.0f) continue;
          const float* vj = vb + j * s.dv;
          for (std::int64_t c = 0; c < s.dv; ++c) yi[c] += w * vj[c];
        }
      }
    });
  });
}

// The frequencies depend only on the spec, so they are computed once and copied into the kernel.
// For dims 4 and base 10000 they are 1 and 0.01.
std::unique_ptr<Kernel> makeRotary(const RotarySpec& s) {
  std::vector<double> invFreq(static_cast<std::size_t>(s.dims / 2));
  for (std::size_t i = 0; i < invFreq.size(); ++i)
    invFreq[i] = std::pow(s.base, -2.0 * static_cast<double>(i) / static_cast<double>(s.dims));
  return kernel([s, invFreq](const std::vector<Operand>& in, void* out, RunContext&) {
    const float* x = fin(in, 0);
    auto* y = static_cast<float*>(out);
    const std::int64_t rows = s.b * s.h * s.t;
    const std::int64_t half = s.dims / 2;
    // The cosine and sine of each position's angles, once per position
    // rather than once per head: position p of the positions input (p of
    // [B, T] or [T]), or offset + p.
    const std::int64_t positions = s.positionsPerBatch ? s.b * s.t : s.t;
    // Holds half (cos, sin) pairs per position. The rotation pass reads it from many rows, so the
    // filling pass must have finished first.
    std::vector<float> turns(static_cast<std::size_t>(positions * half * 2));
    parallelRange(positions, 16, [&](std::int64_t pb, std::int64_t pe) {
      for (std::int64_t p = pb; p < pe; ++p) {
        const std::int64_t pos = s.hasPositions ? intAt(in[1].data, s.positionType, p) : s.offset + p;
        float* at = turns.data() + p * half * 2;
        for (std::int64_t i = 0; i < half; ++i) {
          const double angle = static_cast<double>(pos) * invFreq[static_cast<std::size_t>(i)];
          at[2 * i] = static_cast<float>(std::cos(angle));
          at[2 * i + 1] = static_cast<float>(std::sin(angle));
        }
      }
    });
    parallelRange(rows, 16, [&](std::int64_t rb, std::int64_t re) {
      for (std::int64_t r = rb; r < re; ++r) {
        const std::int64_t t = r % s.t;
        const std::int64_t b = r / (s.h * s.t);
        // Every head of a batch uses the same entry. With per-batch positions and s.t = 5, batch 1
        // at t = 2 reads entry 7; otherwise it reads entry 2.
        const float* turn = turns.data() + (s.positionsPerBatch ? b * s.t + t : t) * half * 2;
        const float* px = x + r * s.d;
        float* py = y + r * s.d;
        // Copying the whole row first carries features from dims onward through unrotated.
        // In-place calls skip the copy.
        if (py != px) std::memcpy(py, px, static_cast<std::size_t>(s.d) * 4);
        for (std::int64_t i = 0; i < half; ++i) {
          const float c = turn[2 * i], sn = turn[2 * i + 1];
          // For dims 4 the pairs are (0, 1) and (2, 3) when interleaved, and (0, 2) and (1, 3)
          // otherwise.
          const std::int64_t i0 = s.interleaved ? 2 * i : i;
          const std::int64_t i1 = s.interleaved ? 2 * i + 1 : i + half;
          // Both inputs are read before either write, because py may be px.
          const float a = px[i0], bb = px[i1];
          py[i0] = a * c - bb * sn;
          py[i1] = bb * c + a * sn;
        }
      }
    });
  });
}

}  // namespace velkora::cpu_runtime::detail
