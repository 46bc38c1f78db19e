// The half and bfloat16 round trips of 8 float32 values in an AVX2 register,
// for kernels that round their results before storing them. Both round to
// nearest even exactly as the scalar conversions do (NaNs kept, bfloat16's
// quietened), so results do not depend on the path taken.
#pragma once

#include <immintrin.h>

namespace velkora::cpu_runtime::detail {

__attribute__((target("avx2,f16c"), always_inline)) inline __m256 roundHalf8(__m256 v) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

__attribute__((target("avx2"), always_inline)) inline __m256 roundBf16x8(__m256 v) {
  const __m256i x = _mm256_castps_si256(v);
  const __m256i keep = _mm256_set1_epi32(static_cast<int>(0xffff0000u));
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_and_si256(_mm256_add_epi32(x, _mm256_add_epi32(_mm256_set1_epi32(0x7fff), lsb)), keep);
  const __m256i isNan =
      _mm256_cmpgt_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x7f800000));
  const __m256i nan = _mm256_and_si256(_mm256_or_si256(x, _mm256_set1_epi32(0x00400000)), keep);
  return _mm256_castsi256_ps(_mm256_blendv_epi8(rounded, nan, isNan));
}

}  // namespace velkora::cpu_runtime::detail
