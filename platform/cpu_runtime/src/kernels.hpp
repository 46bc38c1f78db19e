// Kernel factories. Every geometry is validated by the compiler before a
// factory is called; factories only assert what they rely on.
#pragma once

#include <array>

#include "internal.hpp"

namespace velkora::cpu_runtime::detail {

// ---- matmul family (kernels_gemm.cpp) --------------------------------------

// y[M, N] = act(x[M, K] · Wᵀ + bias), W given as [N, K] float32 values. With
// int8 (a8w8) set, q8/scales (per N) are used instead: the input is quantised
// per tensor and the product runs on oneDNN's int8 kernel.
struct LinearSpec {
  std::int64_t m = 0, k = 0, n = 0;
  const float* weight = nullptr;     // [N, K], or [K, N] when weightKN
  bool weightKN = false;
  const std::int8_t* q8 = nullptr;   // same layout as weight
  const float* scales = nullptr;     // [N]
  const float* bias = nullptr;       // [N] or null
  Act act = Act::None;
  float inputLo = 0.0f, inputHi = 0.0f;  // int8: the input's calibrated range; none when hi <= lo
  // Float path: the result rounded to half or bfloat16 inside the kernel
  // (Float32: not); makeLinear leaves Float32 here when it does not.
  Activation round = Activation::Float32;
  // Float path: input and weight hold bfloat16 values; multiplied on the
  // processor's bfloat16 units (products exact, sums in float32). The input
  // may come packed (an operand of type BFloat16).
  bool bf16 = false;
  // bf16 path: the result is written packed, as bfloat16 values (rounded to
  // nearest even by the library), for readers that take it so.
  bool packedOut = false;
  // int8 path: the result is written as the codes outCodes of the int8
  // products that read it (the input may come so too, as an operand of type
  // UInt8).
  bool codesOut = false;
  ActCodes outCodes;
  // Float path: the weight as the model stores it, int8 codes (same layout
  // as weight) times a scale per output row, where it does; null elsewhere.
  const std::int8_t* rowCodes = nullptr;
  const float* rowScales = nullptr;  // [N]
};
std::unique_ptr<Kernel> makeLinear(LinearSpec& params);
// The float path of a layer of one row (m == 1, not on bfloat16 units) on
// AVX2 or AVX-512.
std::unique_ptr<Kernel> makeLinearRow(const LinearSpec& params);

// Batched product of two run-time operands: out[b] = act(op(a[b]) · op(b[b])).
struct MatMulSpec {
  std::int64_t m = 0, k = 0, n = 0;
  bool transA = false, transB = false;
  std::vector<std::int64_t> aBatchOffset, bBatchOffset;  // element offsets of each output batch's operands
  Act act = Act::None;
};
std::unique_ptr<Kernel> makeMatMul(const MatMulSpec& params);

struct ConvSpec {
  std::int64_t n = 0, c = 0, h = 0, w = 0;
  std::int64_t o = 0, kh = 0, kw = 0, groups = 1;
  std::array<std::int64_t, 2> stride{1, 1}, dilation{1, 1};
  std::array<std::int64_t, 4> pad{0, 0, 0, 0};  // top, left, bottom, right
  std::int64_t oh = 0, ow = 0;
  const float* weight = nullptr;     // [O, C/groups, KH, KW]
  const std::int8_t* q8 = nullptr;   // int8 path: same layout, scales per O
  const float* scales = nullptr;
  const float* bias = nullptr;
  Act act = Act::None;
  float inputLo = 0.0f, inputHi = 0.0f;  // int8 path: as in LinearSpec
  bool residual = false;  // float path: adds the last operand (same shape and layout as the result)
  Act after = Act::None;  // float path: applied after the residual add (None or Relu)
  Layout src = Layout::Plain;  // layout of the input (int8 path: Plain or Nhwc)
  Layout dst = Layout::Plain;  // layout asked for the result
  // Float path: the result rounded to half or bfloat16 inside the kernel
  // (Float32: not); makeConv leaves Float32 here when it does not.
  Activation round = Activation::Float32;
};
// Sets params.dst to the layout the kernel really writes.
std::unique_ptr<Kernel> makeConv(ConvSpec& params);
// A float convolution of one group in any layout, tap by tap
// (kernels_taps.cpp): for those oneDNN has only its reference kernel for.
// Runs on at most `threads` threads of the prediction's team.
std::unique_ptr<Kernel> makeConvTaps(const ConvSpec& params, int threads);
// Whether a 3x3 float convolution of stride 2 on blocks of 8 channels, with
// no residual, runs tap by tap on an AVX2 processor: on ResNet-50's three
// such layers it took 0.77 to 0.92 of the time of oneDNN's AVX2 kernel and
// its rounding pass.
bool stridedTapsFit(const ConvSpec& params);
// A 3x3 float convolution of stride 1 and padding 1 by Winograd's F(2x2, 3x3)
// on blocks of 8 channels (kernels_taps.cpp), for AVX2 processors; it
// rounds its own result. winogradFits says whether it takes params.
bool winogradFits(const ConvSpec& params);
std::unique_ptr<Kernel> makeConvWinograd(const ConvSpec& params, int threads);
// A 1x1 float convolution of stride 1 or 2 across, without padding, on
// blocks of 8 channels in and whole blocks of 16 out (kernels_taps.cpp), for
// AVX2 processors, with its tail and its rounding inside. pointwiseFits says
// whether it takes params: such a convolution where it beats oneDNN's.
bool pointwiseFits(const ConvSpec& params);
std::unique_ptr<Kernel> makeConvPointwise(const ConvSpec& params, int threads);

enum class PoolKind { Max, Avg };
struct PoolSpec {
  PoolKind kind = PoolKind::Max;
  std::int64_t n = 0, c = 0, h = 0, w = 0, oh = 0, ow = 0;
  std::array<std::int64_t, 2> kernel{1, 1}, stride{1, 1};
  std::array<std::int64_t, 4> pad{0, 0, 0, 0};
  bool countIncludePad = false;
  Layout layout = Layout::Plain;  // of the input and the result
};
std::unique_ptr<Kernel> makePool(const PoolSpec& params);

// ---- element-wise and data movement (kernels_small.cpp) ---------------------

std::unique_ptr<Kernel> makeUnary(Act act, std::int64_t n);
enum class BinaryKind { Add, Sub, Mul, Div };
std::unique_ptr<Kernel> makeBinary(BinaryKind kind, const Shape& a, const Shape& b, const Shape& out);
// The [N, C, 1, 1] result is plain whatever the input's layout.
std::unique_ptr<Kernel> makeGlobalAvgPool(std::int64_t n, std::int64_t c, std::int64_t hw, Layout layout);
// n float32 values packed as bfloat16, rounded as roundRange() rounds them.
void packBf16(const float* x, std::uint16_t* h, std::int64_t n);
// Packed bfloat16 values widened to float32 (exact).
std::unique_ptr<Kernel> makeWiden(std::int64_t n);
// Copies [N, C, H, W] float data from one layout into another.
std::unique_ptr<Kernel> makeRelayout(const Shape& nchw, Layout from, Layout to);
// A [N, C, H, W] value in a layout as planes of H x W pixels, each pixel a
// contiguous run of channels: plain N·C planes of runs of 1, channels-last
// N planes of runs of C, blocks of 8 channels N·C/8 planes of runs of 8.
struct PlaneRuns {
  std::int64_t planes = 0, run = 1;
};
PlaneRuns planeRuns(std::int64_t n, std::int64_t c, Layout layout);

struct SqueezeExciteSpec {
  std::int64_t n = 0, c = 0, hw = 0, r = 0;
  Act inner = Act::Relu, gate = Act::HardSigmoid;
  Layout layout = Layout::Plain;  // of the input and the result
  // The result rounded to half or bfloat16 as it is written (Float32: not).
  Activation round = Activation::Float32;
};
std::unique_ptr<Kernel> makeSqueezeExcite(const SqueezeExciteSpec& params);
// Input and result in the same layout, given as its planes and runs.
std::unique_ptr<Kernel> makeResizeBilinear(PlaneRuns layout, std::int64_t h, std::int64_t w, std::int64_t oh,
                                           std::int64_t ow, bool alignCorners);
// Copies of byte ranges: concatenation, slices and plain copies (reshape).
std::unique_ptr<Kernel> makeConcat(const std::vector<Shape>& inputs, std::size_t axis, std::size_t elementSize);
std::unique_ptr<Kernel> makeSlice(const Shape& in, std::size_t axis, std::int64_t start, std::int64_t end,
                                  std::size_t elementSize);
std::unique_ptr<Kernel> makeCopy(std::size_t bytes);
std::unique_ptr<Kernel> makeTranspose(const Shape& in, const std::vector<std::size_t>& perm, std::size_t elementSize);
std::unique_ptr<Kernel> makeCast(std::int64_t n, DType from, DType to);
// Rounds float32 values in place to half or bfloat16: roundActivations on
// the prediction's team, roundRange on the calling thread.
void roundActivations(Activation a, float* data, std::int64_t n);
void roundRange(Activation a, float* data, std::int64_t n);

// ---- normalisation and transformer operations (kernels_transformer.cpp) -----

std::unique_ptr<Kernel> makeSoftmax(std::int64_t outer, std::int64_t axisLen, std::int64_t inner);
std::unique_ptr<Kernel> makeLayerNorm(std::int64_t rows, std::int64_t d, float eps, bool hasBeta);
std::unique_ptr<Kernel> makeRmsNorm(std::int64_t rows, std::int64_t d, float eps);
std::unique_ptr<Kernel> makeEmbedding(std::int64_t ids, DType idType, std::int64_t vocab, std::int64_t d,
                                      std::string node);
struct AttentionSpec {
  std::int64_t b = 0, hq = 0, hk = 0, tq = 0, tk = 0, d = 0, dv = 0;
  float scale = 1.0f;
  bool causal = false;
  bool hasMask = false;
  bool maskAdditive = true;  // float mask added; integer mask keeps nonzero
  DType maskType = DType::Float32;
  std::array<std::int64_t, 4> maskStride{0, 0, 0, 0};  // element strides over [B, Hq, Tq, Tk], 0 = broadcast
};
std::unique_ptr<Kernel> makeAttention(const AttentionSpec& params);
struct RotarySpec {
  std::int64_t b = 0, h = 0, t = 0, d = 0, dims = 0;
  double base = 10000.0;
  std::int64_t offset = 0;
  bool interleaved = false;
  bool hasPositions = false;
  bool positionsPerBatch = false;  // positions [B, T] rather than [T]
  DType positionType = DType::Int32;
};
std::unique_ptr<Kernel> makeRotary(const RotarySpec& params);

}  // namespace velkora::cpu_runtime::detail
