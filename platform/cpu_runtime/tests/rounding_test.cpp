// The bfloat16 packing of float32 inputs gives exactly the scalar
// conversion's values, whichever path the processor takes (this program also
// runs capped at AVX2). The in-place roundings are held to the same by
// CpuRuntimePrecision.VectorRoundingMatchesScalarConversions.
#include <gtest/gtest.h>

#include <bit>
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
