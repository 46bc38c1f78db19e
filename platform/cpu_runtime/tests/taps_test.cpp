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
      {"plain, channel tail, two images", {2, 13, 7, 9, 21, 3, 3, 1, 1, 2, 4, 4, 4, 4, 4, 4}, kPlain, kPlain, A::Relu, "relu"},
      {"channels-last, stride 2 down", {1, 12, 9, 11, 21, 3, 3, 1, 2, 1, 10, 10, 10, 10, 10, 10}, kLast, kLast,
       A::HardSwish, "hardswish"},
      {"blocks of 8 into channels-last", {1, 16, 6, 6, 8, 3, 3, 1, 1, 1, 5, 5, 5, 5, 5, 5}, kBlocks, kLast, A::None, "none"},
      {"channels-last into blocks, 5x3", {1, 20, 5, 8, 24, 5, 3, 1, 1, 1, 3, 2, 6, 2, 6, 2}, kLast, kBlocks, A::Relu6, "relu6"},
      {"blocks into plain, deep input", {1, 400, 6, 7, 17, 3, 3, 1, 1, 1, 3, 3, 3, 3, 3, 3}, kBlocks, kPlain, A::None, "none"},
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

    detail::ConvSpec s;
    s.n = g.n, s.c = g.c, s.h = g.h, s.w = g.w, s.o = g.o, s.kh = g.kh, s.kw = g.kw;
    s.stride = {g.sh, g.sw};
    s.dilation = {g.dh, g.dw};
    s.pad = {g.pt, g.pl, g.pb, g.pr};
    s.oh = oh, s.ow = ow;
    s.weight = w.data();
    s.bias = b.data();
    s.act = c.act;
    s.src = c.src;
    s.dst = c.dst;
    const auto kernel = detail::makeConvTaps(s, detail::maxThreads());
    std::vector<std::byte> scratch(kernel->scratchBytes() + 64);
    void* aligned = scratch.data();
    std::size_t room = scratch.size();
    std::align(64, kernel->scratchBytes(), aligned, room);
    detail::RunContext ctx{static_cast<std::byte*>(aligned), kernel->scratchBytes()};
    const cr::Shape xs{g.n, g.c, g.h, g.w};
    std::vector<float> out(static_cast<std::size_t>(g.n * g.o * oh * ow), NAN);
    kernel->run({detail::Operand{laid.data(), &xs, cr::DType::Float32}}, out.data(), ctx);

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

}  // namespace
