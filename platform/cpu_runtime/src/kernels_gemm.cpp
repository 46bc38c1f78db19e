// Matmul, linear, convolution and pooling: OpenBLAS sgemm for float32
// products (the faster float32 kernel on this machine), oneDNN for int8
// products, convolution and pooling. oneDNN primitives run with user-provided
// scratchpads from the prediction's own scratch, so one primitive may execute
// in several predictions at once.
#include <cblas.h>

#include <cmath>
#include <cstring>

#include "kernels.hpp"

namespace velkora::cpu_runtime::detail {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

namespace {

constexpr std::size_t kAlign = 64;

inline std::uint8_t quantiseOne(float x, float scale) {
  float v = std::nearbyint(x / scale);
  v = std::min(63.0f, std::max(-63.0f, v));
  return static_cast<std::uint8_t>(static_cast<int>(v == v ? v : 0.0f) + 64);
}
std::size_t alignUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// y = act(y + bias) over rows of n.
void biasAct(float* y, std::int64_t rows, std::int64_t n, const float* bias, Act act) {
  if (!bias && act == Act::None) return;
  parallelRange(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(1, n)), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) {
      float* row = y + r * n;
      if (bias)
        for (std::int64_t j = 0; j < n; ++j) row[j] += bias[j];
      applyActRange(act, row, n);
    }
  });
}

// Symmetric per-tensor quantisation to 7 bits, stored shifted as unsigned:
// u = round_half_even(x / scale) + 64 with the rounded value clamped to
// [-63, 63]. The AVX2 int8 instructions add pairs of u8 x s8 products in
// 16 bits with saturation; 7-bit unsigned inputs keep every pair exact
// (2 * 127 * 127 < 32768), whatever the int8 weights. Returns the scale.
constexpr int kQuantLevels = 63;
constexpr int kQuantShift = 64;

float quantScale(const float* x, std::int64_t n) {
  const std::int64_t chunks = std::max<std::int64_t>(1, std::min<std::int64_t>(omp_get_max_threads(), n / 65536));
  std::vector<float> partial(static_cast<std::size_t>(chunks), 0.0f);
  parallelRange(chunks, 1, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t c = b; c < e; ++c) {
      float m = 0.0f;
      for (std::int64_t i = n * c / chunks, end = n * (c + 1) / chunks; i < end; ++i) m = std::max(m, std::fabs(x[i]));
      partial[static_cast<std::size_t>(c)] = m;
    }
  });
  float maxAbs = 0.0f;
  for (float m : partial) maxAbs = std::max(maxAbs, m);
  if (!(maxAbs > 0.0f) || !std::isfinite(maxAbs)) maxAbs = static_cast<float>(kQuantLevels);
  return maxAbs / static_cast<float>(kQuantLevels);
}

float quantise(const float* x, std::int64_t n, std::uint8_t* u) {
  const float scale = quantScale(x, n);
  parallelRange(n, 65536, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) u[i] = quantiseOne(x[i], scale);
  });
  return scale;
}
dnnl::post_ops reluPostOps(Act act, bool& fused) {
  dnnl::post_ops ops;
  fused = act == Act::Relu;
  if (fused) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
  return ops;
}

class LinearF32 final : public Kernel {
 public:
  explicit LinearF32(const LinearSpec& s) : m_(s.m), k_(s.k), n_(s.n), act_(s.act) {
    w_.resize(static_cast<std::size_t>(k_ * n_));
    if (s.weightKN) {
      if (!w_.empty()) std::memcpy(w_.data(), s.weight, w_.size() * 4);
    } else {
      for (std::int64_t j = 0; j < n_; ++j)
        for (std::int64_t i = 0; i < k_; ++i) w_[static_cast<std::size_t>(i * n_ + j)] = s.weight[j * k_ + i];
    }
    if (s.bias) bias_.assign(s.bias, s.bias + n_);
  }
  void run(const std::vector<Operand>& in, void* out, RunContext&) const override {
    const auto* x = static_cast<const float*>(in[0].data);
    auto* y = static_cast<float*>(out);
    if (m_ == 0 || n_ == 0) return;
    if (k_ == 0) {
      std::memset(y, 0, static_cast<std::size_t>(m_ * n_) * 4);
    } else {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m_), static_cast<int>(n_),
                  static_cast<int>(k_), 1.0f, x, static_cast<int>(k_), w_.data(), static_cast<int>(n_), 0.0f, y,
                  static_cast<int>(n_));
    }
    biasAct(y, m_, n_, bias_.empty() ? nullptr : bias_.data(), act_);
  }

 private:
  std::int64_t m_, k_, n_;
  Act act_;
  std::vector<float> w_;  // [K, N]
  std::vector<float> bias_;
};

class LinearInt8 final : public Kernel {
 public:
  explicit LinearInt8(const LinearSpec& s) : m_(s.m), k_(s.k), n_(s.n), act_(s.act) {
    auto& eng = cpuEngine();
    wScales_.assign(s.scales, s.scales + n_);
    bias_.assign(static_cast<std::size_t>(n_), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + n_);
    // oneDNN applies the output scales after adding the bias, so the bias
    // goes in divided by the scale; with a zero scale it is added afterwards
    // (and the activation with it).
    for (float sc : wScales_) biasInKernel_ = biasInKernel_ && sc != 0.0f;
    // Column sums undo the +64 shift of the inputs: acc = sum(u w) - 64 sum(w).
    colSum_.assign(static_cast<std::size_t>(n_), 0);
    for (std::int64_t j = 0; j < n_; ++j)
      for (std::int64_t i = 0; i < k_; ++i)
        colSum_[static_cast<std::size_t>(j)] += s.weightKN ? s.q8[i * n_ + j] : s.q8[j * k_ + i];
    dnnl::memory::desc src({m_, k_}, dt::u8, tag::ab);
    dnnl::memory::desc wAny({k_, n_}, dt::s8, tag::any);
    dnnl::memory::desc dst({m_, n_}, dt::f32, tag::ab);
    dnnl::memory::desc bias({1, n_}, dt::f32, tag::ab);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    attr.set_output_scales(1 << 1, {DNNL_RUNTIME_F32_VAL});
    attr.set_post_ops(reluPostOps(biasInKernel_ ? act_ : Act::None, fusedAct_));
    pd_ = dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, wAny, bias, dst), attr, eng);
    prim_ = dnnl::matmul(pd_);
    // Re-lay the weights out once into the kernel's preferred format.
    dnnl::memory::desc wPlain({k_, n_}, dt::s8, s.weightKN ? tag::ab : tag::ba);
    dnnl::memory plain(wPlain, eng, const_cast<std::int8_t*>(s.q8));
    weights_ = dnnl::memory(pd_.weights_desc(), eng);
    dnnl::stream st(eng);
    dnnl::reorder(plain, weights_).execute(st, plain, weights_);
    st.wait();
    scratchpad_ = pd_.scratchpad_desc().get_size();
  }
  std::size_t scratchBytes() const override {
    return alignUp(static_cast<std::size_t>(m_ * k_)) + 2 * alignUp(static_cast<std::size_t>(n_) * 4) + scratchpad_;
  }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    auto* q = reinterpret_cast<std::uint8_t*>(ctx.scratch);
    auto* scales = reinterpret_cast<float*>(ctx.scratch + alignUp(static_cast<std::size_t>(m_ * k_)));
    float* biasScaled = scales + alignUp(static_cast<std::size_t>(n_) * 4) / 4;
    std::byte* pad = ctx.scratch + alignUp(static_cast<std::size_t>(m_ * k_)) + 2 * alignUp(static_cast<std::size_t>(n_) * 4);
    const float sx = quantise(static_cast<const float*>(in[0].data), m_ * k_, q);
    for (std::int64_t j = 0; j < n_; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      scales[j] = sx * wScales_[jj];
      const float comp = -static_cast<float>(kQuantShift) * static_cast<float>(colSum_[jj]);
      biasScaled[j] = biasInKernel_ && scales[j] != 0.0f ? bias_[jj] / scales[j] + comp : comp;
    }
    dnnl::memory src(pd_.src_desc(), eng, q);
    dnnl::memory dst(pd_.dst_desc(), eng, out);
    dnnl::memory bias(pd_.bias_desc(), eng, biasScaled);
    dnnl::memory sc({{n_}, dt::f32, tag::a}, eng, scales);
    dnnl::memory scratch(pd_.scratchpad_desc(), eng, pad);
    prim_.execute(*ctx.stream, {{DNNL_ARG_SRC, src},
                                {DNNL_ARG_WEIGHTS, weights_},
                                {DNNL_ARG_BIAS, bias},
                                {DNNL_ARG_DST, dst},
                                {DNNL_ARG_ATTR_OUTPUT_SCALES, sc},
                                {DNNL_ARG_SCRATCHPAD, scratch}});
    ctx.stream->wait();
    if (!biasInKernel_ || !fusedAct_)
      biasAct(static_cast<float*>(out), m_, n_, biasInKernel_ ? nullptr : bias_.data(), fusedAct_ ? Act::None : act_);
  }

 private:
  std::int64_t m_, k_, n_;
  Act act_;
  bool fusedAct_ = false;
  bool biasInKernel_ = true;
  dnnl::matmul::primitive_desc pd_;
  dnnl::matmul prim_;
  dnnl::memory weights_;
  std::vector<float> wScales_, bias_;
  std::vector<std::int64_t> colSum_;
  std::size_t scratchpad_ = 0;
};

class MatMulF32 final : public Kernel {
 public:
  explicit MatMulF32(MatMulSpec s) : s_(std::move(s)) {}
  void run(const std::vector<Operand>& in, void* out, RunContext&) const override {
    const auto* a = static_cast<const float*>(in[0].data);
    const auto* b = static_cast<const float*>(in[1].data);
    auto* y = static_cast<float*>(out);
    const auto m = static_cast<int>(s_.m), n = static_cast<int>(s_.n), k = static_cast<int>(s_.k);
    const std::size_t batches = s_.aBatchOffset.size();
    if (m == 0 || n == 0) return;
    for (std::size_t i = 0; i < batches; ++i) {
      float* yb = y + static_cast<std::int64_t>(i) * s_.m * s_.n;
      if (k == 0) {
        std::memset(yb, 0, static_cast<std::size_t>(m) * static_cast<std::size_t>(n) * 4);
        continue;
      }
      cblas_sgemm(CblasRowMajor, s_.transA ? CblasTrans : CblasNoTrans, s_.transB ? CblasTrans : CblasNoTrans, m, n, k,
                  1.0f, a + s_.aBatchOffset[i], s_.transA ? m : k, b + s_.bBatchOffset[i], s_.transB ? k : n, 0.0f, yb,
                  n);
    }
    biasAct(y, static_cast<std::int64_t>(batches) * s_.m, s_.n, nullptr, s_.act);
  }

 private:
  MatMulSpec s_;
};

class Conv final : public Kernel {
 public:
  explicit Conv(const ConvSpec& s) : s_(s) {
    auto& eng = cpuEngine();
    dnnl::memory::desc src({s.n, s.c, s.h, s.w}, dt::f32, s.srcNhwc ? tag::nhwc : tag::nchw);
    dnnl::memory::desc dst({s.n, s.o, s.oh, s.ow}, dt::f32, s.dstNhwc ? tag::nhwc : tag::nchw);
    const bool grouped = s.groups > 1;
    const dnnl::memory::dims wdims = weightDims(s);
    dnnl::memory::desc wAny(wdims, dt::f32, tag::any);
    dnnl::memory::desc bias({s.o}, dt::f32, tag::a);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    attr.set_post_ops(reluPostOps(s.act, fusedAct_));
    pd_ = dnnl::convolution_forward::primitive_desc(describe(s, src, wAny, &bias, dst), attr, eng);
    prim_ = dnnl::convolution_forward(pd_);
    weights_ = relayout(pd_.weights_desc(), dnnl::memory::desc(wdims, dt::f32, grouped ? tag::goihw : tag::oihw),
                        const_cast<float*>(s.weight));
    bias_.assign(static_cast<std::size_t>(s.o), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + s.o);
    scratchpad_ = pd_.scratchpad_desc().get_size();
  }
  std::size_t scratchBytes() const override { return scratchpad_; }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    prim_.execute(*ctx.stream,
                  {{DNNL_ARG_SRC, dnnl::memory(pd_.src_desc(), eng, const_cast<void*>(in[0].data))},
                   {DNNL_ARG_WEIGHTS, weights_},
                   {DNNL_ARG_BIAS, dnnl::memory(pd_.bias_desc(), eng, const_cast<float*>(bias_.data()))},
                   {DNNL_ARG_DST, dnnl::memory(pd_.dst_desc(), eng, out)},
                   {DNNL_ARG_SCRATCHPAD, dnnl::memory(pd_.scratchpad_desc(), eng, ctx.scratch)}});
    ctx.stream->wait();
    if (!fusedAct_) biasAct(static_cast<float*>(out), s_.n * s_.o, s_.oh * s_.ow, nullptr, s_.act);
  }

  static dnnl::memory::dims weightDims(const ConvSpec& s) {
    return s.groups > 1 ? dnnl::memory::dims{s.groups, s.o / s.groups, s.c / s.groups, s.kh, s.kw}
                        : dnnl::memory::dims{s.o, s.c, s.kh, s.kw};
  }
  static dnnl::convolution_forward::desc describe(const ConvSpec& s, const dnnl::memory::desc& src,
                                                  const dnnl::memory::desc& w, const dnnl::memory::desc* bias,
                                                  const dnnl::memory::desc& dst) {
    const dnnl::memory::dims stride{s.stride[0], s.stride[1]}, dil{s.dilation[0] - 1, s.dilation[1] - 1},
        padL{s.pad[0], s.pad[1]}, padR{s.pad[2], s.pad[3]};
    if (bias)
      return {dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src, w, *bias, dst, stride, dil, padL, padR};
    return {dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src, w, dst, stride, dil, padL, padR};
  }
  // Copies plain weights into the kernel's preferred layout, once.
  static dnnl::memory relayout(const dnnl::memory::desc& want, const dnnl::memory::desc& plainDesc, void* data) {
    auto& eng = cpuEngine();
    dnnl::memory plain(plainDesc, eng, data);
    dnnl::memory w(want, eng);
    dnnl::stream st(eng);
    dnnl::reorder(plain, w).execute(st, plain, w);
    st.wait();
    return w;
  }

 private:
  ConvSpec s_;
  bool fusedAct_ = false;
  dnnl::convolution_forward::primitive_desc pd_;
  dnnl::convolution_forward prim_;
  dnnl::memory weights_;
  std::vector<float> bias_;
  std::size_t scratchpad_ = 0;
};

// a8w8 convolution. oneDNN's int8 kernels on this CPU need channels-last
// data, so the input is quantised straight into a channels-last buffer that
// already holds the padding (as the code of zero, 64, so the +64 shift stays
// uniform); the kernel accumulates in int32, and one pass removes the shift,
// applies both scales, bias and activation, and restores NCHW.
class ConvInt8 final : public Kernel {
 public:
  explicit ConvInt8(const ConvSpec& s) : s_(s) {
    auto& eng = cpuEngine();
    hp_ = s.h + s.pad[0] + s.pad[2];
    wp_ = s.w + s.pad[1] + s.pad[3];
    ConvSpec padded = s;
    padded.h = hp_;
    padded.w = wp_;
    padded.pad = {0, 0, 0, 0};
    dnnl::memory::desc src({s.n, s.c, hp_, wp_}, dt::u8, tag::nhwc);
    dnnl::memory::desc dst({s.n, s.o, s.oh, s.ow}, dt::s32, tag::nhwc);
    const dnnl::memory::dims wdims = Conv::weightDims(s);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    pd_ = dnnl::convolution_forward::primitive_desc(
        Conv::describe(padded, src, dnnl::memory::desc(wdims, dt::s8, tag::any), nullptr, dst), attr, eng);
    prim_ = dnnl::convolution_forward(pd_);
    weights_ = Conv::relayout(pd_.weights_desc(), dnnl::memory::desc(wdims, dt::s8, s.groups > 1 ? tag::goihw : tag::oihw),
                              const_cast<std::int8_t*>(s.q8));
    bias_.assign(static_cast<std::size_t>(s.o), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + s.o);
    wScales_.assign(s.scales, s.scales + s.o);
    const std::int64_t per = s.c / s.groups * s.kh * s.kw;
    comp_.assign(static_cast<std::size_t>(s.o), 0);
    for (std::int64_t o = 0; o < s.o; ++o)
      for (std::int64_t i = 0; i < per; ++i) comp_[static_cast<std::size_t>(o)] += kQuantShift * s.q8[o * per + i];
    scratchpad_ = pd_.scratchpad_desc().get_size();
    srcBytes_ = alignUp(static_cast<std::size_t>(s.n * s.c * hp_ * wp_));
    dstBytes_ = alignUp(static_cast<std::size_t>(s.n * s.o * s.oh * s.ow) * 4);
    s_.weight = nullptr;
    s_.q8 = nullptr;
    s_.scales = nullptr;
    s_.bias = nullptr;
  }
  std::size_t scratchBytes() const override { return srcBytes_ + dstBytes_ + alignUp(scratchpad_); }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    auto* u = reinterpret_cast<std::uint8_t*>(ctx.scratch);
    auto* acc = reinterpret_cast<std::int32_t*>(ctx.scratch + srcBytes_);
    std::byte* pad = ctx.scratch + srcBytes_ + dstBytes_;
    const auto* x = static_cast<const float*>(in[0].data);
    const std::int64_t hw = s_.h * s_.w;
    const float sx = quantScale(x, s_.n * s_.c * hw);
    parallelRange(s_.n * hp_, 4, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t row = b; row < e; ++row) {
        const std::int64_t img = row / hp_, py = row % hp_, iy = py - s_.pad[0];
        std::uint8_t* dst = u + row * wp_ * s_.c;
        if (iy < 0 || iy >= s_.h) {
          std::memset(dst, kQuantShift, static_cast<std::size_t>(wp_ * s_.c));
          continue;
        }
        for (std::int64_t px = 0; px < wp_; ++px) {
          const std::int64_t ix = px - s_.pad[1];
          std::uint8_t* cell = dst + px * s_.c;
          if (ix < 0 || ix >= s_.w) {
            std::memset(cell, kQuantShift, static_cast<std::size_t>(s_.c));
            continue;
          }
          const float* src = x + img * s_.c * hw + iy * s_.w + ix;
          for (std::int64_t c = 0; c < s_.c; ++c) cell[c] = quantiseOne(src[c * hw], sx);
        }
      }
    });
    prim_.execute(*ctx.stream, {{DNNL_ARG_SRC, dnnl::memory(pd_.src_desc(), eng, u)},
                                {DNNL_ARG_WEIGHTS, weights_},
                                {DNNL_ARG_DST, dnnl::memory(pd_.dst_desc(), eng, acc)},
                                {DNNL_ARG_SCRATCHPAD, dnnl::memory(pd_.scratchpad_desc(), eng, pad)}});
    ctx.stream->wait();
    auto* y = static_cast<float*>(out);
    const std::int64_t ohw = s_.oh * s_.ow;
    parallelRange(s_.n * s_.o, 4, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t plane = b; plane < e; ++plane) {
        const std::int64_t img = plane / s_.o, o = plane % s_.o;
        const auto oo = static_cast<std::size_t>(o);
        const float scale = sx * wScales_[oo], bias = bias_[oo];
        const std::int64_t comp = comp_[oo];
        const std::int32_t* src = acc + img * ohw * s_.o + o;
        float* dst = y + plane * ohw;
        for (std::int64_t i = 0; i < ohw; ++i)
          dst[i] = applyAct(s_.act, static_cast<float>(src[i * s_.o] - comp) * scale + bias);
      }
    });
  }

 private:
  ConvSpec s_;
  std::int64_t hp_ = 0, wp_ = 0;
  dnnl::convolution_forward::primitive_desc pd_;
  dnnl::convolution_forward prim_;
  dnnl::memory weights_;
  std::vector<float> bias_, wScales_;
  std::vector<std::int64_t> comp_;
  std::size_t scratchpad_ = 0, srcBytes_ = 0, dstBytes_ = 0;
};

class Pool final : public Kernel {
 public:
  explicit Pool(const PoolSpec& s) {
    auto& eng = cpuEngine();
    const tag layout = s.nhwc ? tag::nhwc : tag::nchw;
    dnnl::memory::desc src({s.n, s.c, s.h, s.w}, dt::f32, layout);
    dnnl::memory::desc dst({s.n, s.c, s.oh, s.ow}, dt::f32, layout);
    const auto alg = s.kind == PoolKind::Max ? dnnl::algorithm::pooling_max
                     : s.countIncludePad     ? dnnl::algorithm::pooling_avg_include_padding
                                             : dnnl::algorithm::pooling_avg_exclude_padding;
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    dnnl::pooling_v2_forward::desc d(dnnl::prop_kind::forward_inference, alg, src, dst, {s.stride[0], s.stride[1]},
                                     {s.kernel[0], s.kernel[1]}, {0, 0}, {s.pad[0], s.pad[1]}, {s.pad[2], s.pad[3]});
    pd_ = dnnl::pooling_v2_forward::primitive_desc(d, attr, eng);
    prim_ = dnnl::pooling_v2_forward(pd_);
    scratchpad_ = pd_.scratchpad_desc().get_size();
  }
  std::size_t scratchBytes() const override { return scratchpad_; }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    prim_.execute(*ctx.stream, {{DNNL_ARG_SRC, dnnl::memory(pd_.src_desc(), eng, const_cast<void*>(in[0].data))},
                                {DNNL_ARG_DST, dnnl::memory(pd_.dst_desc(), eng, out)},
                                {DNNL_ARG_SCRATCHPAD, dnnl::memory(pd_.scratchpad_desc(), eng, ctx.scratch)}});
    ctx.stream->wait();
  }

 private:
  dnnl::pooling_v2_forward::primitive_desc pd_;
  dnnl::pooling_v2_forward prim_;
  std::size_t scratchpad_ = 0;
};

}  // namespace

std::unique_ptr<Kernel> makeLinear(const LinearSpec& spec) {
  if (spec.q8) return std::make_unique<LinearInt8>(spec);
  return std::make_unique<LinearF32>(spec);
}

std::unique_ptr<Kernel> makeMatMul(const MatMulSpec& spec) { return std::make_unique<MatMulF32>(spec); }

std::unique_ptr<Kernel> makeConv(const ConvSpec& spec) {
  if (spec.q8) return std::make_unique<ConvInt8>(spec);
  return std::make_unique<Conv>(spec);
}

std::unique_ptr<Kernel> makePool(const PoolSpec& spec) { return std::make_unique<Pool>(spec); }

namespace {
class ToPlain final : public Kernel {
 public:
  explicit ToPlain(const Shape& s) {
    auto& eng = cpuEngine();
    const dnnl::memory::dims d{s[0], s[1], s[2], s[3]};
    from_ = dnnl::memory::desc(d, dt::f32, tag::nhwc);
    to_ = dnnl::memory::desc(d, dt::f32, tag::nchw);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    pd_ = dnnl::reorder::primitive_desc(eng, from_, eng, to_, attr);
    prim_ = dnnl::reorder(pd_);
    scratchpad_ = pd_.scratchpad_desc().get_size();
  }
  std::size_t scratchBytes() const override { return scratchpad_; }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    prim_.execute(*ctx.stream, {{DNNL_ARG_FROM, dnnl::memory(from_, eng, const_cast<void*>(in[0].data))},
                                {DNNL_ARG_TO, dnnl::memory(to_, eng, out)},
                                {DNNL_ARG_SCRATCHPAD, dnnl::memory(pd_.scratchpad_desc(), eng, ctx.scratch)}});
    ctx.stream->wait();
  }

 private:
  dnnl::memory::desc from_, to_;
  dnnl::reorder::primitive_desc pd_;
  dnnl::reorder prim_;
  std::size_t scratchpad_ = 0;
};
}  // namespace

std::unique_ptr<Kernel> makeToPlain(const Shape& nchw) { return std::make_unique<ToPlain>(nchw); }

}  // namespace velkora::cpu_runtime::detail
