// The bfloat16 packing of float32 inputs gives exactly the scalar
// conversion's values, and the a8w8 input codes exactly the scalar rule's,
// whichever path the processor takes (this program also runs capped at
// AVX2). The in-place roundings are held to the same by
// CpuRuntimePrecision.VectorRoundingMatchesScalarConversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels.hpp"
#include "velkora/cpu_runtime/tensor.hpp"

namespace cr = velkora::cpu_runtime;
namespace detail = velkora::cpu_runtime::detail;

namespace {

// Bit patterns where a rounding goes wrong first: zeros, subnormals, ties to
// even both ways, the largest values that round up to infinity, infinities
// and NaNs whose payload lies only in the bits a rounding drops.
const std::uint32_t kEdges[] = {
    0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x00800000u, 0x3f800000u, 0x3f808000u,
    0x3f818000u, 0x3f807fffu, 0x3f808001u, 0xbf808000u, 0x477fe000u, 0x477ff000u, 0x477fefffu,
    0x38800000u, 0x387fc000u, 0x33000000u, 0x33000001u, 0x7f7fffffu, 0xff7f8000u, 0x7f800000u,
    0xff800000u, 0x7f800001u, 0x7fc00000u, 0xffffffffu, 0x7fbfffffu, 0x7f80ffffu, 0x40490fdbu,
};

// The edges, then pseudo-random bit patterns (every exponent, NaNs among
// them): n values in all, enough for several chunks on every thread.
std::vector<float> patterns(std::size_t n) {
  std::vector<float> v;
  for (std::uint32_t b : kEdges) v.push_back(std::bit_cast<float>(b));
  std::uint64_t s = 0x9e3779b97f4a7c15u;
  while (v.size() < n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(s >> 16)));
  }
  return v;
}

// The code of x: x / step rounded half to even, plus the zero code, clamped
// to [0, top]; NaN gives the zero code.
std::uint8_t codeOf(float x, float step, const detail::ActCodes& c) {
  const float v = std::nearbyint(x / step) + static_cast<float>(c.zero);
  if (std::isnan(v)) return static_cast<std::uint8_t>(c.zero);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, static_cast<float>(c.top)));
}

}  // namespace

// Lengths that end off a vector's width and starts off its alignment.
TEST(CpuRuntimeRounding, PackedBfloat16MatchesTheScalarConversion) {
  const std::vector<float> x = patterns(15 * 3 * 4096 + 37);
  for (std::size_t start : {std::size_t{0}, std::size_t{3}}) {
    for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{17}, x.size() - start}) {
      std::vector<std::uint16_t> h(n, 0xdead);
      detail::packBf16(x.data() + start, h.data(), static_cast<std::int64_t>(n));
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(h[i], cr::floatToBFloat16(x[start + i])) << "start " << start << " n " << n << " input bits 0x"
                                                           << std::hex << std::bit_cast<std::uint32_t>(x[start + i]);
    }
  }
}

// Every code and every tie between two codes (the step is a power of two, so
// the ties are exact), values past both ends, and the edge bit patterns;
// starts off the vectors' alignment and lengths off their width.
TEST(CpuRuntimeRounding, QuantisedCodesMatchTheScalarRule) {
  struct Case {
    int top, zero;
    float step;
  };
  for (const Case& k :
       {Case{255, 128, 0.25f}, Case{127, 64, 0.25f}, Case{255, 0, 0.125f}, Case{255, 255, 1.0f}, Case{127, 0, 3.0f}}) {
    detail::ActCodes c;
    c.top = k.top;
    c.zero = k.zero;
    c.step = k.step;
    std::vector<float> x;
    for (int j = -300; j <= 300; ++j) {
      x.push_back(static_cast<float>(j) * k.step);
      x.push_back((static_cast<float>(j) + 0.5f) * k.step);
      x.push_back(std::nextafter((static_cast<float>(j) + 0.5f) * k.step, 0.0f));
    }
    const std::vector<float> edges = patterns(4096);
    x.insert(x.end(), edges.begin(), edges.end());
    for (std::size_t start : {std::size_t{0}, std::size_t{3}}) {
      for (std::size_t n : {std::size_t{1}, std::size_t{31}, std::size_t{33}, x.size() - start}) {
        std::vector<std::uint8_t> u(n, 0xa5);
        detail::quantiseRun(x.data() + start, u.data(), static_cast<std::int64_t>(n), c.step, c);
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(u[i], codeOf(x[start + i], c.step, c))
              << "top " << c.top << " zero " << c.zero << " step " << c.step << " start " << start << " n " << n
              << " input " << x[start + i] << " (bits 0x" << std::hex << std::bit_cast<std::uint32_t>(x[start + i])
              << ")";
      }
    }
  }
}
