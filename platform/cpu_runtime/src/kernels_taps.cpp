// Float convolution computed tap by tap straight from the input, for the
// convolutions oneDNN has only its reference kernel for: atrous kernels
// wider than their input, above all (DeepLabV3's pyramid), where that
// kernel is two orders of magnitude slower than the optimised ones. On AVX2
// it also takes the 3x3 convolutions of stride 2, which it runs faster than
// oneDNN's kernel does.
//
// The weights are laid out once as blocks of 16 output channels, [O/16][KH]
// [KW][C][16]. A task owns one such block on a run of output lines. Each line
// is cut into tiles of up to 6 consecutive outputs whose taps all read inside
// the input or all read padding, tap by tap, so a tap that reads only
// padding costs nothing, in either direction. A tile keeps its 6 x 16 sums in
// registers over its taps and over a chunk of input channels small enough
// for the chunk's weights to stay in the core's cache across the task's
// tiles; the sums of one chunk are added to those of the chunks before it in
// the task's scratch. Every sum is taken in the same order (chunks, then taps,
// then channels) whichever thread runs the task, so results never depend on
// the team.
//
// The file also holds the Winograd kernel for 3x3 convolutions and a 1x1
// kernel, both for AVX2 without AVX-512, whose products take the same steps
// as a tile.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "kernels.hpp"
#include "round8.hpp"

namespace velkora::cpu_runtime::detail {

namespace {

constexpr int kBlock = 16;                    // output channels of a task and of a tile's sums
constexpr int kTile = 6;                      // outputs of a line a tile computes at once
constexpr double kChunkBytes = 192.0 * 1024;  // weights of one chunk of input channels, all taps

// The first index of v at a 64-byte boundary (v holds 16 floats more than
// it needs for that), so no load of 8 weights splits a cache line.
std::int64_t alignedStart(const std::vector<float>& v) {
  const auto misalign = reinterpret_cast<std::uintptr_t>(v.data()) % 64 / sizeof(float);
  return misalign ? 16 - static_cast<std::int64_t>(misalign) : 0;
}

// Where one tap of a tile reads: the input value of its first output and
// first channel, and the tap's weights for the chunk's first channel.
struct TapRead {
  const float* x;
  const float* w;
};

// How the channels of one pixel lie in the input: runs of 8 channels,
// `blockStep` apart, the channels of a run `inner` apart (1 except in the
// plain layout).
struct ChannelWalk {
  std::int64_t blockStep = 8, inner = 1;
};

// Adds to sums[M][16] (the tile's outputs, one pixel `pixel` floats after
// the other in the input) the products of `channels` input channels over
// each tap. first: the sums start at zero rather than from `sums`.
using TileFn = void (*)(float* sums, bool first, const TapRead* taps, std::int64_t count, std::int64_t pixel,
                        ChannelWalk walk, std::int64_t channels);

// One input channel of every output of a tile times its 16 weights.
template <int M>
__attribute__((target("avx2,fma"), always_inline)) inline void tapStep(__m256 (&s)[M][2], const float* x,
                                                                       std::int64_t pixel, const float* w) {
  const __m256 w0 = _mm256_load_ps(w), w1 = _mm256_load_ps(w + 8);
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    const __m256 b = _mm256_broadcast_ss(x + i * pixel);
    s[i][0] = _mm256_fmadd_ps(b, w0, s[i][0]);
    s[i][1] = _mm256_fmadd_ps(b, w1, s[i][1]);
  }
}

// Pixel: the step from one output's input to the next as a constant (8 or
// 16 in blocks of 8 channels), so that every broadcast reads at a fixed
// offset rather than one the compiler keeps on the stack; 0 takes `pixel`.
template <int M, bool Unit, int Pixel>
__attribute__((target("avx2,fma"))) void tileAvx2(float* sums, bool first, const TapRead* taps, std::int64_t count,
                                                  std::int64_t pixel, ChannelWalk walk, std::int64_t channels) {
  if constexpr (Pixel != 0) pixel = Pixel;
  __m256 s[M][2];
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    s[i][0] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(sums + i * kBlock);
    s[i][1] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(sums + i * kBlock + 8);
  }
  const std::int64_t inner = Unit ? 1 : walk.inner;
  for (std::int64_t t = 0; t < count; ++t) {
    const float* w = taps[t].w;
    const float* xb = taps[t].x;
    for (std::int64_t c = 0; c < channels; c += 8, xb += walk.blockStep) {
      const std::int64_t run = std::min<std::int64_t>(8, channels - c);
      if (run == 8) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j, w += kBlock) tapStep<M>(s, xb + j * inner, pixel, w);
      } else {
        for (std::int64_t j = 0; j < run; ++j, w += kBlock) tapStep<M>(s, xb + j * inner, pixel, w);
      }
    }
  }
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    _mm256_storeu_ps(sums + i * kBlock, s[i][0]);
    _mm256_storeu_ps(sums + i * kBlock + 8, s[i][1]);
  }
}

// The same sums without AVX2, in the same order.
template <int M, bool Unit>
void tilePortable(float* sums, bool first, const TapRead* taps, std::int64_t count, std::int64_t pixel,
                  ChannelWalk walk, std::int64_t channels) {
  float s[M][kBlock];
  for (int i = 0; i < M; ++i)
    for (int o = 0; o < kBlock; ++o) s[i][o] = first ? 0.0f : sums[i * kBlock + o];
  const std::int64_t inner = Unit ? 1 : walk.inner;
  for (std::int64_t t = 0; t < count; ++t) {
    const float* w = taps[t].w;
    const float* xb = taps[t].x;
    for (std::int64_t c = 0; c < channels; c += 8, xb += walk.blockStep) {
      const std::int64_t run = std::min<std::int64_t>(8, channels - c);
      for (std::int64_t j = 0; j < run; ++j, w += kBlock)
        for (int i = 0; i < M; ++i) {
          const float b = xb[j * inner + i * pixel];
          for (int o = 0; o < kBlock; ++o) s[i][o] = std::fma(b, w[o], s[i][o]);
        }
    }
  }
  for (int i = 0; i < M; ++i) std::memcpy(sums + i * kBlock, s[i], sizeof s[i]);
}

template <bool Unit, int Pixel, int... M>
std::array<TileFn, kTile> tileTable(std::integer_sequence<int, M...>) {
  if (cpuFeatures().avx2) return {tileAvx2<M + 1, Unit, Pixel>...};
  return {tilePortable<M + 1, Unit>...};
}

class ConvTaps final : public Kernel {
 public:
  ConvTaps(const ConvSpec& s, int threads) : s_(s) {
    blocks_ = (s.o + kBlock - 1) / kBlock;
    const std::int64_t taps = s.kh * s.kw;
    weight_.assign(static_cast<std::size_t>(blocks_ * taps * s.c * kBlock + kBlock), 0.0f);
    start_ = alignedStart(weight_);
    for (std::int64_t o = 0; o < s.o; ++o)
      for (std::int64_t c = 0; c < s.c; ++c)
        for (std::int64_t t = 0; t < taps; ++t)
          weight_[static_cast<std::size_t>(start_ + ((o / kBlock * taps + t) * s.c + c) * kBlock + o % kBlock)] =
              s.weight[(o * s.c + c) * taps + t];
    bias_.assign(static_cast<std::size_t>(blocks_ * kBlock), 0.0f);
    if (s.bias) std::copy(s.bias, s.bias + s.o, bias_.begin());

    // Each tap column reads inside the input on the outputs [first, last):
    // ox * stride - pad + kx * dilation in [0, W). Cut every line where a
    // column starts or stops doing so, then each piece into tiles.
    std::vector<std::pair<std::int64_t, std::int64_t>> inside;
    std::vector<std::int64_t> cuts{0, s.ow};
    for (std::int64_t kx = 0; kx < s.kw; ++kx) {
      const std::int64_t x0 = kx * s.dilation[1] - s.pad[1];
      const std::int64_t first = std::clamp<std::int64_t>(x0 >= 0 ? 0 : (-x0 + s.stride[1] - 1) / s.stride[1], 0, s.ow);
      const std::int64_t last =
          std::clamp<std::int64_t>(s.w - x0 <= 0 ? 0 : (s.w - x0 + s.stride[1] - 1) / s.stride[1], first, s.ow);
      inside.emplace_back(first, last);
      cuts.push_back(first);
      cuts.push_back(last);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
      const std::int64_t a = cuts[p], b = cuts[p + 1];
      std::vector<std::int64_t> columns;
      for (std::int64_t kx = 0; kx < s.kw; ++kx)
        if (inside[static_cast<std::size_t>(kx)].first <= a && b <= inside[static_cast<std::size_t>(kx)].second)
          columns.push_back(kx);
      // Tiles as even as the piece allows: 20 outputs as 5 + 5 + 5 + 5.
      const std::int64_t n = (b - a + kTile - 1) / kTile;
      for (std::int64_t t = 0; t < n; ++t) tiles_.push_back({a + (b - a) * t / n, a + (b - a) * (t + 1) / n, columns});
    }

    // Chunks of input channels, whole runs of 8.
    const auto perChunk = static_cast<std::int64_t>(kChunkBytes / static_cast<double>(taps * kBlock * 4));
    const std::int64_t chunk = std::max<std::int64_t>(8, perChunk / 8 * 8);
    const std::int64_t chunks = (s.c + chunk - 1) / chunk;
    const std::int64_t runs8 = (s.c + 7) / 8;
    for (std::int64_t k = 0; k <= chunks; ++k) chunkEdges_.push_back(std::min(s.c, runs8 * k / chunks * 8));

    // Tasks: the blocks of output channels over runs of lines, about four
    // per processor, each run's sums at most 64 KiB.
    const std::int64_t lines = s.n * s.oh;
    const std::int64_t runsWanted = std::max<std::int64_t>(1, (4 * maxThreads() + blocks_ - 1) / blocks_);
    linesPerTask_ = std::clamp<std::int64_t>((lines + runsWanted - 1) / runsWanted, 1,
                                             std::max<std::int64_t>(1, 1024 / std::max<std::int64_t>(1, s.ow)));
    tasks_ = blocks_ * ((lines + linesPerTask_ - 1) / linesPerTask_);
    threads_ = std::clamp<std::int64_t>(threads, 1, tasks_);
    // A slot of scratch per thread: the task's sums, then a tile's taps.
    slotFloats_ = (linesPerTask_ * s.ow * kBlock + 15) / 16 * 16;
    slotBytes_ = static_cast<std::size_t>(slotFloats_) * sizeof(float) +
                 (static_cast<std::size_t>(taps) * sizeof(TapRead) + 63) / 64 * 64;

    walk_ = s.src == Layout::Blocked8 ? ChannelWalk{s.h * s.w * 8, 1}
            : s.src == Layout::Nhwc   ? ChannelWalk{8, 1}
                                      : ChannelWalk{8 * s.h * s.w, s.h * s.w};
    const auto widths = std::make_integer_sequence<int, kTile>();
    const std::int64_t pixel = s.stride[1] * pixelStep();
    tileFns_ = s.src == Layout::Plain ? tileTable<false, 0>(widths)
               : pixel == 8           ? tileTable<true, 8>(widths)
               : pixel == 16          ? tileTable<true, 16>(widths)
                                      : tileTable<true, 0>(widths);
  }

  std::size_t scratchBytes() const override { return static_cast<std::size_t>(threads_) * slotBytes_; }

  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    const auto* x = static_cast<const float*>(in[0].data);
    auto* y = static_cast<float*>(out);
    const std::int64_t lines = s_.n * s_.oh;
    parallelTasks(tasks_, threads_, [&](std::int64_t slot, std::int64_t task) {
      const std::int64_t block = task % blocks_;
      const std::int64_t l0 = task / blocks_ * linesPerTask_, l1 = std::min(lines, l0 + linesPerTask_);
      std::byte* own = ctx.scratch + static_cast<std::size_t>(slot) * slotBytes_;
      auto* sums = reinterpret_cast<float*>(own);
      auto* taps = reinterpret_cast<TapRead*>(own + static_cast<std::size_t>(slotFloats_) * sizeof(float));
      for (std::size_t k = 0; k + 1 < chunkEdges_.size(); ++k) {
        const std::int64_t c0 = chunkEdges_[k], c1 = chunkEdges_[k + 1];
        for (std::int64_t l = l0; l < l1; ++l) {
          const std::int64_t img = l / s_.oh, oy = l % s_.oh;
          for (const Tile& tile : tiles_) {
            std::int64_t count = 0;
            for (std::int64_t ky = 0; ky < s_.kh; ++ky) {
              const std::int64_t iy = oy * s_.stride[0] - s_.pad[0] + ky * s_.dilation[0];
              if (iy < 0 || iy >= s_.h) continue;
              for (std::int64_t kx : tile.columns) {
                const std::int64_t ix = tile.x0 * s_.stride[1] - s_.pad[1] + kx * s_.dilation[1];
                taps[count++] = {x + at(img, c0, iy, ix),
                                 weight_.data() + start_ + (((block * s_.kh + ky) * s_.kw + kx) * s_.c + c0) * kBlock};
              }
            }
            tileFns_[static_cast<std::size_t>(tile.x1 - tile.x0 - 1)](sums + ((l - l0) * s_.ow + tile.x0) * kBlock,
                                                                     k == 0, taps, count, s_.stride[1] * pixelStep(),
                                                                     walk_, c1 - c0);
          }
        }
      }
      for (std::int64_t l = l0; l < l1; ++l) write(sums + (l - l0) * s_.ow * kBlock, block, l / s_.oh, l % s_.oh, y);
    });
  }

 private:
  struct Tile {
    std::int64_t x0, x1;                // outputs [x0, x1) of a line
    std::vector<std::int64_t> columns;  // the tap columns that read inside the input there
  };

  // Offset of element (img, c, iy, ix) of the input.
  std::int64_t at(std::int64_t img, std::int64_t c, std::int64_t iy, std::int64_t ix) const {
    switch (s_.src) {
      case Layout::Plain: return ((img * s_.c + c) * s_.h + iy) * s_.w + ix;
      case Layout::Nhwc: return ((img * s_.h + iy) * s_.w + ix) * s_.c + c;
      case Layout::Blocked8: return ((img * (s_.c / 8) + c / 8) * s_.h + iy) * s_.w * 8 + ix * 8 + c % 8;
    }
    return 0;
  }
  std::int64_t pixelStep() const { return s_.src == Layout::Plain ? 1 : s_.src == Layout::Nhwc ? s_.c : 8; }

  // One line's sums of one block of output channels, [OW][16], finished
  // (bias, activation, rounding) and written in the result's layout.
  void write(float* sums, std::int64_t block, std::int64_t img, std::int64_t oy, float* y) const {
    const float* bias = bias_.data() + block * kBlock;
    for (std::int64_t ox = 0; ox < s_.ow; ++ox)
      for (int j = 0; j < kBlock; ++j) sums[ox * kBlock + j] += bias[j];
    applyActRange(s_.act, sums, s_.ow * kBlock);
    roundRange(s_.round, sums, s_.ow * kBlock);
    const std::int64_t o0 = block * kBlock, count = std::min<std::int64_t>(kBlock, s_.o - o0);
    switch (s_.dst) {
      case Layout::Plain:
        for (std::int64_t j = 0; j < count; ++j) {
          float* row = y + ((img * s_.o + o0 + j) * s_.oh + oy) * s_.ow;
          for (std::int64_t ox = 0; ox < s_.ow; ++ox) row[ox] = sums[ox * kBlock + j];
        }
        break;
      case Layout::Nhwc:
        for (std::int64_t ox = 0; ox < s_.ow; ++ox)
          std::memcpy(y + ((img * s_.oh + oy) * s_.ow + ox) * s_.o + o0, sums + ox * kBlock,
                      static_cast<std::size_t>(count) * sizeof(float));
        break;
      case Layout::Blocked8:
        for (std::int64_t b = 0; b < count / 8; ++b) {
          float* row = y + ((img * (s_.o / 8) + o0 / 8 + b) * s_.oh + oy) * s_.ow * 8;
          for (std::int64_t ox = 0; ox < s_.ow; ++ox)
            std::memcpy(row + ox * 8, sums + ox * kBlock + b * 8, 8 * sizeof(float));
        }
        break;
    }
  }

  ConvSpec s_;
  std::int64_t blocks_ = 0;           // blocks of 16 output channels
  std::vector<float> weight_, bias_;  // [O/16][KH][KW][C][16] from start_; bias padded to blocks
  std::int64_t start_ = 0;
  std::vector<Tile> tiles_;  // of every line
  std::vector<std::int64_t> chunkEdges_;
  std::int64_t linesPerTask_ = 1, tasks_ = 1, threads_ = 1, slotFloats_ = 0;
  std::size_t slotBytes_ = 0;
  ChannelWalk walk_;
  std::array<TileFn, kTile> tileFns_{};  // by tile width - 1
};

// s = the products over `runs` runs of 8 input channels of M points' values
// x (the channels of a run consecutive, one point Pixel floats after the
// other, `runStep` floats from one run to the next) by 16 outputs' weights
// u ([channels][16]): the products of the Winograd and 1x1 kernels.
template <int M, int Pixel>
__attribute__((target("avx2,fma"), always_inline)) inline void pointSums(__m256 (&s)[M][2], const float* x,
                                                                         std::int64_t runStep, const float* u,
                                                                         std::int64_t runs) {
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) s[i][0] = s[i][1] = _mm256_setzero_ps();
  for (std::int64_t r = 0; r < runs; ++r, x += runStep) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j, u += kBlock) tapStep<M>(s, x + j, Pixel, u);
  }
}

// sums[M][16] = pointSums of M tiles' transformed inputs v ([runs][tiles][8])
// by transformed weights u.
template <int M>
__attribute__((target("avx2,fma"))) void pointProducts(float* sums, const float* v, std::int64_t runStep,
                                                       const float* u, std::int64_t blocks) {
  __m256 s[M][2];
  pointSums<M, 8>(s, v, runStep, u, blocks);
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    _mm256_storeu_ps(sums + i * kBlock, s[i][0]);
    _mm256_storeu_ps(sums + i * kBlock + 8, s[i][1]);
  }
}

using PointFn = void (*)(float*, const float*, std::int64_t, const float*, std::int64_t);
template <int... M>
constexpr std::array<PointFn, kTile> pointTable(std::integer_sequence<int, M...>) {
  return {pointProducts<M + 1>...};
}

// 3x3 convolutions of stride 1 and padding 1 by Winograd's F(2x2, 3x3)
// minimal filtering, for AVX2 processors on blocks of 8 channels: each 2 x 2
// block of outputs ("tile") comes from its 4 x 4 window of input through 16
// products per channel pair instead of 36. With input transform B, weight
// transform G and output transform A:
//   V = B^T d B per tile and input channel, U = G g G^T per channel pair,
//   M[xi] = sum over channels of U[xi] V[xi] for each of the 16 points xi,
//   Y = A^T M A.
// U is computed once, in double, and takes 16/9 the room of the weights.
// The products run 6 tiles by 16 outputs at a time in registers; each
// tile's outputs are finished (bias, activation, rounding) as the output
// transform writes them. Every output is computed the same way whichever
// thread runs its task, so results never depend on the team.
class ConvWinograd final : public Kernel {
 public:
  ConvWinograd(const ConvSpec& s, int threads) : s_(s) {
    blocks_ = s.o / kBlock;
    tilesW_ = (s.ow + 1) / 2;
    tilesH_ = (s.oh + 1) / 2;
    // U as [16][O/16][C][16], 64-byte aligned from start_.
    weight_.assign(static_cast<std::size_t>(16 * s.o * s.c + 16), 0.0f);
    start_ = alignedStart(weight_);
    static constexpr double g[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
    for (std::int64_t o = 0; o < s.o; ++o)
      for (std::int64_t c = 0; c < s.c; ++c) {
        const float* k = s.weight + (o * s.c + c) * 9;
        double gk[4][3];  // G k
        for (int i = 0; i < 4; ++i)
          for (int l = 0; l < 3; ++l) gk[i][l] = g[i][0] * k[l] + g[i][1] * k[3 + l] + g[i][2] * k[6 + l];
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j)
            weight_[static_cast<std::size_t>(start_ + (((i * 4 + j) * blocks_ + o / kBlock) * s.c + c) * kBlock +
                                             o % kBlock)] =
                static_cast<float>(gk[i][0] * g[j][0] + gk[i][1] * g[j][1] + gk[i][2] * g[j][2]);
      }
    bias_.assign(static_cast<std::size_t>(s.o), 0.0f);
    if (s.bias) std::copy(s.bias, s.bias + s.o, bias_.begin());
    // Wide images: a task owns a row of tiles and a group of blocks, and
    // transforms the row's input itself. Narrower ones run in three passes
    // over the whole image, through V and M in shared scratch: the input
    // transform, then the products one block and one point at a time (tasks
    // enough to keep every processor busy, each reading its part of U once),
    // then the output transform.
    shared_ = tilesW_ < kOwnRow;
    const std::int64_t tiles = tilesW_ * tilesH_;
    if (shared_) {
      tasks_ = 16 * blocks_;
      sharedFloats_ = 16 * tiles * (s.c + s.o);
    } else {
      // About two tasks per processor: split the blocks into groups where
      // the rows alone are too few.
      groups_ = std::clamp<std::int64_t>((2 * maxThreads() + tilesH_ - 1) / tilesH_, 1, blocks_);
      tasks_ = tilesH_ * groups_;
      // A slot: V of its row [16][C/8][tilesW][8], then M [16][tilesW][16].
      slotFloats_ = (16 * tilesW_ * (s.c + kBlock) + 15) / 16 * 16;
    }
    threads_ = std::clamp<std::int64_t>(threads, 1, tasks_);
  }

  // Stride 1, padding 1 on every side, float weights, one image of 7 x 7 or
  // more, blocks of 8 channels in and out with whole blocks of 16 outputs,
  // no residual. In ResNet-50's fp16 graph it took 0.65-0.75 of the time of
  // oneDNN's AVX2 kernel and its rounding pass on the 56 x 56 and 28 x 28
  // layers, about 0.7 on the 14 x 14 ones and 0.8 on the 7 x 7 ones.
  static bool fits(const ConvSpec& s) {
    return cpuFeatures().avx2 && !s.q8 && s.n == 1 && s.groups == 1 && s.kh == 3 && s.kw == 3 &&
           s.stride == std::array<std::int64_t, 2>{1, 1} && s.dilation == std::array<std::int64_t, 2>{1, 1} &&
           s.pad == std::array<std::int64_t, 4>{1, 1, 1, 1} && s.src == Layout::Blocked8 && s.c % 8 == 0 &&
           s.o % kBlock == 0 && !s.residual && s.oh == s.h && s.ow == s.w && s.oh >= 7 && s.ow >= 7;
  }

  std::size_t scratchBytes() const override {
    return static_cast<std::size_t>(threads_ * slotFloats_ + sharedFloats_) * sizeof(float);
  }

  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    const auto* x = static_cast<const float*>(in[0].data);
    auto* y = static_cast<float*>(out);
    auto* scratch = reinterpret_cast<float*>(ctx.scratch);
    const std::int64_t runs = s_.c / 8;
    if (shared_) {
      const std::int64_t tiles = tilesW_ * tilesH_;
      float* v = scratch + threads_ * slotFloats_;
      float* m = v + 16 * tiles * s_.c;  // [16][O/16][tiles][16]
      parallelTasks(tilesH_ * runs, threads_, [&](std::int64_t, std::int64_t task) {
        const std::int64_t ty = task / runs, r = task % runs;
        transformInput(x, ty * tilesW_, (ty + 1) * tilesW_, r, r + 1, v, tiles, 0);
      });
      parallelTasks(tasks_, threads_, [&](std::int64_t, std::int64_t task) {
        const auto xi = static_cast<int>(task % 16);
        const std::int64_t b = task / 16;
        products(m + (xi * blocks_ + b) * tiles * kBlock, v + xi * tiles * s_.c, tiles, tiles, xi, b);
      });
      parallelTasks(tilesH_ * blocks_, threads_, [&](std::int64_t, std::int64_t task) {
        const std::int64_t ty = task / blocks_, b = task % blocks_;
        transformOutput(m + (b * tiles + ty * tilesW_) * kBlock, blocks_ * tiles * kBlock, ty * tilesW_,
                        (ty + 1) * tilesW_, b, y);
      });
      return;
    }
    parallelTasks(tasks_, threads_, [&](std::int64_t slot, std::int64_t task) {
      const std::int64_t ty = task / groups_, group = task % groups_;
      float* v = scratch + slot * slotFloats_;
      float* m = v + 16 * tilesW_ * s_.c;
      transformInput(x, ty * tilesW_, (ty + 1) * tilesW_, 0, runs, v, tilesW_, ty * tilesW_);
      const std::int64_t b0 = blocks_ * group / groups_, b1 = blocks_ * (group + 1) / groups_;
      for (std::int64_t b = b0; b < b1; ++b) {
        for (int xi = 0; xi < 16; ++xi)
          products(m + xi * tilesW_ * kBlock, v + xi * tilesW_ * s_.c, tilesW_, tilesW_, xi, b);
        transformOutput(m, tilesW_ * kBlock, ty * tilesW_, (ty + 1) * tilesW_, b, y);
      }
    });
  }

 private:
  // Tiles across from which a task transforms its own row: on ResNet-50's
  // layers the three passes were faster at 14 x 14 and 7 x 7, the rows at
  // 28 x 28 (1.25 times faster) and 56 x 56 (1.9 times).
  static constexpr std::int64_t kOwnRow = 12;

  // M of point xi and block b, [count][16], for `count` tiles whose V lies
  // in v as [C/8][width][8].
  void products(float* m, const float* v, std::int64_t count, std::int64_t width, int xi, std::int64_t b) const {
    const float* u = weight_.data() + start_ + ((xi * blocks_ + b) * s_.c) * kBlock;
    const std::int64_t n = (count + kTile - 1) / kTile;
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t g0 = count * k / n, g1 = count * (k + 1) / n;
      kPoint[static_cast<std::size_t>(g1 - g0 - 1)](m + g0 * kBlock, v + 8 * g0, 8 * width, u, s_.c / 8);
    }
  }

  // V of tiles [t0, t1) (numbered row by row) for runs [r0, r1) of 8 input
  // channels, into v laid out [16][C/8][width][8] with tile t at t - first.
  __attribute__((target("avx2,fma"))) void transformInput(const float* x, std::int64_t t0, std::int64_t t1,
                                                          std::int64_t r0, std::int64_t r1, float* v,
                                                          std::int64_t width, std::int64_t first) const {
    const std::int64_t plane = s_.h * s_.w * 8, point = width * s_.c;
    const __m256 zero = _mm256_setzero_ps();
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* xc = x + r * plane;
      for (std::int64_t t = t0; t < t1; ++t) {
        const std::int64_t ty = t / tilesW_, tx = t % tilesW_;
        __m256 d[4][4];
        for (int i = 0; i < 4; ++i) {
          const std::int64_t iy = 2 * ty - 1 + i;
          for (int j = 0; j < 4; ++j) {
            const std::int64_t ix = 2 * tx - 1 + j;
            d[i][j] = iy >= 0 && iy < s_.h && ix >= 0 && ix < s_.w ? _mm256_loadu_ps(xc + (iy * s_.w + ix) * 8) : zero;
          }
        }
        __m256 e[4][4];  // B^T d
        for (int j = 0; j < 4; ++j) {
          e[0][j] = _mm256_sub_ps(d[0][j], d[2][j]);
          e[1][j] = _mm256_add_ps(d[1][j], d[2][j]);
          e[2][j] = _mm256_sub_ps(d[2][j], d[1][j]);
          e[3][j] = _mm256_sub_ps(d[1][j], d[3][j]);
        }
        float* o = v + (r * width + t - first) * 8;
        for (int i = 0; i < 4; ++i) {  // (B^T d) B
          _mm256_storeu_ps(o + (i * 4 + 0) * point, _mm256_sub_ps(e[i][0], e[i][2]));
          _mm256_storeu_ps(o + (i * 4 + 1) * point, _mm256_add_ps(e[i][1], e[i][2]));
          _mm256_storeu_ps(o + (i * 4 + 2) * point, _mm256_sub_ps(e[i][2], e[i][1]));
          _mm256_storeu_ps(o + (i * 4 + 3) * point, _mm256_sub_ps(e[i][1], e[i][3]));
        }
      }
    }
  }

  // Y = A^T M A of block b for tiles [t0, t1), tile t's M of point xi at
  // m + xi * point + (t - t0) * 16: plus bias, activation and rounding,
  // written into the result (blocks of 8 channels), tile by tile.
  __attribute__((target("avx2,fma"))) void transformOutput(const float* m, std::int64_t point, std::int64_t t0,
                                                           std::int64_t t1, std::int64_t b, float* y) const {
    for (int half = 0; half < 2; ++half) {
      const std::int64_t cb = b * 2 + half;
      const __m256 bias = _mm256_loadu_ps(bias_.data() + cb * 8);
      float* yc = y + cb * s_.oh * s_.ow * 8;
      for (std::int64_t t = t0; t < t1; ++t) {
        const std::int64_t ty = t / tilesW_, tx = t % tilesW_;
        const float* mt = m + (t - t0) * kBlock + half * 8;
        __m256 r[2][4];  // A^T M
        for (int j = 0; j < 4; ++j) {
          const __m256 m0 = _mm256_loadu_ps(mt + (0 * 4 + j) * point), m1 = _mm256_loadu_ps(mt + (1 * 4 + j) * point);
          const __m256 m2 = _mm256_loadu_ps(mt + (2 * 4 + j) * point), m3 = _mm256_loadu_ps(mt + (3 * 4 + j) * point);
          r[0][j] = _mm256_add_ps(_mm256_add_ps(m0, m1), m2);
          r[1][j] = _mm256_sub_ps(_mm256_sub_ps(m1, m2), m3);
        }
        alignas(32) float out[2][2][8];  // (A^T M) A
        for (int a = 0; a < 2; ++a) {
          _mm256_store_ps(out[a][0], _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(r[a][0], r[a][1]), r[a][2]), bias));
          _mm256_store_ps(out[a][1], _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(r[a][1], r[a][2]), r[a][3]), bias));
        }
        applyActRange(s_.act, out[0][0], 32);
        roundRange(s_.round, out[0][0], 32);
        const std::int64_t columns = std::min<std::int64_t>(2, s_.ow - 2 * tx);
        for (int a = 0; a < 2 && 2 * ty + a < s_.oh; ++a)
          std::memcpy(yc + ((2 * ty + a) * s_.ow + 2 * tx) * 8, out[a][0],
                      static_cast<std::size_t>(columns) * 8 * sizeof(float));
      }
    }
  }

  ConvSpec s_;
  std::int64_t blocks_ = 0, tilesW_ = 0, tilesH_ = 0, groups_ = 1, tasks_ = 1, threads_ = 1, slotFloats_ = 0,
               sharedFloats_ = 0;
  bool shared_ = false;
  std::vector<float> weight_, bias_;  // U from start_
  std::int64_t start_ = 0;
  static constexpr std::array<PointFn, kTile> kPoint = pointTable(std::make_integer_sequence<int, kTile>());
};

// Where a tile of 1x1 outputs goes and what finishes it: the block's 16
// biases, the residual and the result at the tile's first output of the
// block's first 8 channels (residual null without one), `half` floats from
// there to its second 8, and the tail.
struct PointTail {
  const float* bias;
  const float* residual;
  float* y;
  std::int64_t half;
  Act act, after;
  Activation round;
};

// Values 8 channels at a time through an activation in registers: ReLU
// directly, any other through applyActRange.
template <int M>
__attribute__((target("avx2,fma"), always_inline)) inline void activate(__m256 (&s)[M][2], Act a) {
  if (a == Act::None) return;
  if (a == Act::Relu) {
    const __m256 zero = _mm256_setzero_ps();
    for (int i = 0; i < M; ++i) s[i][0] = _mm256_max_ps(s[i][0], zero), s[i][1] = _mm256_max_ps(s[i][1], zero);
    return;
  }
  alignas(32) float v[M * kBlock];
  for (int i = 0; i < M; ++i) _mm256_store_ps(v + i * kBlock, s[i][0]), _mm256_store_ps(v + i * kBlock + 8, s[i][1]);
  applyActRange(a, v, M * kBlock);
  for (int i = 0; i < M; ++i) s[i][0] = _mm256_load_ps(v + i * kBlock), s[i][1] = _mm256_load_ps(v + i * kBlock + 8);
}

// M outputs one Pixel floats after the other in the input (a constant, so
// that every broadcast reads at a fixed offset), 16 output channels: their
// pointSums over `runs` runs of 8 input channels (`runStep` apart) by the
// weights u ([channels][16]), finished and written as t says.
template <int M, int Pixel>
__attribute__((target("avx2,fma,f16c"))) void pointTile(const float* x, std::int64_t runStep, const float* u,
                                                        std::int64_t runs, const PointTail& t) {
  __m256 s[M][2];
  pointSums<M, Pixel>(s, x, runStep, u, runs);
  const __m256 b0 = _mm256_loadu_ps(t.bias), b1 = _mm256_loadu_ps(t.bias + 8);
  for (int i = 0; i < M; ++i) s[i][0] = _mm256_add_ps(s[i][0], b0), s[i][1] = _mm256_add_ps(s[i][1], b1);
  activate<M>(s, t.act);
  if (t.residual) {
    for (int i = 0; i < M; ++i) {
      s[i][0] = _mm256_add_ps(s[i][0], _mm256_loadu_ps(t.residual + i * 8));
      s[i][1] = _mm256_add_ps(s[i][1], _mm256_loadu_ps(t.residual + t.half + i * 8));
    }
    activate<M>(s, t.after);
  }
  if (t.round == Activation::Float16) {
    for (int i = 0; i < M; ++i) s[i][0] = roundHalf8(s[i][0]), s[i][1] = roundHalf8(s[i][1]);
  } else if (t.round == Activation::BFloat16) {
    for (int i = 0; i < M; ++i) s[i][0] = roundBf16x8(s[i][0]), s[i][1] = roundBf16x8(s[i][1]);
  }
  for (int i = 0; i < M; ++i) {
    _mm256_storeu_ps(t.y + i * 8, s[i][0]);
    _mm256_storeu_ps(t.y + t.half + i * 8, s[i][1]);
  }
}

using PointTileFn = void (*)(const float*, std::int64_t, const float*, std::int64_t, const PointTail&);
template <int Pixel, int... M>
constexpr std::array<PointTileFn, kTile> pointTileTable(std::integer_sequence<int, M...>) {
  return {pointTile<M + 1, Pixel>...};
}

// 1x1 convolutions on blocks of 8 channels for AVX2 processors, of stride
// 1 or 2, with their whole tail inside: bias, activation, a residual and
// the activation after it, and the rounding to half or bfloat16, applied to
// each tile of outputs in registers. oneDNN's AVX2 kernel leaves the
// rounding to a separate pass over a result the whole team just wrote.
//
// The weights are laid out once as [O/16][C][16]. Outputs are cut into
// tiles of up to 6 positions (across lines at stride 1, inside a line
// otherwise), each computed 16 output channels at a time over every input
// channel in registers. A task owns a run of tiles and an equal group of
// blocks of 16 outputs, and runs its tiles one block at a time, so that the
// block's weights stay in the nearest cache and the run's inputs in the
// next. Every output is computed the same way whichever thread runs its
// task, so results never depend on the team.
class ConvPointwise final : public Kernel {
 public:
  ConvPointwise(const ConvSpec& s, int threads) : s_(s) {
    blocks_ = s.o / kBlock;
    weight_.assign(static_cast<std::size_t>(s.o * s.c + kBlock), 0.0f);
    start_ = alignedStart(weight_);
    for (std::int64_t o = 0; o < s.o; ++o)
      for (std::int64_t c = 0; c < s.c; ++c)
        weight_[static_cast<std::size_t>(start_ + (o / kBlock * s.c + c) * kBlock + o % kBlock)] =
            s.weight[o * s.c + c];
    bias_.assign(static_cast<std::size_t>(s.o), 0.0f);
    if (s.bias) std::copy(s.bias, s.bias + s.o, bias_.begin());

    // Tiles as even as the positions allow: 20 as 5 + 5 + 5 + 5.
    const auto cut = [&](std::int64_t first, std::int64_t count, std::int64_t iy, std::int64_t ix) {
      const std::int64_t n = (count + kTile - 1) / kTile;
      for (std::int64_t t = 0; t < n; ++t) {
        const std::int64_t a = count * t / n, b = count * (t + 1) / n;
        tiles_.push_back({first + a, (iy * s.w + ix + a * s.stride[1]) * 8, b - a});
      }
    };
    if (s.stride == std::array<std::int64_t, 2>{1, 1}) {
      cut(0, s.oh * s.ow, 0, 0);
    } else {
      for (std::int64_t oy = 0; oy < s.oh; ++oy) cut(oy * s.ow, s.ow, oy * s.stride[0], 0);
    }

    // About four tasks per processor, each worth handing out, in equal
    // groups of blocks, cut so that a task reads as little as it can per
    // product: a task of p positions and b blocks reads b * 16 weights and p
    // inputs per input channel for p * b * 16 products, so the cost per
    // product is 1 / p + 1 / (16 b), least where the task's positions are
    // about as many as its outputs.
    const auto tiles = static_cast<std::int64_t>(tiles_.size());
    const double flops = 2.0 * static_cast<double>(s.o * s.c * s.oh * s.ow);
    const auto wanted = std::clamp<std::int64_t>(static_cast<std::int64_t>(flops / kFlopsPerTask), 1, 4 * maxThreads());
    const double positions = static_cast<double>(s.oh * s.ow);
    double best = 0.0;
    for (std::int64_t g = 1; g <= blocks_; ++g) {
      if (blocks_ % g != 0) continue;
      const std::int64_t r = std::clamp<std::int64_t>((wanted + g - 1) / g, 1, tiles);
      const double cost =
          static_cast<double>(r) / positions + static_cast<double>(g) / (16.0 * static_cast<double>(blocks_));
      if (g == 1 || cost < best) best = cost, groups_ = g, runs_ = r;
    }
    threads_ = std::clamp<std::int64_t>(threads, 1, runs_ * groups_);
  }

  // Float weights, one image, no padding, a stride of 1 or 2 across, blocks
  // of 8 channels in and out with whole blocks of 16 outputs.
  static bool runs(const ConvSpec& s) {
    return cpuFeatures().avx2 && !s.q8 && s.n == 1 && s.groups == 1 && s.kh == 1 && s.kw == 1 &&
           (s.stride[1] == 1 || s.stride[1] == 2) && s.pad == std::array<std::int64_t, 4>{0, 0, 0, 0} &&
           s.src == Layout::Blocked8 && s.c % 8 == 0 && s.o % kBlock == 0 && s.oh == (s.h - 1) / s.stride[0] + 1 &&
           s.ow == (s.w - 1) / s.stride[1] + 1;
  }
  // Where it beats oneDNN's kernel (or its slices) and the rounding pass:
  // results of 196 positions or fewer, of stride 2 or of 65 and more with
  // at least as many inputs as outputs. On ResNet-50's fp16 graph those
  // layers (the 14 x 14 reductions and the two last downsamplings) took
  // 0.74 to 0.81 of the time; the other 1x1 layers took 0.9 to 1.2 of it,
  // larger images and expansions losing most.
  static bool fits(const ConvSpec& s) {
    const std::int64_t positions = s.oh * s.ow;
    return runs(s) && positions <= 196 && (s.stride[1] == 2 || (s.c >= s.o && positions > 64));
  }

  void run(const std::vector<Operand>& in, void* out, RunContext&) const override {
    const auto* x = static_cast<const float*>(in[0].data);
    const float* residual = s_.residual ? static_cast<const float*>(in.back().data) : nullptr;
    auto* y = static_cast<float*>(out);
    const auto tiles = static_cast<std::int64_t>(tiles_.size());
    const std::int64_t plane = s_.h * s_.w * 8, outPlane = s_.oh * s_.ow * 8;
    const auto& tileFns = s_.stride[1] == 1 ? kTiles : kStridedTiles;
    parallelTasks(runs_ * groups_, threads_, [&](std::int64_t, std::int64_t task) {
      const std::int64_t run = task / groups_, group = task % groups_;
      const std::int64_t b0 = blocks_ * group / groups_, b1 = blocks_ * (group + 1) / groups_;
      for (std::int64_t b = b0; b < b1; ++b) {
        for (std::int64_t i = tiles * run / runs_, end = tiles * (run + 1) / runs_; i < end; ++i) {
          const Tile& tile = tiles_[static_cast<std::size_t>(i)];
          const std::int64_t at = 2 * b * outPlane + tile.out * 8;
          const PointTail tail{bias_.data() + b * kBlock,
                               residual ? residual + at : nullptr,
                               y + at,
                               outPlane,
                               s_.act,
                               s_.after,
                               s_.round};
          tileFns[static_cast<std::size_t>(tile.count - 1)](
              x + tile.in, plane, weight_.data() + start_ + b * s_.c * kBlock, s_.c / 8, tail);
        }
      }
    });
  }

 private:
  // Outputs of a line (or of the image at stride 1) ahead of which a tile
  // starts, where its input starts (floats into a run's plane), how many.
  struct Tile {
    std::int64_t out, in, count;
  };

  ConvSpec s_;
  std::int64_t blocks_ = 0, groups_ = 1, runs_ = 1, threads_ = 1;
  std::vector<float> weight_, bias_;  // [O/16][C][16] from start_
  std::int64_t start_ = 0;
  std::vector<Tile> tiles_;
  // By tile width - 1, for a stride of 1 or 2 across.
  static constexpr std::array<PointTileFn, kTile> kTiles = pointTileTable<8>(std::make_integer_sequence<int, kTile>());
  static constexpr std::array<PointTileFn, kTile> kStridedTiles =
      pointTileTable<16>(std::make_integer_sequence<int, kTile>());
};

}  // namespace

std::unique_ptr<Kernel> makeConvTaps(const ConvSpec& params, int threads) {
  return std::make_unique<ConvTaps>(params, threads);
}

bool stridedTapsFit(const ConvSpec& s) {
  return cpuFeatures().avx2 && !s.q8 && !s.residual && s.n == 1 && s.groups == 1 && s.kh == 3 && s.kw == 3 &&
         s.stride == std::array<std::int64_t, 2>{2, 2} && s.dilation == std::array<std::int64_t, 2>{1, 1} &&
         s.src == Layout::Blocked8;
}

bool winogradFits(const ConvSpec& params) { return ConvWinograd::fits(params); }

bool pointwiseFits(const ConvSpec& params) { return ConvPointwise::fits(params); }

std::unique_ptr<Kernel> makeConvPointwise(const ConvSpec& params, int threads) {
  return std::make_unique<ConvPointwise>(params, threads);
}

std::unique_ptr<Kernel> makeConvWinograd(const ConvSpec& params, int threads) {
  return std::make_unique<ConvWinograd>(params, threads);
}

}  // namespace velkora::cpu_runtime::detail
