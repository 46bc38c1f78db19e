// The tap-by-tap convolution (the runtime's kernel for the convolutions
// oneDNN has only its reference kernel for), called directly, from the
// runtime's own sources: models reach it almost only with 8-channel blocks
// in and out, so this holds the other layouts, a last partial run of input
// channels and a partial block of 16 outputs to the float64 definition. The
// program also runs capped at AVX2 and below it (the portable path).
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "kernels.hpp"
#include "model_builder.hpp"
#include "reference.hpp"

namespace detail = velkora::cpu_runtime::detail;
using detail::Layout;

namespace {

using namespace vt;

// Offset of (n, c, y, x) in a [N, C, H, W] value laid out as `l`.
std::int64_t offset(Layout l, std::int64_t c, std::int64_t h, std::int64_t w, std::int64_t n, std::int64_t ch,
                    std::int64_t y, std::int64_t x) {
  switch (l) {
    case Layout::Plain: return ((n * c + ch) * h + y) * w + x;
    case Layout::Nhwc: return ((n * h + y) * w + x) * c + ch;
    case Layout::Blocked8: return ((n * (c / 8) + ch / 8) * h + y) * w * 8 + x * 8 + ch % 8;
  }
  return 0;
}

// Runs a kernel on input x of shape xs (and a residual r of the result's
// shape, when given) with scratch of its own, 64-byte aligned; the result
// has `count` values, NaN where the kernel writes none.
std::vector<float> run(const detail::Kernel& kernel, const std::vector<float>& x, const cr::Shape& xs,
                       std::size_t count, const std::vector<float>* r = nullptr, const cr::Shape* rs = nullptr) {
  std::vector<std::byte> scratch(kernel.scratchBytes() + 64);
  void* aligned = scratch.data();
  std::size_t room = scratch.size();
  std::align(64, kernel.scratchBytes(), aligned, room);
  detail::RunContext ctx{static_cast<std::byte*>(aligned), kernel.scratchBytes()};
  std::vector<float> out(count, NAN);
  std::vector<detail::Operand> in{detail::Operand{x.data(), &xs, cr::DType::Float32}};
  if (r) in.push_back(detail::Operand{r->data(), rs, cr::DType::Float32});
  kernel.run(in, out.data(), ctx);
  return out;
}

// One image [C, H, W] laid out in blocks of 8 channels (toBlocks), or such
// an image laid out plain again.
std::vector<float> relaid(const std::vector<float>& v, std::int64_t c, std::int64_t h, std::int64_t w, bool toBlocks) {
  std::vector<float> out(v.size());
  for (std::int64_t ch = 0; ch < c; ++ch)
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t xx = 0; xx < w; ++xx) {
        const auto plain = static_cast<std::size_t>((ch * h + y) * w + xx);
        const auto laid = static_cast<std::size_t>(offset(Layout::Blocked8, c, h, w, 0, ch, y, xx));
        out[toBlocks ? laid : plain] = v[toBlocks ? plain : laid];
      }
  return out;
}
std::vector<float> toBlocks(const std::vector<float>& x, std::int64_t c, std::int64_t h, std::int64_t w) {
  return relaid(x, c, h, w, true);
}
std::vector<float> fromBlocks(const std::vector<float>& x, std::int64_t c, std::int64_t h, std::int64_t w) {
  return relaid(x, c, h, w, false);
}

// The kernels' description of convolution g with weights w and bias b.
detail::ConvSpec specOf(const ref::Conv& g, const std::vector<float>& w, const std::vector<float>& b, detail::Act act,
                        Layout src, Layout dst) {
  detail::ConvSpec s;
  s.n = g.n, s.c = g.c, s.h = g.h, s.w = g.w, s.o = g.o, s.kh = g.kh, s.kw = g.kw;
  s.stride = {g.sh, g.sw};
  s.dilation = {g.dh, g.dw};
  s.pad = {g.pt, g.pl, g.pb, g.pr};
  s.oh = g.oh(), s.ow = g.ow();
  s.weight = w.data();
  s.bias = b.data();
  s.act = act;
  s.src = src;
  s.dst = dst;
  return s;
}

TEST(CpuRuntimeTaps, EveryLayoutMatchesTheDefinition) {
  struct Case {
    const char* label;
    ref::Conv g;
    Layout src, dst;
    detail::Act act;
    const char* actName;
  };
  constexpr Layout kPlain = Layout::Plain, kLast = Layout::Nhwc, kBlocks = Layout::Blocked8;
  using A = detail::Act;
  const Case cases[] = {
      {"plain, channel tail, two images",
       {2, 13, 7, 9, 21, 3, 3, 1, 1, 2, 4, 4, 4, 4, 4, 4},
       kPlain,
       kPlain,
       A::Relu,
       "relu"},
      {"channels-last, stride 2 down",
       {1, 12, 9, 11, 21, 3, 3, 1, 2, 1, 10, 10, 10, 10, 10, 10},
       kLast,
       kLast,
       A::HardSwish,
       "hardswish"},
      {"blocks of 8 into channels-last",
       {1, 16, 6, 6, 8, 3, 3, 1, 1, 1, 5, 5, 5, 5, 5, 5},
       kBlocks,
       kLast,
       A::None,
       "none"},
      {"blocks of 8, stride 2 down, odd sides",
       {1, 16, 9, 27, 32, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1},
       kBlocks,
       kBlocks,
       A::Relu,
       "relu"},
      {"channels-last into blocks, 5x3",
       {1, 20, 5, 8, 24, 5, 3, 1, 1, 1, 3, 2, 6, 2, 6, 2},
       kLast,
       kBlocks,
       A::Relu6,
       "relu6"},
      {"blocks into plain, deep input",
       {1, 400, 6, 7, 17, 3, 3, 1, 1, 1, 3, 3, 3, 3, 3, 3},
       kBlocks,
       kPlain,
       A::None,
       "none"},
  };
  // Every thread of the machine, so tasks run on several scratch slots.
  const detail::BudgetScope budget(detail::maxThreads());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto& g = c.g;
    const std::int64_t oh = g.oh(), ow = g.ow();
    const auto x = randomFloats(static_cast<std::size_t>(g.n * g.c * g.h * g.w), 21);
    const auto w = randomFloats(static_cast<std::size_t>(g.o * g.c * g.kh * g.kw), 22);
    const auto b = randomFloats(static_cast<std::size_t>(g.o), 23);
    std::vector<float> laid(x.size());
    for (std::int64_t n = 0; n < g.n; ++n)
      for (std::int64_t ch = 0; ch < g.c; ++ch)
        for (std::int64_t y = 0; y < g.h; ++y)
          for (std::int64_t xx = 0; xx < g.w; ++xx)
            laid[static_cast<std::size_t>(offset(c.src, g.c, g.h, g.w, n, ch, y, xx))] =
                x[static_cast<std::size_t>(((n * g.c + ch) * g.h + y) * g.w + xx)];

    const auto out = run(*detail::makeConvTaps(specOf(g, w, b, c.act, c.src, c.dst), detail::maxThreads()), laid,
                         {g.n, g.c, g.h, g.w}, static_cast<std::size_t>(g.n * g.o * oh * ow));

    std::vector<float> plain(out.size());
    for (std::int64_t n = 0; n < g.n; ++n)
      for (std::int64_t o = 0; o < g.o; ++o)
        for (std::int64_t y = 0; y < oh; ++y)
          for (std::int64_t xx = 0; xx < ow; ++xx)
            plain[static_cast<std::size_t>(((n * g.o + o) * oh + y) * ow + xx)] =
                out[static_cast<std::size_t>(offset(c.dst, g.o, oh, ow, n, o, y, xx))];
    EXPECT_LT(maxRelError(plain, ref::conv(g, toDouble(x), toDouble(w), toDouble(b), c.actName)), 1e-5);
  }
}

// The Winograd kernel for 3x3 convolutions of stride 1 and padding 1,
// called directly on small images so every tile the edges cut is covered:
// odd and even sides, down to one line and one column, a single run of 8
// input channels and a deep input, and one image wide enough for each task
// to transform its own row of tiles.
TEST(CpuRuntimeTaps, WinogradMatchesTheDefinition) {
  if (!detail::cpuFeatures().avx2) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    const char* label;
    std::int64_t c, h, w, o;
    detail::Act act;
    const char* actName;
  };
  using A = detail::Act;
  const Case cases[] = {
      {"7 x 9, relu", 16, 7, 9, 32, A::Relu, "relu"},
      {"6 x 8, one run of inputs", 8, 6, 8, 16, A::None, "none"},
      {"one line, one column", 24, 1, 1, 16, A::HardSwish, "hardswish"},
      {"one line of 13", 16, 1, 13, 16, A::Relu6, "relu6"},
      {"deep input", 400, 5, 4, 48, A::None, "none"},
      {"3 x 51, each task its own row of tiles", 16, 3, 51, 32, A::Relu, "relu"},
  };
  const detail::BudgetScope budget(detail::maxThreads());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ref::Conv g{1, c.c, c.h, c.w, c.o, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const auto x = randomFloats(static_cast<std::size_t>(c.c * c.h * c.w), 31);
    const auto w = randomFloats(static_cast<std::size_t>(c.o * c.c * 9), 32);
    const auto b = randomFloats(static_cast<std::size_t>(c.o), 33);
    const auto s = specOf(g, w, b, c.act, Layout::Blocked8, Layout::Blocked8);
    const auto plain = fromBlocks(run(*detail::makeConvWinograd(s, detail::maxThreads()), toBlocks(x, c.c, c.h, c.w),
                                      {1, c.c, c.h, c.w}, static_cast<std::size_t>(c.o * c.h * c.w)),
                                  c.o, c.h, c.w);
    EXPECT_LT(maxRelError(plain, ref::conv(g, toDouble(x), toDouble(w), toDouble(b), c.actName)), 1e-5);
  }
}

// The 1x1 kernel, called directly: tiles across lines at stride 1 and
// inside lines at stride 2 (odd sides, one column), a single run of 8
// input channels and a deep input, one to three blocks of 16 outputs, an
// activation computed in registers (ReLU) and one that is not, and a
// residual with the activation before and after it.
TEST(CpuRuntimeTaps, PointwiseMatchesTheDefinition) {
  if (!detail::cpuFeatures().avx2) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    const char* label;
    std::int64_t c, h, w, o, stride;
    detail::Act act;
    const char* actName;
    bool residual;
    detail::Act after;
  };
  using A = detail::Act;
  const Case cases[] = {
      {"7 x 9, relu", 16, 7, 9, 32, 1, A::Relu, "relu", false, A::None},
      {"one position, one run of inputs", 8, 1, 1, 16, 1, A::None, "none", false, A::None},
      {"stride 2, odd sides, residual then relu", 24, 9, 27, 48, 2, A::None, "none", true, A::Relu},
      {"stride 2, one column, hardswish", 16, 5, 1, 16, 2, A::HardSwish, "hardswish", false, A::None},
      {"deep input, relu then residual", 400, 4, 5, 32, 1, A::Relu, "relu", true, A::None},
      {"14 x 14, wide", 64, 14, 14, 48, 1, A::Relu6, "relu6", true, A::Relu},
  };
  const detail::BudgetScope budget(detail::maxThreads());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ref::Conv g{1, c.c, c.h, c.w, c.o, 1, 1, 1, c.stride, c.stride, 1, 1, 0, 0, 0, 0};
    const std::int64_t oh = g.oh(), ow = g.ow();
    const auto x = randomFloats(static_cast<std::size_t>(c.c * c.h * c.w), 41);
    const auto w = randomFloats(static_cast<std::size_t>(c.o * c.c), 42);
    const auto b = randomFloats(static_cast<std::size_t>(c.o), 43);
    const auto r = randomFloats(static_cast<std::size_t>(c.o * oh * ow), 44);
    ref::V want = ref::conv(g, toDouble(x), toDouble(w), toDouble(b), c.actName);
    if (c.residual)
      for (std::size_t i = 0; i < want.size(); ++i) {
        want[i] += r[i];
        if (c.after == A::Relu) want[i] = std::max(0.0, want[i]);
      }
    auto s = specOf(g, w, b, c.act, Layout::Blocked8, Layout::Blocked8);
    s.residual = c.residual;
    s.after = c.after;
    const auto laidR = toBlocks(r, c.o, oh, ow);
    const cr::Shape rs{1, c.o, oh, ow};
    const auto got =
        fromBlocks(run(*detail::makeConvPointwise(s, detail::maxThreads()), toBlocks(x, c.c, c.h, c.w),
                       {1, c.c, c.h, c.w}, static_cast<std::size_t>(c.o * oh * ow), c.residual ? &laidR : nullptr, &rs),
                   c.o, oh, ow);
    EXPECT_LT(maxRelError(got, want), 1e-5);
  }
}

}  // namespace
