// Float convolution computed tap by tap straight from the input, for the
// convolutions oneDNN has only its reference kernel for: atrous kernels
// wider than their input, above all (DeepLabV3's pyramid), where that
// kernel is two orders of magnitude slower than the optimised ones.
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
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "kernels.hpp"

namespace velkora::cpu_runtime::detail {

namespace {

constexpr int kBlock = 16;                    // output channels of a task and of a tile's sums
constexpr int kTile = 6;                      // outputs of a line a tile computes at once
constexpr double kChunkBytes = 192.0 * 1024;  // weights of one chunk of input channels, all taps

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

template <int M, bool Unit>
__attribute__((target("avx2,fma"))) void tileAvx2(float* sums, bool first, const TapRead* taps, std::int64_t count,
                                                  std::int64_t pixel, ChannelWalk walk, std::int64_t channels) {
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

template <bool Unit, int... M>
std::array<TileFn, kTile> tileTable(std::integer_sequence<int, M...>) {
  if (cpuFeatures().avx2) return {tileAvx2<M + 1, Unit>...};
  return {tilePortable<M + 1, Unit>...};
}

class ConvTaps final : public Kernel {
 public:
  ConvTaps(const ConvSpec& s, int threads) : s_(s) {
    blocks_ = (s.o + kBlock - 1) / kBlock;
    const std::int64_t taps = s.kh * s.kw;
    weight_.assign(static_cast<std::size_t>(blocks_ * taps * s.c * kBlock + kBlock), 0.0f);
    // 64-byte aligned, so no load of 8 weights splits a cache line.
    const auto misalign = reinterpret_cast<std::uintptr_t>(weight_.data()) % 64 / sizeof(float);
    start_ = misalign ? 16 - static_cast<std::int64_t>(misalign) : 0;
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
    tileFns_ = s.src == Layout::Plain ? tileTable<false>(std::make_integer_sequence<int, kTile>())
                                     : tileTable<true>(std::make_integer_sequence<int, kTile>());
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

}  // namespace

std::unique_ptr<Kernel> makeConvTaps(const ConvSpec& params, int threads) {
  return std::make_unique<ConvTaps>(params, threads);
}

}  // namespace velkora::cpu_runtime::detail
