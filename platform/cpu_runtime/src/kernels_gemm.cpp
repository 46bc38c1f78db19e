// Matmul, linear, convolution and pooling. Layers with constant weights
// (linear, matmul by a weight, convolution) and pooling run on oneDNN, in
// float32 or int8; products of two run-time operands use OpenBLAS sgemm.
// oneDNN primitives run with user-provided scratchpads from the prediction's
// own scratch, so one primitive may execute in several predictions at once.
//
// Threads: a kernel whose work is worth more than one thread runs on the
// prediction's team (teamFor(threadBudget())), the same size for every kernel
// of the prediction so that libgomp keeps its threads; others run on the
// calling thread. oneDNN fixes a primitive's thread count when it is built,
// so kernels build one primitive per team size a prediction may form
// (teamSizes()). Linear layers and products of two run-time operands are
// instead cut into a fixed set of blocks at compilation, each run by a
// one-thread kernel and handed out to the team one at a time, so a result
// never depends on how many threads ran and a preempted thread delays only
// its own block.
// OpenBLAS is only ever called single-threaded: its threaded path takes a
// process-wide lock, which serialised concurrent predictions.
#include <cblas.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "kernels.hpp"

namespace velkora::cpu_runtime::detail {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

dnnl::stream& threadStream() {
  thread_local dnnl::stream stream(cpuEngine());
  return stream;
}

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = [] {
    // The effective ISA is a bit set: each level adds its bits to those of
    // the levels below it (dnnl_cpu_isa_t).
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto has = [isa](dnnl::cpu_isa level) {
      const auto bits = static_cast<unsigned>(level);
      return (isa & bits) == bits;
    };
    CpuFeatures f;
    f.avx512 = has(dnnl::cpu_isa::avx512_core);
    f.avx2 = has(dnnl::cpu_isa::avx2);
    f.avx512Vnni = has(dnnl::cpu_isa::avx512_core_vnni);
    f.avxVnni = has(dnnl::cpu_isa::avx2_vnni);
    f.int8Dot = f.avx512Vnni || f.avxVnni;
    f.bf16 = has(dnnl::cpu_isa::avx512_core_bf16);
    return f;
  }();
  return features;
}

ActCodes actCodes(const std::int8_t* q, std::int64_t n, float lo, float hi) {
  bool small = true;
  for (std::int64_t i = 0; i < n && small; ++i) small = q[i] >= -64 && q[i] <= 64;
  ActCodes c;
  c.top = cpuFeatures().int8Dot || small ? 255 : 127;
  c.zero = (c.top + 1) / 2;
  if (hi > lo) {
    c.step = (hi - lo) / static_cast<float>(c.top);
    c.zero = static_cast<int>(std::clamp(std::nearbyint(-lo / c.step), 0.0f, static_cast<float>(c.top)));
  }
  return c;
}

tag layoutTag(Layout l) { return l == Layout::Plain ? tag::nchw : l == Layout::Nhwc ? tag::nhwc : tag::nChw8c; }

namespace {

constexpr std::size_t kAlign = 64;

// An a8w8 activation code (ActCodes): x / step rounded half to even, plus
// the zero code, clamped to [0, top]; NaN gives the zero code.
inline std::uint8_t quantiseOne(float x, float step, const ActCodes& c) {
  const float v = std::nearbyint(x / step) + static_cast<float>(c.zero);
  return static_cast<std::uint8_t>(v == v ? std::clamp(v, 0.0f, static_cast<float>(c.top))
                                          : static_cast<float>(c.zero));
}

// quantiseOne over n values, 16 at a time with AVX-512: the same division,
// rounding (half to even), clamping and NaN rule, so the same codes.
__attribute__((target("avx512f,avx512bw"))) void quantiseAvx512(const float* x, std::uint8_t* u, std::int64_t n,
                                                                float step, const ActCodes& c) {
  const __m512 vs = _mm512_set1_ps(step), vz = _mm512_set1_ps(static_cast<float>(c.zero));
  const __m512 top = _mm512_set1_ps(static_cast<float>(c.top)), low = _mm512_setzero_ps();
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 v =
        _mm512_add_ps(_mm512_roundscale_ps(_mm512_div_ps(_mm512_loadu_ps(x + i), vs), _MM_FROUND_TO_NEAREST_INT), vz);
    const __mmask16 ordered = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
    v = _mm512_mask_blend_ps(ordered, vz, _mm512_min_ps(_mm512_max_ps(v, low), top));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(v)));
  }
  for (; i < n; ++i) u[i] = quantiseOne(x[i], step, c);
}

// Eight codes of quantiseOne with AVX2, as int32.
__attribute__((target("avx2"))) inline __m256i codesAvx2(const float* x, __m256 step, __m256 zero, __m256 top) {
  __m256 v = _mm256_add_ps(
      _mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(x), step), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), zero);
  const __m256 ordered = _mm256_cmp_ps(v, v, _CMP_ORD_Q);
  v = _mm256_blendv_ps(zero, _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), top), ordered);
  return _mm256_cvtps_epi32(v);
}

// quantiseOne over n values with AVX2, 32 a step packed to bytes. The codes
// are clamped to [0, 255] before packing, so the packs' saturation never
// acts.
__attribute__((target("avx2"))) void quantiseAvx2(const float* x, std::uint8_t* u, std::int64_t n, float step,
                                                  const ActCodes& c) {
  const __m256 vs = _mm256_set1_ps(step), vz = _mm256_set1_ps(static_cast<float>(c.zero));
  const __m256 top = _mm256_set1_ps(static_cast<float>(c.top));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Per 128-bit lane the packs give 4 codes of each vector in turn.
    const __m256i lo = _mm256_packus_epi32(codesAvx2(x + i, vs, vz, top), codesAvx2(x + i + 8, vs, vz, top));
    const __m256i hi = _mm256_packus_epi32(codesAvx2(x + i + 16, vs, vz, top), codesAvx2(x + i + 24, vs, vz, top));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + i), bytes);
  }
  for (; i < n; ++i) u[i] = quantiseOne(x[i], step, c);
}

}  // namespace

void quantiseRun(const float* x, std::uint8_t* u, std::int64_t n, float step, const ActCodes& c) {
  if (cpuFeatures().avx512) return quantiseAvx512(x, u, n, step, c);
  if (cpuFeatures().avx2) return quantiseAvx2(x, u, n, step, c);
  for (std::int64_t i = 0; i < n; ++i) u[i] = quantiseOne(x[i], step, c);
}

namespace {

// acc[r] = u · w[r] for R rows of k int8 weight codes (row-major, k apart)
// against one row of activation codes u: u8 x s8 products summed in int32
// on AVX-512 VNNI, 64 columns a step, the last step masked. Integer sums are
// exact (k * 255 * 128 stays below 2^31 for k up to 65 000), so the result
// does not depend on their order.
template <int R>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void dotCodesVnni(const std::uint8_t* u,
                                                                                const std::int8_t* w, std::int64_t k,
                                                                                std::int32_t* acc) {
  __m512i a[R];
  for (int r = 0; r < R; ++r) a[r] = _mm512_setzero_si512();
  std::int64_t i = 0;
  for (; i + 64 <= k; i += 64) {
    const __m512i x = _mm512_loadu_si512(u + i);
    for (int r = 0; r < R; ++r) a[r] = _mm512_dpbusd_epi32(a[r], x, _mm512_loadu_si512(w + r * k + i));
  }
  if (i < k) {
    const __mmask64 m = (std::uint64_t{1} << (k - i)) - 1;
    const __m512i x = _mm512_maskz_loadu_epi8(m, u + i);
    for (int r = 0; r < R; ++r) a[r] = _mm512_dpbusd_epi32(a[r], x, _mm512_maskz_loadu_epi8(m, w + r * k + i));
  }
  for (int r = 0; r < R; ++r) acc[r] = _mm512_reduce_add_epi32(a[r]);
}

// The 256-bit accumulators' sums, and the last columns one by one.
template <int R>
__attribute__((target("avx2"))) inline void finishCodes256(const __m256i* a, const std::uint8_t* u,
                                                           const std::int8_t* w, std::int64_t k, std::int64_t i,
                                                           std::int32_t* acc) {
  for (int r = 0; r < R; ++r) {
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(a[r]), _mm256_extracti128_si256(a[r], 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
    std::int32_t sum = _mm_cvtsi128_si32(h);
    for (std::int64_t j = i; j < k; ++j) sum += static_cast<std::int32_t>(u[j]) * w[r * k + j];
    acc[r] = sum;
  }
}

// The same sums on AVX2 without 8-bit dot products, 32 columns a step:
// pairs of products added in 16 bits, which saturates, but never for the
// codes such a processor gives its inputs (ActCodes), then in 32 bits.
template <int R>
__attribute__((target("avx2"))) inline void dotCodesAvx2(const std::uint8_t* u, const std::int8_t* w, std::int64_t k,
                                                         std::int32_t* acc) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i a[R];
  for (int r = 0; r < R; ++r) a[r] = _mm256_setzero_si256();
  std::int64_t i = 0;
  for (; i + 32 <= k; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i));
    for (int r = 0; r < R; ++r) {
      const __m256i wr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + r * k + i));
      a[r] = _mm256_add_epi32(a[r], _mm256_madd_epi16(_mm256_maddubs_epi16(x, wr), ones));
    }
  }
  finishCodes256<R>(a, u, w, k, i, acc);
}

// And with AVX-VNNI's 256-bit dot products, which add four products in 32
// bits and so take codes up to 255 with any weight.
template <int R>
__attribute__((target("avx2,avxvnni"))) inline void dotCodesAvxVnni(const std::uint8_t* u, const std::int8_t* w,
                                                                    std::int64_t k, std::int32_t* acc) {
  __m256i a[R];
  for (int r = 0; r < R; ++r) a[r] = _mm256_setzero_si256();
  std::int64_t i = 0;
  for (; i + 32 <= k; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i));
    for (int r = 0; r < R; ++r)
      a[r] = _mm256_dpbusd_avx_epi32(a[r], x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + r * k + i)));
  }
  finishCodes256<R>(a, u, w, k, i, acc);
}

// u · w over `rows` rows, four at a time, on the processor's kernel.
void dotCodesRows(const std::uint8_t* u, const std::int8_t* w, std::int64_t k, std::int64_t rows, std::int32_t* acc) {
  using Dot = void (*)(const std::uint8_t*, const std::int8_t*, std::int64_t, std::int32_t*);
  const CpuFeatures& f = cpuFeatures();
  const Dot four = f.avx512Vnni ? dotCodesVnni<4> : f.avxVnni ? dotCodesAvxVnni<4> : dotCodesAvx2<4>;
  const Dot one = f.avx512Vnni ? dotCodesVnni<1> : f.avxVnni ? dotCodesAvxVnni<1> : dotCodesAvx2<1>;
  std::int64_t r = 0;
  for (; r + 4 <= rows; r += 4) four(u, w + r * k, k, acc + r);
  for (; r < rows; ++r) one(u, w + r * k, k, acc + r);
}

std::size_t alignUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Values a memory-bound kernel (pooling, re-layout) should give each thread.
constexpr double kValuesPerThread = 65536.0;

// Team sizes to build a primitive for, for an operation of `work` units of
// which each thread should get at least perThread: 1 alone when the work is
// not worth two threads, else every size teamFor() can answer, so the
// operation runs with exactly the prediction's team. Ascending.
std::vector<int> teamSizes(double work, double perThread) {
  if (work / perThread < 2.0) return {1};
  return teamSizeSet();
}

// The share of a thread's work (threadsWorth()) from which each member of a
// convolution's team should get: from half a thread's worth on, a
// convolution runs on the team. Forming one costs a few microseconds, a small
// convolution on one thread tens of them: MobileNetV3's 28 x 28 and 14 x 14
// layers, worth 1 to 2 threads, took 50-120 us each on one thread and about
// 20 us on 15.
constexpr double kConvShare = 0.25;

// One oneDNN primitive built for a team size, with the weights in the layout
// it asked for (shared between teams that asked for the same one).
struct Team {
  int threads = 1;
  dnnl::primitive prim;
  dnnl::memory::desc scratch;
  dnnl::memory weights;
};

// Builds a primitive per team size; make() returns a primitive descriptor and
// runs with the OpenMP team size set to the size being built.
template <typename Pd, typename Prim, typename Make>
std::vector<Team> buildTeams(const std::vector<int>& sizes, Make&& make, std::vector<Pd>* pds = nullptr) {
  std::vector<Team> teams;
  for (int t : sizes) {
    OmpThreads scope(t);
    Pd pd = make();
    teams.push_back({t, Prim(pd), pd.scratchpad_desc(), {}});
    if (pds) pds->push_back(pd);
  }
  return teams;
}

// Plain weights laid out as a primitive asked for them.
dnnl::memory laidOut(const dnnl::memory& plain, const dnnl::memory::desc& want) {
  dnnl::memory laid(want, cpuEngine());
  dnnl::stream st(cpuEngine());
  dnnl::reorder(plain, laid).execute(st, const_cast<dnnl::memory&>(plain), laid);
  st.wait();
  return laid;
}

// Lays plain weights out once per distinct layout the teams asked for, with
// no more threads than the operation itself may use.
template <typename Pd>
void layWeights(std::vector<Team>& teams, const std::vector<Pd>& pds, const dnnl::memory& plain) {
  OmpThreads scope(teams.back().threads);
  for (std::size_t i = 0; i < teams.size(); ++i) {
    const dnnl::memory::desc want = pds[i].weights_desc();
    for (std::size_t j = 0; j < i && !teams[i].weights; ++j)
      if (pds[j].weights_desc() == want) teams[i].weights = teams[j].weights;
    if (!teams[i].weights) teams[i].weights = laidOut(plain, want);
  }
}

// Column blocks [n0, n1) of an [M, K] x [K, N] product: at least
// kFlopsPerTask and 64 columns each (128 for an int8 product of 256 rows or
// more: the int8 kernels run a fifth faster on blocks that wide, 2.7 against
// 3.3 ms for 2048 x 2048 x 2048 on 15 threads), up to four per processor,
// edges on multiples of 16 columns (the kernels' vector width). The rows may be cut
// too, into `rows` equal parts run by the same primitive, so that a full team
// ends together: column blocks alone can leave most of it idle in the last
// round (32 blocks on 15 threads run as 15, 15 and 2). Fixed at compilation.
struct ColumnBlocks {
  std::vector<std::pair<std::int64_t, std::int64_t>> edges;
  std::int64_t threads = 1;  // most threads worth giving the product
  std::int64_t rows = 1;     // equal row parts of every column block
};
// A product of few rows is bound by reading its [K, N] operand of
// weightBytes per element rather than by its operations, so that counts too.
ColumnBlocks columnBlocks(std::int64_t m, std::int64_t k, std::int64_t n, double weightBytes) {
  const double work = 2.0 * static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n);
  const double bytes = static_cast<double>(k) * static_cast<double>(n) * weightBytes;
  const std::int64_t narrowest = weightBytes == 1.0 && m >= 256 ? 128 : 64;
  const std::int64_t most = std::min<std::int64_t>(4 * maxThreads(), std::max<std::int64_t>(1, n / narrowest));
  const auto blocks = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::max(work / kFlopsPerTask, bytes / kBytesPerTask)), 1, most);
  ColumnBlocks out;
  out.threads = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::max(work / kFlopsPerThread, bytes / kBytesPerThread)), 1, blocks);
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::int64_t n0 = b == 0 ? 0 : (n * b / blocks + 15) / 16 * 16;
    const std::int64_t n1 = b + 1 == blocks ? n : (n * (b + 1) / blocks + 15) / 16 * 16;
    if (n1 > n0) out.edges.emplace_back(n0, n1);
  }
  // The share of a full team's rounds that tasks fill, for row parts of at
  // least 16 rows and kFlopsPerTask each (ties: fewer parts).
  const auto team = static_cast<double>(std::min<std::int64_t>(maxThreads(), out.threads));
  const auto fill = [&](std::int64_t tasks) { return static_cast<double>(tasks) / (std::ceil(tasks / team) * team); };
  const auto cols = static_cast<std::int64_t>(out.edges.size());
  for (std::int64_t r = 2; r <= 8 && m / r >= 16 && work / static_cast<double>(cols * r) >= kFlopsPerTask; ++r)
    if (m % r == 0 && fill(cols * r) > fill(cols * out.rows) + 1e-9) out.rows = r;
  return out;
}

std::size_t teamScratch(const std::vector<Team>& teams) {
  std::size_t most = 0;
  for (const auto& t : teams) most = std::max(most, t.scratch.get_size());
  return most;
}

// A large bfloat16 product of many rows runs as one oneDNN matmul per team
// size, on the prediction's team: column blocks of one-thread kernels
// re-read the input once per block, which on the processor's bfloat16 units
// cost a large product a sixth of its time (on float32 and int8 the blocks
// are as fast as the library's own partition, or faster). Only where every
// team's result on a probe input is the one-thread team's, byte for byte
// (run(team) returns a team's result), so results still never depend on the
// team; else no teams, and the product keeps its column blocks.
constexpr double kWholeProductFlops = 1.0e9;
bool wholeProduct(std::int64_t m, std::int64_t k, std::int64_t n) {
  return m >= 256 &&
         2.0 * static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n) >= kWholeProductFlops;
}
template <typename Run>
bool sameOnEveryTeam(const std::vector<Team>& teams, Run&& run) {
  const std::vector<float> one = run(teams.front());
  for (std::size_t t = 1; t < teams.size(); ++t)
    if (run(teams[t]) != one) return false;
  return true;
}
// Fills v with probe values in [-1, 1) from a small generator whose state
// carries on from one call to the next.
void fillProbe(std::vector<float>& v, std::uint32_t& state) {
  for (float& x : v) x = static_cast<float>((state = state * 1664525u + 1013904223u) >> 8) * 0x1p-23f - 1.0f;
}

// The largest team the prediction's budget allows.
const Team& pickTeam(const std::vector<Team>& teams) {
  const int budget = threadBudget();
  const Team* best = &teams.front();
  for (const auto& t : teams)
    if (t.threads <= budget) best = &t;
  return *best;
}

// Runs a primitive on the calling thread's stream with its team size.
void runTeam(const Team& team, std::unordered_map<int, dnnl::memory> args, std::byte* scratch) {
  OmpThreads scope(team.threads);
  args[DNNL_ARG_SCRATCHPAD] = dnnl::memory(team.scratch, cpuEngine(), scratch);
  if (team.weights) args[DNNL_ARG_WEIGHTS] = team.weights;
  auto& stream = threadStream();
  team.prim.execute(stream, args);
  stream.wait();
}

// y = act(y + bias) over rows of n.
void biasAct(float* y, std::int64_t rows, std::int64_t n, const float* bias, Act act) {
  if (!bias && act == Act::None) return;
  parallelRange(rows, std::max<std::int64_t>(1, kValuesPerChunk / std::max<std::int64_t>(1, n)),
                [&](std::int64_t b, std::int64_t e) {
                  for (std::int64_t r = b; r < e; ++r) {
                    float* row = y + r * n;
                    if (bias)
                      for (std::int64_t j = 0; j < n; ++j) row[j] += bias[j];
                    applyActRange(act, row, n);
                  }
                });
}

// The step of an uncalibrated input: its largest magnitude over the codes
// above zero (1 when the input is all zero or not finite), so the codes are
// symmetric around the zero code.
float dynamicStep(float maxAbs, const ActCodes& c) {
  const auto levels = static_cast<float>(c.top - c.zero);
  if (!(maxAbs > 0.0f) || !std::isfinite(maxAbs)) maxAbs = levels;
  return maxAbs / levels;
}

// The step of an input over n values: the calibrated one, or its own.
float quantStep(const float* x, std::int64_t n, const ActCodes& codes) {
  if (codes.step > 0.0f) return codes.step;
  const std::int64_t chunks = std::max<std::int64_t>(1, std::min<std::int64_t>(threadBudget(), n / kValuesPerChunk));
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
  return dynamicStep(maxAbs, codes);
}

// Quantises n values into u; returns the step. A calibrated input is rounded
// with its fixed step; an uncalibrated one takes the maximum and the
// rounding in one parallel region: each thread finds the maximum of its
// range, all meet once, and each rounds its own range with the common step.
// The maximum does not depend on how the range was split.
float quantise(const float* x, std::int64_t n, std::uint8_t* u, const ActCodes& codes) {
  if (codes.step > 0.0f) {
    parallelRange(n, kValuesPerChunk,
                  [&](std::int64_t b, std::int64_t e) { quantiseRun(x + b, u + b, e - b, codes.step, codes); });
    return codes.step;
  }
  const int team = teamFor(threadBudget());
  const int want = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(team, n / kValuesPerChunk)));
  if (want == 1) {
    // No team at all: a one-thread region would put the team's pool threads to sleep.
    float m = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
    const float sc = dynamicStep(m, codes);
    quantiseRun(x, u, n, sc, codes);
    return sc;
  }
  std::vector<float> partial(static_cast<std::size_t>(want), 0.0f);
  float scale = 1.0f;
#pragma omp parallel num_threads(team)
  {
    // Threads of the team beyond `want` take empty ranges.
    const std::int64_t id = omp_get_thread_num();
    const std::int64_t nt = std::min<std::int64_t>(omp_get_num_threads(), want);
    const bool works = id < nt;
    const std::int64_t b = works ? n * id / nt : 0, e = works ? n * (id + 1) / nt : 0;
    float m = 0.0f;
    for (std::int64_t i = b; i < e; ++i) m = std::max(m, std::fabs(x[i]));
    if (works) partial[static_cast<std::size_t>(id)] = m;
#pragma omp barrier
    float maxAbs = 0.0f;
    for (std::int64_t i = 0; i < nt; ++i) maxAbs = std::max(maxAbs, partial[static_cast<std::size_t>(i)]);
    const float sc = dynamicStep(maxAbs, codes);
    quantiseRun(x + b, u + b, e - b, sc, codes);
    if (id == 0) scale = sc;
  }
  return scale;
}

// The fused activation as oneDNN post-ops, applied to the float result
// inside the kernel; fused is false (and nothing appended) for none.
dnnl::post_ops actPostOps(Act act, bool& fused) {
  using alg = dnnl::algorithm;
  dnnl::post_ops ops;
  fused = true;
  switch (act) {
    case Act::None: fused = false; break;
    case Act::Relu: ops.append_eltwise(1.0f, alg::eltwise_relu, 0.0f, 0.0f); break;
    case Act::Relu6: ops.append_eltwise(1.0f, alg::eltwise_clip, 0.0f, 6.0f); break;
    case Act::HardSwish: ops.append_eltwise(1.0f, alg::eltwise_hardswish, 0.0f, 0.0f); break;
    case Act::HardSigmoid:
      ops.append_eltwise(1.0f, alg::eltwise_linear, 1.0f / 6.0f, 0.5f);
      ops.append_eltwise(1.0f, alg::eltwise_clip, 0.0f, 1.0f);
      break;
    case Act::Sigmoid: ops.append_eltwise(1.0f, alg::eltwise_logistic, 0.0f, 0.0f); break;
    case Act::Silu: ops.append_eltwise(1.0f, alg::eltwise_swish, 1.0f, 0.0f); break;
    case Act::Gelu: ops.append_eltwise(1.0f, alg::eltwise_gelu_erf, 0.0f, 0.0f); break;
    case Act::GeluTanh: ops.append_eltwise(1.0f, alg::eltwise_gelu_tanh, 0.0f, 0.0f); break;
    case Act::Tanh: ops.append_eltwise(1.0f, alg::eltwise_tanh, 0.0f, 0.0f); break;
  }
  return ops;
}

// Float32 linear layer on oneDNN's matmul with bias and relu fused. The
// output columns are cut into columnBlocks(), each block a one-thread
// primitive with its own slice of the weights; a prediction hands the blocks
// out to as many threads as its budget and the work allow. Every output
// element is always computed by the same block kernel, so results do not
// depend on the team.
class LinearF32 final : public Kernel {
 public:
  explicit LinearF32(const LinearSpec& s)
      : m_(s.m), k_(s.k), n_(s.n), act_(s.act), round_(s.round), bf16_(s.bf16), packed_(s.bf16 && s.packedOut) {
    auto& eng = cpuEngine();
    bias_.assign(static_cast<std::size_t>(n_), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + n_);
    const dt in = bf16_ ? dt::bf16 : dt::f32;
    const ColumnBlocks cut = columnBlocks(m_, k_, n_, bf16_ ? 2.0 : 4.0);
    threads_ = cut.threads;
    parts_ = cut.rows;
    rows_ = m_ / parts_;
    OmpThreads one(1);
    for (const auto& [n0, n1] : cut.edges) {
      Block blk;
      blk.n0 = n0;
      const std::int64_t w = n1 - n0;
      dnnl::memory::desc src({rows_, k_}, in, tag::ab);
      dnnl::memory::desc dst({rows_, w}, packed_ ? dt::bf16 : dt::f32, dnnl::memory::dims{n_, 1});
      dnnl::memory::desc bias({1, w}, dt::f32, tag::ab);
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      attr.set_post_ops(actPostOps(act_, fusedAct_));
      blk.pd = dnnl::matmul::primitive_desc(
          dnnl::matmul::desc(src, dnnl::memory::desc({k_, w}, in, tag::any), bias, dst), attr, eng);
      blk.prim = dnnl::matmul(blk.pd);
      // The block's slice of W, seen as [K, w].
      const dnnl::memory::dims strides = s.weightKN ? dnnl::memory::dims{n_, 1} : dnnl::memory::dims{1, k_};
      const float* at = s.weightKN ? s.weight + n0 : s.weight + n0 * k_;
      blk.weights = laidOut(dnnl::memory(dnnl::memory::desc({k_, w}, dt::f32, strides), eng, const_cast<float*>(at)),
                            blk.pd.weights_desc());
      scratchpad_ = std::max(scratchpad_, alignUp(blk.pd.scratchpad_desc().get_size()));
      blocks_.push_back(std::move(blk));
    }
    if (bf16_ && wholeProduct(m_, k_, n_)) buildWhole(s);
  }
  std::size_t scratchBytes() const override {
    return inputBytes() + std::max(teamScratch(whole_), scratchpad_ * static_cast<std::size_t>(std::min<std::int64_t>(
                                                                          maxThreads(), threads_)));
  }
  // The result leaves the kernel rounded to round_ (Float32: as computed);
  // a packed one is bfloat16 already.
  bool roundsItself() const { return round_ != Activation::Float32 && !packed_; }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    auto* y = static_cast<float*>(out);
    void* x = const_cast<void*>(in[0].data);
    if (bf16_ && in[0].dtype != DType::BFloat16) {
      // The input holds bfloat16 values (every result of a bf16 graph is
      // rounded to them), so keeping their upper halves is exact.
      auto* h = reinterpret_cast<std::uint16_t*>(ctx.scratch);
      const auto* f = static_cast<const std::uint32_t*>(in[0].data);
      parallelRange(m_ * k_, kValuesPerChunk, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) h[i] = static_cast<std::uint16_t>(f[i] >> 16);
      });
      x = h;
    }
    std::byte* pads = ctx.scratch + inputBytes();
    if (!whole_.empty()) {
      runTeam(pickTeam(whole_),
              {{DNNL_ARG_SRC, dnnl::memory(wholePd_.src_desc(), eng, x)},
               {DNNL_ARG_BIAS, dnnl::memory(wholePd_.bias_desc(), eng, const_cast<float*>(bias_.data()))},
               {DNNL_ARG_DST, dnnl::memory(wholePd_.dst_desc(), eng, out)}},
              pads);
      if (!fusedAct_) biasAct(y, m_, n_, nullptr, act_);
      if (roundsItself()) roundActivations(round_, y, m_ * n_);
      return;
    }
    const auto cols = static_cast<std::int64_t>(blocks_.size());
    parallelTasks(cols * parts_, threads_, [&](std::int64_t slot, std::int64_t t) {
      OmpThreads one(1);
      auto& stream = threadStream();
      std::byte* pad = pads + static_cast<std::size_t>(slot) * scratchpad_;
      const Block& blk = blocks_[static_cast<std::size_t>(t % cols)];
      const std::int64_t r0 = t / cols * rows_;
      std::byte* src = static_cast<std::byte*>(x) + static_cast<std::size_t>(r0 * k_) * (bf16_ ? 2 : 4);
      std::byte* dst = static_cast<std::byte*>(out) + static_cast<std::size_t>(r0 * n_ + blk.n0) * (packed_ ? 2 : 4);
      blk.prim.execute(stream, {{DNNL_ARG_SRC, dnnl::memory(blk.pd.src_desc(), eng, src)},
                                {DNNL_ARG_WEIGHTS, blk.weights},
                                {DNNL_ARG_BIAS, dnnl::memory(blk.pd.bias_desc(), eng, const_cast<float*>(bias_.data() + blk.n0))},
                                {DNNL_ARG_DST, dnnl::memory(blk.pd.dst_desc(), eng, dst)},
                                {DNNL_ARG_SCRATCHPAD, dnnl::memory(blk.pd.scratchpad_desc(), eng, pad)}});
      stream.wait();
      // Rounded while the block's columns are still in this core's cache.
      if (roundsItself()) {
        const std::int64_t w = blk.pd.dst_desc().dims()[1];
        for (std::int64_t r = r0; r < r0 + rows_; ++r) {
          float* row = y + r * n_ + blk.n0;
          if (!fusedAct_) applyActRange(act_, row, w);
          roundRange(round_, row, w);
        }
      }
    });
    if (!fusedAct_ && !roundsItself()) biasAct(y, m_, n_, nullptr, act_);
  }

 private:
  struct Block {
    std::int64_t n0 = 0;
    dnnl::matmul::primitive_desc pd;
    dnnl::matmul prim;
    dnnl::memory weights;
  };
  std::size_t inputBytes() const { return bf16_ ? alignUp(static_cast<std::size_t>(m_ * k_) * 2) : 0; }

  // The whole product per team size, kept when the teams agree.
  void buildWhole(const LinearSpec& s) {
    auto& eng = cpuEngine();
    const dt in = bf16_ ? dt::bf16 : dt::f32;
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    bool fused = false;
    attr.set_post_ops(actPostOps(act_, fused));
    std::vector<dnnl::matmul::primitive_desc> pds;
    whole_ = buildTeams<dnnl::matmul::primitive_desc, dnnl::matmul>(
        teamSizeSet(),
        [&] {
          return dnnl::matmul::primitive_desc(
              dnnl::matmul::desc(dnnl::memory::desc({m_, k_}, in, tag::ab), dnnl::memory::desc({k_, n_}, in, tag::any),
                                 dnnl::memory::desc({1, n_}, dt::f32, tag::ab),
                                 dnnl::memory::desc({m_, n_}, packed_ ? dt::bf16 : dt::f32, tag::ab)),
              attr, eng);
        },
        &pds);
    const dnnl::memory::dims strides = s.weightKN ? dnnl::memory::dims{n_, 1} : dnnl::memory::dims{1, k_};
    layWeights(whole_, pds,
               dnnl::memory(dnnl::memory::desc({k_, n_}, dt::f32, strides), eng, const_cast<float*>(s.weight)));
    wholePd_ = pds.front();
    // Probe values that bfloat16 holds exactly, as the real inputs are.
    std::vector<std::uint16_t> x(static_cast<std::size_t>(m_ * k_));
    std::vector<float> v(x.size());
    std::uint32_t state = 777;
    fillProbe(v, state);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = floatToBFloat16(v[i]);
    std::vector<std::byte> pad(std::max<std::size_t>(teamScratch(whole_), 1));
    const bool agree = sameOnEveryTeam(whole_, [&](const Team& team) {
      std::vector<float> y(static_cast<std::size_t>(m_ * n_));
      runTeam(team,
              {{DNNL_ARG_SRC, dnnl::memory(wholePd_.src_desc(), eng, x.data())},
               {DNNL_ARG_BIAS, dnnl::memory(wholePd_.bias_desc(), eng, bias_.data())},
               {DNNL_ARG_DST, dnnl::memory(wholePd_.dst_desc(), eng, y.data())}},
              pad.data());
      return y;
    });
    if (!agree) whole_.clear();
  }

  std::int64_t m_, k_, n_;
  Act act_;
  Activation round_;
  bool bf16_;
  bool packed_;  // the result is written as bfloat16 values
  std::vector<Team> whole_;  // the whole product per team size (empty: column blocks)
  dnnl::matmul::primitive_desc wholePd_;
  bool fusedAct_ = false;
  std::vector<Block> blocks_;   // column blocks, each run on every row part
  std::int64_t parts_ = 1;      // equal row parts (columnBlocks())
  std::int64_t rows_ = 0;       // rows of a part
  std::int64_t threads_ = 1;    // most threads worth giving this layer
  std::vector<float> bias_;
  std::size_t scratchpad_ = 0;  // per thread slot, aligned
};

class LinearInt8 final : public Kernel {
 public:
  explicit LinearInt8(const LinearSpec& s)
      : m_(s.m), k_(s.k), n_(s.n), act_(s.act), codesOut_(s.codesOut), outCodes_(s.outCodes) {
    auto& eng = cpuEngine();
    wScales_.assign(s.scales, s.scales + n_);
    bias_.assign(static_cast<std::size_t>(n_), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + n_);
    // oneDNN applies the output scales after adding the bias, so the bias
    // goes in divided by the scale; with a zero scale it is added afterwards
    // (and the activation with it).
    for (float sc : wScales_) biasInKernel_ = biasInKernel_ && sc != 0.0f;
    // Column sums undo the zero code of the inputs: acc = sum(u w) - zero
    // sum(w).
    codes_ = actCodes(s.q8, n_ * k_, s.inputLo, s.inputHi);
    colSum_.assign(static_cast<std::size_t>(n_), 0);
    for (std::int64_t j = 0; j < n_; ++j)
      for (std::int64_t i = 0; i < k_; ++i)
        colSum_[static_cast<std::size_t>(j)] += s.weightKN ? s.q8[i * n_ + j] : s.q8[j * k_ + i];
    if (m_ == 1 && cpuFeatures().avx2) {
      // A layer of one row is bound by reading its weight, which oneDNN's
      // int8 product of one row did at a fraction of the rate the memory
      // gives (a 512 x 1408 layer of a decoder took 120 us against 50 us
      // for the same layer's half weights, twice the bytes): it runs on our
      // own integer dot products instead, W as [N, K] codes.
      rowCodes_.resize(static_cast<std::size_t>(n_ * k_));
      for (std::int64_t j = 0; j < n_; ++j)
        for (std::int64_t i = 0; i < k_; ++i)
          rowCodes_[static_cast<std::size_t>(j * k_ + i)] = s.weightKN ? s.q8[i * n_ + j] : s.q8[j * k_ + i];
      return;
    }
    // Column blocks as in LinearF32, each a one-thread primitive.
    const ColumnBlocks cut = columnBlocks(m_, k_, n_, 1.0);
    threads_ = cut.threads;
    parts_ = cut.rows;
    rows_ = m_ / parts_;
    OmpThreads one(1);
    for (const auto& [n0, n1] : cut.edges) {
      const std::int64_t w = n1 - n0;
      Block blk;
      blk.n0 = n0;
      dnnl::memory::desc src({rows_, k_}, dt::u8, tag::ab);
      dnnl::memory::desc wAny({k_, w}, dt::s8, tag::any);
      // Written as codes, the block's float result goes to the thread's own
      // dense block first.
      dnnl::memory::desc dst({rows_, w}, dt::f32, dnnl::memory::dims{codesOut_ ? w : n_, 1});
      widest_ = std::max(widest_, w);
      dnnl::memory::desc bias({1, w}, dt::f32, tag::ab);
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      attr.set_output_scales(1 << 1, {DNNL_RUNTIME_F32_VAL});
      attr.set_post_ops(actPostOps(biasInKernel_ ? act_ : Act::None, fusedAct_));
      blk.pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, wAny, bias, dst), attr, eng);
      blk.prim = dnnl::matmul(blk.pd);
      // The block's slice of the weights, seen as [K, w], re-laid out once.
      const dnnl::memory::dims strides = s.weightKN ? dnnl::memory::dims{n_, 1} : dnnl::memory::dims{1, k_};
      const std::int8_t* at = s.weightKN ? s.q8 + n0 : s.q8 + n0 * k_;
      dnnl::memory plain(dnnl::memory::desc({k_, w}, dt::s8, strides), eng, const_cast<std::int8_t*>(at));
      blk.weights = dnnl::memory(blk.pd.weights_desc(), eng);
      dnnl::stream st(eng);
      dnnl::reorder(plain, blk.weights).execute(st, plain, blk.weights);
      st.wait();
      scratchpad_ = std::max(scratchpad_, alignUp(blk.pd.scratchpad_desc().get_size()));
      blocks_.push_back(std::move(blk));
    }
  }
  std::size_t scratchBytes() const override {
    return alignUp(static_cast<std::size_t>(m_ * k_)) + 2 * alignUp(static_cast<std::size_t>(n_) * 4) +
           (scratchpad_ + blockBytes()) * static_cast<std::size_t>(std::min<std::int64_t>(maxThreads(), threads_));
  }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    auto* q = reinterpret_cast<std::uint8_t*>(ctx.scratch);
    auto* scales = reinterpret_cast<float*>(ctx.scratch + alignUp(static_cast<std::size_t>(m_ * k_)));
    float* biasScaled = scales + alignUp(static_cast<std::size_t>(n_) * 4) / 4;
    std::byte* pad = ctx.scratch + alignUp(static_cast<std::size_t>(m_ * k_)) + 2 * alignUp(static_cast<std::size_t>(n_) * 4);
    std::byte* blocksOut = pad + scratchpad_ * static_cast<std::size_t>(std::min<std::int64_t>(maxThreads(), threads_));
    // Codes from an int8 product are this layer's own codes (same range, same rule).
    const bool codesIn = in[0].dtype == DType::UInt8;
    if (codesIn) q = static_cast<std::uint8_t*>(const_cast<void*>(in[0].data));
    const float sx = codesIn ? codes_.step : quantise(static_cast<const float*>(in[0].data), m_ * k_, q, codes_);
    if (!rowCodes_.empty()) return runRow(q, sx, out);
    const bool after = !biasInKernel_ || !fusedAct_;  // bias or activation applied after the kernel
    for (std::int64_t j = 0; j < n_; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      scales[j] = sx * wScales_[jj];
      const float comp = -static_cast<float>(codes_.zero) * static_cast<float>(colSum_[jj]);
      biasScaled[j] = biasInKernel_ && scales[j] != 0.0f ? bias_[jj] / scales[j] + comp : comp;
    }
    auto* y = static_cast<float*>(out);
    const auto cols = static_cast<std::int64_t>(blocks_.size());
    parallelTasks(cols * parts_, threads_, [&](std::int64_t slot, std::int64_t t) {
      OmpThreads one(1);
      auto& stream = threadStream();
      const Block& blk = blocks_[static_cast<std::size_t>(t % cols)];
      const std::int64_t r0 = t / cols * rows_;
      const dnnl::memory::dim w = blk.pd.dst_desc().dims()[1];
      float* yb = codesOut_ ? reinterpret_cast<float*>(blocksOut + static_cast<std::size_t>(slot) * blockBytes())
                            : y + r0 * n_ + blk.n0;
      blk.prim.execute(stream, {{DNNL_ARG_SRC, dnnl::memory(blk.pd.src_desc(), eng, q + r0 * k_)},
                                {DNNL_ARG_WEIGHTS, blk.weights},
                                {DNNL_ARG_BIAS, dnnl::memory(blk.pd.bias_desc(), eng, biasScaled + blk.n0)},
                                {DNNL_ARG_DST, dnnl::memory(blk.pd.dst_desc(), eng, yb)},
                                {DNNL_ARG_ATTR_OUTPUT_SCALES, dnnl::memory({{w}, dt::f32, tag::a}, eng, scales + blk.n0)},
                                {DNNL_ARG_SCRATCHPAD, dnnl::memory(blk.pd.scratchpad_desc(), eng,
                                                                   pad + static_cast<std::size_t>(slot) * scratchpad_)}});
      stream.wait();
      if (!codesOut_) return;
      // The next products' codes of the block, while it is in this core's cache.
      auto* codes = static_cast<std::uint8_t*>(out);
      for (std::int64_t r = 0; r < rows_; ++r) {
        float* row = yb + r * w;
        if (after) {
          if (!biasInKernel_)
            for (std::int64_t j = 0; j < w; ++j) row[j] += bias_[static_cast<std::size_t>(blk.n0 + j)];
          if (!fusedAct_) applyActRange(act_, row, w);
        }
        quantiseRun(row, codes + (r0 + r) * n_ + blk.n0, w, outCodes_.step, outCodes_);
      }
    });
    if (after && !codesOut_)
      biasAct(static_cast<float*>(out), m_, n_, biasInKernel_ ? nullptr : bias_.data(), fusedAct_ ? Act::None : act_);
  }

 private:
  std::int64_t m_, k_, n_;
  Act act_;
  bool fusedAct_ = false;
  bool biasInKernel_ = true;
  ActCodes codes_;
  bool codesOut_;       // the result is written as outCodes_
  ActCodes outCodes_;
  std::int64_t widest_ = 0;  // widest column block
  std::size_t blockBytes() const { return codesOut_ ? alignUp(static_cast<std::size_t>(rows_ * widest_) * 4) : 0; }
  struct Block {
    std::int64_t n0 = 0;
    dnnl::matmul::primitive_desc pd;
    dnnl::matmul prim;
    dnnl::memory weights;
  };
  std::vector<Block> blocks_;  // column blocks, each run on every row part
  std::int64_t parts_ = 1;     // equal row parts (columnBlocks())
  std::int64_t rows_ = 0;      // rows of a part
  std::int64_t threads_ = 1;   // most threads worth giving this layer
  std::vector<float> wScales_, bias_;
  std::vector<std::int64_t> colSum_;
  std::size_t scratchpad_ = 0;
  std::vector<std::int8_t> rowCodes_;  // one row: W as [N, K] codes (empty: column blocks)

  // The product of one row, in row ranges of at least kBytesPerTask of W:
  // each result an integer dot product less its zero-code term, both exact,
  // then scaled, biased and activated in float32, and written as floats or
  // as the next products' codes. No result depends on how the rows were shared.
  void runRow(const std::uint8_t* q, float sx, void* out) const {
    const std::int64_t minRows = std::max<std::int64_t>(1, static_cast<std::int64_t>(kBytesPerTask) / k_);
    parallelRange(n_, minRows, [&](std::int64_t r0, std::int64_t r1) {
      constexpr std::int64_t kPiece = 64;
      std::int32_t acc[kPiece];
      float y[kPiece];
      for (std::int64_t j0 = r0; j0 < r1; j0 += kPiece) {
        const std::int64_t rows = std::min(kPiece, r1 - j0);
        dotCodesRows(q, rowCodes_.data() + j0 * k_, k_, rows, acc);
        for (std::int64_t t = 0; t < rows; ++t) {
          const auto j = static_cast<std::size_t>(j0 + t);
          const std::int64_t exact = acc[t] - static_cast<std::int64_t>(codes_.zero) * colSum_[j];
          y[t] = applyAct(act_, static_cast<float>(exact) * (sx * wScales_[j]) + bias_[j]);
        }
        if (codesOut_) quantiseRun(y, static_cast<std::uint8_t*>(out) + j0, rows, outCodes_.step, outCodes_);
        else std::memcpy(static_cast<float*>(out) + j0, y, static_cast<std::size_t>(rows) * sizeof(float));
      }
    });
  }
};

// Products of two run-time operands on single-threaded OpenBLAS sgemm. The
// work is cut at compilation into tasks (each output batch in a fixed number
// of row blocks), handed out to as many threads as the budget and the work
// allow; each task is always the same sgemm call, so results do not depend on
// the team.
class MatMulF32 final : public Kernel {
 public:
  explicit MatMulF32(MatMulSpec s) : s_(std::move(s)) {
    const double work = 2.0 * static_cast<double>(s_.m) * static_cast<double>(s_.k) * static_cast<double>(s_.n);
    rowBlocks_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(work / kFlopsPerTask), 1,
                                          std::max<std::int64_t>(1, std::min<std::int64_t>(4 * maxThreads(), s_.m / 16)));
    const double all = work * static_cast<double>(s_.aBatchOffset.size());
    threads_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(all / kFlopsPerThread));
  }
  void run(const std::vector<Operand>& in, void* out, RunContext&) const override {
    const auto* a = static_cast<const float*>(in[0].data);
    const auto* b = static_cast<const float*>(in[1].data);
    auto* y = static_cast<float*>(out);
    const std::int64_t m = s_.m, n = s_.n, k = s_.k;
    const auto batches = static_cast<std::int64_t>(s_.aBatchOffset.size());
    if (m == 0 || n == 0) return;
    // Small batches go to a thread in runs, so tiny products share a task.
    const std::int64_t tasks = batches * rowBlocks_;
    const std::int64_t run = std::max<std::int64_t>(1, tasks / std::max<std::int64_t>(1, 4 * threads_));
    parallelTasks((tasks + run - 1) / run, threads_, [&](std::int64_t, std::int64_t task) {
      for (std::int64_t t = task * run, end = std::min(tasks, t + run); t < end; ++t) {
        const std::int64_t i = t / rowBlocks_, blk = t % rowBlocks_;
        const std::int64_t r0 = m * blk / rowBlocks_, r1 = m * (blk + 1) / rowBlocks_;
        if (r1 <= r0) continue;
        float* yb = y + i * m * n + r0 * n;
        if (k == 0) {
          std::memset(yb, 0, static_cast<std::size_t>((r1 - r0) * n) * 4);
          continue;
        }
        // Rows r0..r1 of op(a): rows of a, or columns when a is transposed.
        const float* ab = a + s_.aBatchOffset[static_cast<std::size_t>(i)] + (s_.transA ? r0 : r0 * k);
        cblas_sgemm(CblasRowMajor, s_.transA ? CblasTrans : CblasNoTrans, s_.transB ? CblasTrans : CblasNoTrans,
                    static_cast<int>(r1 - r0), static_cast<int>(n), static_cast<int>(k), 1.0f, ab,
                    static_cast<int>(s_.transA ? m : k), b + s_.bBatchOffset[static_cast<std::size_t>(i)],
                    static_cast<int>(s_.transB ? k : n), 0.0f, yb, static_cast<int>(n));
      }
    });
    biasAct(y, batches * m, n, nullptr, s_.act);
  }

 private:
  MatMulSpec s_;
  std::int64_t rowBlocks_ = 1;  // fixed row blocks of each output batch
  std::int64_t threads_ = 1;    // most threads worth giving this product
};

// A float convolution's fused tail: its activation, or with a residual
// conv -> relu? -> + residual -> relu?, all inside the kernel. fused: the
// activation is among them.
dnnl::post_ops convPostOps(const ConvSpec& s, const dnnl::memory::desc& dst, bool& fused) {
  if (!s.residual) return actPostOps(s.act, fused);
  dnnl::post_ops ops;
  if (s.act == Act::Relu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
  ops.append_binary(dnnl::algorithm::binary_add, dst);
  if (s.after == Act::Relu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
  fused = true;
  return ops;
}

class Conv final : public Kernel {
 public:
  explicit Conv(const ConvSpec& s) : s_(s) {
    auto& eng = cpuEngine();
    dnnl::memory::desc src({s.n, s.c, s.h, s.w}, dt::f32, layoutTag(s.src));
    dnnl::memory::desc dst({s.n, s.o, s.oh, s.ow}, dt::f32, layoutTag(s.dst));
    const bool grouped = s.groups > 1;
    const dnnl::memory::dims wdims = weightDims(s);
    dnnl::memory::desc wAny(wdims, dt::f32, tag::any);
    dnnl::memory::desc bias({s.o}, dt::f32, tag::a);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    attr.set_post_ops(convPostOps(s, dst, fusedAct_));
    {
      // The layout is settled on the one-thread kernel; every team writes it.
      OmpThreads one(1);
      pd_ = dnnl::convolution_forward::primitive_desc(describe(s, src, wAny, &bias, dst), attr, eng);
      if (s.residual && std::string(pd_.impl_info_str()).rfind("ref", 0) == 0)
        throw dnnl::error(dnnl_unimplemented, "no optimised fused residual kernel");
      if (!s.residual && s_.dst != Layout::Plain && std::string(pd_.impl_info_str()).rfind("ref", 0) == 0) {
        // No optimised kernel writes this layout from this input: write plain.
        s_.dst = Layout::Plain;
        dst = dnnl::memory::desc({s.n, s.o, s.oh, s.ow}, dt::f32, tag::nchw);
        pd_ = dnnl::convolution_forward::primitive_desc(describe(s, src, wAny, &bias, dst), attr, eng);
      }
      // Still the reference kernel (a dilated kernel wider than its input,
      // say): makeConv runs it as a product instead.
      reference_ = !s.residual && s.groups == 1 && std::string(pd_.impl_info_str()).rfind("ref", 0) == 0;
      if (reference_) return;
    }
    bias_.assign(static_cast<std::size_t>(s.o), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + s.o);
    // Forward convolution mostly reduces each output inside one thread, so
    // teams of any size agree bit for bit. oneDNN's brgemm kernels cut a
    // small output differently for a large team, which changes the order
    // of their sums: such a convolution takes the next kernel oneDNN
    // offers, and when that is only the reference kernel, the teams that
    // disagree are left out.
    const auto isBrgemm = [](const auto& pd) { return std::string(pd.impl_info_str()).rfind("brg", 0) == 0; };
    const auto build = [&](bool skipBrgemm) {
      std::vector<dnnl::convolution_forward::primitive_desc> pds;
      teams_ = buildTeams<dnnl::convolution_forward::primitive_desc, dnnl::convolution_forward>(
          teamSizes(threadsWorth(s, 4.0), kConvShare),
          [&] {
            dnnl::convolution_forward::primitive_desc pd(describe(s, src, wAny, &bias, dst), attr, eng);
            while (skipBrgemm && isBrgemm(pd) && pd.next_impl()) {
            }
            return pd;
          },
          &pds);
      layWeights(teams_, pds,
                 dnnl::memory(dnnl::memory::desc(wdims, dt::f32, grouped ? tag::goihw : tag::oihw), eng,
                              const_cast<float*>(s.weight)));
      scratchpad_ = teamScratch(teams_);
      return pds.front();
    };
    if (isBrgemm(build(false)) && !teamsAgree(false)) {
      const auto other = build(true);
      const bool noOther = isBrgemm(other) || std::string(other.impl_info_str()).rfind("ref", 0) == 0;
      // No other kernel reads this layout: on AVX-512 the convolution may
      // run on 16-channel blocks instead, its input and result re-laid by
      // the same team. Dropping the large teams would cost far more: for a
      // smaller team in the middle of a prediction libgomp puts the pool
      // threads it leaves out to sleep and wakes them for the next kernel,
      // about a millisecond each time.
      if (noOther && !s.residual && cpuFeatures().avx512 && s_.src != Layout::Plain && s_.dst != Layout::Plain) {
        const dnnl::memory::desc userSrc = src, userDst = dst;
        src = dnnl::memory::desc({s.n, s.c, s.h, s.w}, dt::f32, tag::nChw16c);
        dst = dnnl::memory::desc({s.n, s.o, s.oh, s.ow}, dt::f32, tag::nChw16c);
        pd_ = build(false);
        if (!isBrgemm(pd_) && std::string(pd_.impl_info_str()).rfind("ref", 0) != 0 && teamsAgree(false)) {
          relay_ = std::make_unique<Relay>(teams_, userSrc, src, userDst, dst);
          scratchpad_ = std::max(scratchpad_, relay_->scratch());
          return;
        }
        src = userSrc;
        dst = userDst;
        pd_ = build(false);
      } else if (noOther) {
        pd_ = build(false);
      } else {
        pd_ = other;
      }
      teamsAgree(true);
    }
  }
  std::size_t scratchBytes() const override { return relay_ ? alignUp(scratchpad_) + relay_->bytes() : scratchpad_; }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(pd_.src_desc(), eng, const_cast<void*>(in[0].data))},
        {DNNL_ARG_BIAS, dnnl::memory(pd_.bias_desc(), eng, const_cast<float*>(bias_.data()))},
        {DNNL_ARG_DST, dnnl::memory(pd_.dst_desc(), eng, out)}};
    if (s_.residual)
      args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(s_.act == Act::Relu ? 1 : 0) | DNNL_ARG_SRC_1] =
          dnnl::memory(pd_.dst_desc(), eng, const_cast<void*>(in.back().data));
    const Team& team = pickTeam(teams_);
    if (relay_) {
      std::byte* blockedSrc = ctx.scratch + alignUp(scratchpad_);
      std::byte* blockedDst = blockedSrc + alignUp(pd_.src_desc().get_size());
      const std::size_t t = static_cast<std::size_t>(&team - teams_.data());
      relay_->in(t, in[0].data, blockedSrc, ctx.scratch);
      args[DNNL_ARG_SRC] = dnnl::memory(pd_.src_desc(), eng, blockedSrc);
      args[DNNL_ARG_DST] = dnnl::memory(pd_.dst_desc(), eng, blockedDst);
      runTeam(team, std::move(args), ctx.scratch);
      relay_->out(t, blockedDst, out, ctx.scratch);
    } else {
      runTeam(team, std::move(args), ctx.scratch);
    }
    if (!fusedAct_) biasAct(static_cast<float*>(out), s_.n * s_.o, s_.oh * s_.ow, nullptr, s_.act);
  }

  // Whether every team's result on a probe input is the one-thread team's;
  // with dropOthers, the teams whose result differs are left out, so a
  // prediction runs on the largest team that agrees (pickTeam).
  bool teamsAgree(bool dropOthers) {
    auto& eng = cpuEngine();
    std::vector<float> src(pd_.src_desc().get_size() / 4), other(pd_.dst_desc().get_size() / 4);
    std::uint32_t state = 12345;
    for (auto* v : {&src, &other}) fillProbe(*v, state);
    std::vector<std::byte> scratch(std::max<std::size_t>(scratchpad_, 1));
    auto result = [&](const Team& team) {
      std::vector<float> dst(other.size());
      std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, dnnl::memory(pd_.src_desc(), eng, src.data())},
                                                 {DNNL_ARG_BIAS, dnnl::memory(pd_.bias_desc(), eng, bias_.data())},
                                                 {DNNL_ARG_DST, dnnl::memory(pd_.dst_desc(), eng, dst.data())}};
      if (s_.residual)
        args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(s_.act == Act::Relu ? 1 : 0) | DNNL_ARG_SRC_1] =
            dnnl::memory(pd_.dst_desc(), eng, other.data());
      runTeam(team, std::move(args), scratch.data());
      return dst;
    };
    const std::vector<float> one = result(teams_.front());
    const auto differs = [&](const Team& t) {
      return t.threads > 1 && std::memcmp(result(t).data(), one.data(), one.size() * sizeof(float)) != 0;
    };
    if (dropOthers) return std::erase_if(teams_, differs) == 0;
    return std::none_of(teams_.begin(), teams_.end(), differs);
  }

  Layout dstLayout() const { return s_.dst; }
  // True when oneDNN offers only its reference kernel; nothing else was built.
  bool reference() const { return reference_; }

  static double flops(const ConvSpec& s) {
    return 2.0 * static_cast<double>(s.n * s.o * s.oh * s.ow) * static_cast<double>(s.c / std::max<std::int64_t>(1, s.groups)) *
           static_cast<double>(s.kh * s.kw);
  }
  // How many threads the convolution is worth: its operations or, for one
  // of few operations per byte (depthwise, a large image through few
  // channels), the bytes it reads and writes, weights of weightBytes each.
  static double threadsWorth(const ConvSpec& s, double weightBytes) {
    const double values = static_cast<double>(s.n * s.c * s.h * s.w + s.n * s.o * s.oh * s.ow);
    const double weights = static_cast<double>(s.o) * static_cast<double>(s.c / std::max<std::int64_t>(1, s.groups)) *
                           static_cast<double>(s.kh * s.kw);
    return std::max(flops(s) / kFlopsPerThread, (values * 4.0 + weights * weightBytes) / kBytesPerThread);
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

 private:
  // The re-layouts around a convolution that runs on 16-channel blocks: one
  // reorder each way per team of the convolution, same index.
  class Relay {
   public:
    Relay(const std::vector<Team>& teams, const dnnl::memory::desc& userSrc, const dnnl::memory::desc& src,
          const dnnl::memory::desc& userDst, const dnnl::memory::desc& dst)
        : userSrc_(userSrc), src_(src), userDst_(userDst), dst_(dst) {
      auto& eng = cpuEngine();
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      for (const Team& t : teams) {
        OmpThreads scope(t.threads);
        dnnl::reorder::primitive_desc in(eng, userSrc, eng, src, attr), out(eng, dst, eng, userDst, attr);
        scratch_ = std::max({scratch_, in.scratchpad_desc().get_size(), out.scratchpad_desc().get_size()});
        in_.push_back({t.threads, dnnl::reorder(in), in.scratchpad_desc(), {}});
        out_.push_back({t.threads, dnnl::reorder(out), out.scratchpad_desc(), {}});
      }
    }
    // Bytes of the blocked copies, and of the reorders' own scratch (which
    // may share the convolution's: they never run at the same time).
    std::size_t bytes() const { return alignUp(src_.get_size()) + alignUp(dst_.get_size()); }
    std::size_t scratch() const { return scratch_; }
    void in(std::size_t team, const void* from, void* to, std::byte* scratch) const {
      runTeam(in_[team], {{DNNL_ARG_FROM, mem(userSrc_, from)}, {DNNL_ARG_TO, mem(src_, to)}}, scratch);
    }
    void out(std::size_t team, const void* from, void* to, std::byte* scratch) const {
      runTeam(out_[team], {{DNNL_ARG_FROM, mem(dst_, from)}, {DNNL_ARG_TO, mem(userDst_, to)}}, scratch);
    }

   private:
    static dnnl::memory mem(const dnnl::memory::desc& d, const void* p) {
      return dnnl::memory(d, cpuEngine(), const_cast<void*>(p));
    }
    dnnl::memory::desc userSrc_, src_, userDst_, dst_;
    std::vector<Team> in_, out_;
    std::size_t scratch_ = 0;
  };

  ConvSpec s_;
  bool fusedAct_ = false;
  bool reference_ = false;
  dnnl::convolution_forward::primitive_desc pd_;  // the one-thread team's, for the descriptors
  std::vector<Team> teams_;
  std::unique_ptr<Relay> relay_;  // set when the convolution runs on 16-channel blocks
  std::vector<float> bias_;
  std::size_t scratchpad_ = 0;
};

// A 1x1 float convolution of a small image and many output channels, cut
// into fixed blocks of whole 8-channel blocks of output channels, each a
// one-thread primitive with its own slice of the weights, handed out to the
// team one at a time. oneDNN's own team cuts such a convolution poorly:
// ResNet-50's 7 x 7 layers of 512 and 2048 channels ran at a quarter of this
// processor's peak on 15 threads, about 60 % slower than as slices. Each
// slice also rounds its own part of the result to half or bfloat16 where the
// graph asks, while it is still in the core's cache; a separate pass over a
// result the whole team just wrote reads most of it from other cores'
// caches, which made up 8 % of a ResNet-50 fp16 prediction. Every output is
// computed by the same slice kernel, so results do not depend on the team.
// Reads and writes blocks of 8 channels.
class ConvSliced final : public Kernel {
 public:
  // Slices per processor for s, 0 where it does not take this path:
  // - two, of 8 channels or more, for 64 positions or fewer;
  // - one, of 64 channels or more, for up to 14 x 14 positions and 1024
  //   outputs or more (ResNet-50's 14 x 14 expansions, 5 % faster in fp16
  //   and w8). Thinner slices of larger images starve oneDNN's register
  //   blocking: cutting every 14 x 14 layer of 256 outputs or more in two
  //   per processor made them 1.3 to 2.5 times slower, and cutting those of
  //   512 outputs too lost 2 %.
  static int perProcessor(const ConvSpec& s) {
    if (s.q8 || s.n != 1 || s.groups != 1 || s.kh != 1 || s.kw != 1 || s.src != Layout::Blocked8 ||
        s.dst != Layout::Blocked8 || s.o % 8 != 0)
      return 0;
    const std::int64_t positions = s.oh * s.ow, blocks = s.o / 8;
    if (positions <= 64 && blocks >= 2 * maxThreads()) return 2;
    if (positions <= 196 && s.o >= 1024 && blocks >= 8 * maxThreads()) return 1;
    return 0;
  }

  ConvSliced(const ConvSpec& s, int threads) : s_(s) {
    auto& eng = cpuEngine();
    const std::int64_t blocks = s.o / 8, slices = std::min<std::int64_t>(blocks, perProcessor(s) * maxThreads());
    threads_ = std::clamp<std::int64_t>(threads, 1, slices);
    bias_.assign(static_cast<std::size_t>(s.o), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + s.o);
    const dnnl::memory::desc src({1, s.c, s.h, s.w}, dt::f32, tag::nChw8c);
    OmpThreads one(1);
    for (std::int64_t i = 0; i < slices; ++i) {
      Slice sl;
      sl.o0 = blocks * i / slices * 8;
      ConvSpec part = s;
      part.o = blocks * (i + 1) / slices * 8 - sl.o0;
      const dnnl::memory::desc dst({1, part.o, s.oh, s.ow}, dt::f32, tag::nChw8c);
      const dnnl::memory::desc bias({part.o}, dt::f32, tag::a);
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      attr.set_post_ops(convPostOps(s, dst, fusedAct_));
      const dnnl::memory::dims wdims{part.o, s.c, s.kh, s.kw};
      sl.pd = dnnl::convolution_forward::primitive_desc(
          Conv::describe(part, src, dnnl::memory::desc(wdims, dt::f32, tag::any), &bias, dst), attr, eng);
      if (std::string(sl.pd.impl_info_str()).rfind("ref", 0) == 0)
        throw dnnl::error(dnnl_unimplemented, "no optimised kernel for a slice");
      sl.prim = dnnl::convolution_forward(sl.pd);
      sl.weights = laidOut(dnnl::memory(dnnl::memory::desc(wdims, dt::f32, tag::oihw), eng,
                                        const_cast<float*>(s.weight + sl.o0 * s.c * s.kh * s.kw)),
                           sl.pd.weights_desc());
      scratchpad_ = std::max(scratchpad_, alignUp(sl.pd.scratchpad_desc().get_size()));
      slices_.push_back(std::move(sl));
    }
  }
  std::size_t scratchBytes() const override { return scratchpad_ * static_cast<std::size_t>(threads_); }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    const std::int64_t plane = s_.oh * s_.ow;
    parallelTasks(static_cast<std::int64_t>(slices_.size()), threads_, [&](std::int64_t slot, std::int64_t i) {
      OmpThreads one(1);
      auto& stream = threadStream();
      const Slice& sl = slices_[static_cast<std::size_t>(i)];
      float* y = static_cast<float*>(out) + sl.o0 * plane;
      std::unordered_map<int, dnnl::memory> args{
          {DNNL_ARG_SRC, dnnl::memory(sl.pd.src_desc(), eng, const_cast<void*>(in[0].data))},
          {DNNL_ARG_WEIGHTS, sl.weights},
          {DNNL_ARG_BIAS, dnnl::memory(sl.pd.bias_desc(), eng, const_cast<float*>(bias_.data() + sl.o0))},
          {DNNL_ARG_DST, dnnl::memory(sl.pd.dst_desc(), eng, y)},
          {DNNL_ARG_SCRATCHPAD,
           dnnl::memory(sl.pd.scratchpad_desc(), eng, ctx.scratch + static_cast<std::size_t>(slot) * scratchpad_)}};
      if (s_.residual)
        args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(s_.act == Act::Relu ? 1 : 0) | DNNL_ARG_SRC_1] = dnnl::memory(
            sl.pd.dst_desc(), eng, const_cast<float*>(static_cast<const float*>(in.back().data) + sl.o0 * plane));
      sl.prim.execute(stream, args);
      stream.wait();
      const std::int64_t n = sl.pd.dst_desc().dims()[1] * plane;
      if (!fusedAct_) applyActRange(s_.act, y, n);
      roundRange(s_.round, y, n);
    });
  }

 private:
  struct Slice {
    std::int64_t o0 = 0;
    dnnl::convolution_forward::primitive_desc pd;
    dnnl::convolution_forward prim;
    dnnl::memory weights;
  };
  ConvSpec s_;
  bool fusedAct_ = false;
  std::vector<float> bias_;
  std::vector<Slice> slices_;
  std::int64_t threads_ = 1;
  std::size_t scratchpad_ = 0;
};

// The convolution of the input with its padding laid out around it: the
// a8w8 kernels pad with the code of zero themselves.
ConvSpec withPaddingInside(const ConvSpec& s) {
  ConvSpec padded = s;
  padded.h = s.h + s.pad[0] + s.pad[2];
  padded.w = s.w + s.pad[1] + s.pad[3];
  padded.pad = {0, 0, 0, 0};
  return padded;
}

// The teams of an a8w8 convolution of `padded` (s with its padding laid out
// around the input) with s's int8 weights, laid out as the teams ask; first
// receives the one-thread team's descriptor.
std::vector<Team> int8ConvTeams(const ConvSpec& s, const ConvSpec& padded, const dnnl::memory::desc& src,
                                const dnnl::memory::desc* bias, const dnnl::memory::desc& dst,
                                const dnnl::primitive_attr& attr, dnnl::convolution_forward::primitive_desc& first) {
  auto& eng = cpuEngine();
  const dnnl::memory::dims wdims = Conv::weightDims(s);
  std::vector<dnnl::convolution_forward::primitive_desc> pds;
  auto teams = buildTeams<dnnl::convolution_forward::primitive_desc, dnnl::convolution_forward>(
      teamSizes(Conv::threadsWorth(s, 1.0), kConvShare),
      [&] {
        return dnnl::convolution_forward::primitive_desc(
            Conv::describe(padded, src, dnnl::memory::desc(wdims, dt::s8, tag::any), bias, dst), attr, eng);
      },
      &pds);
  first = pds.front();
  layWeights(teams, pds,
             dnnl::memory(dnnl::memory::desc(wdims, dt::s8, s.groups > 1 ? tag::goihw : tag::oihw), eng,
                          const_cast<std::int8_t*>(s.q8)));
  return teams;
}

// a8w8 convolution. oneDNN's int8 kernels need channels-last data, so the
// input is quantised straight into a channels-last buffer that already holds
// the padding (as the code of zero, so the shift stays uniform); the kernel
// accumulates in int32, and one pass removes the shift, applies both scales,
// bias and activation, and restores NCHW.
class ConvInt8 final : public Kernel {
 public:
  explicit ConvInt8(const ConvSpec& s) : s_(s) {
    const ConvSpec padded = withPaddingInside(s);
    hp_ = padded.h;
    wp_ = padded.w;
    dnnl::memory::desc src({s.n, s.c, hp_, wp_}, dt::u8, tag::nhwc);
    dnnl::memory::desc dst({s.n, s.o, s.oh, s.ow}, dt::s32, tag::nhwc);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    teams_ = int8ConvTeams(s, padded, src, nullptr, dst, attr, pd_);
    bias_.assign(static_cast<std::size_t>(s.o), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + s.o);
    wScales_.assign(s.scales, s.scales + s.o);
    const std::int64_t per = s.c / s.groups * s.kh * s.kw;
    codes_ = actCodes(s.q8, s.o * per, s.inputLo, s.inputHi);
    comp_.assign(static_cast<std::size_t>(s.o), 0);
    for (std::int64_t o = 0; o < s.o; ++o)
      for (std::int64_t i = 0; i < per; ++i) comp_[static_cast<std::size_t>(o)] += codes_.zero * s.q8[o * per + i];
    scratchpad_ = teamScratch(teams_);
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
    const float sx = quantStep(x, s_.n * s_.c * hw, codes_);
    const int zero = codes_.zero;  // the padding holds the code of 0
    parallelRange(s_.n * hp_, 4, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t row = b; row < e; ++row) {
        const std::int64_t img = row / hp_, py = row % hp_, iy = py - s_.pad[0];
        std::uint8_t* dst = u + row * wp_ * s_.c;
        if (iy < 0 || iy >= s_.h) {
          std::memset(dst, zero, static_cast<std::size_t>(wp_ * s_.c));
          continue;
        }
        for (std::int64_t px = 0; px < wp_; ++px) {
          const std::int64_t ix = px - s_.pad[1];
          std::uint8_t* cell = dst + px * s_.c;
          if (ix < 0 || ix >= s_.w) {
            std::memset(cell, zero, static_cast<std::size_t>(s_.c));
            continue;
          }
          const float* src = x + img * s_.c * hw + iy * s_.w + ix;
          for (std::int64_t c = 0; c < s_.c; ++c) cell[c] = quantiseOne(src[c * hw], sx, codes_);
        }
      }
    });
    runTeam(pickTeam(teams_), {{DNNL_ARG_SRC, dnnl::memory(pd_.src_desc(), eng, u)}, {DNNL_ARG_DST, dnnl::memory(pd_.dst_desc(), eng, acc)}},
            pad);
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
  std::vector<Team> teams_;
  std::vector<float> bias_, wScales_;
  std::vector<std::int64_t> comp_;
  ActCodes codes_;
  std::size_t scratchpad_ = 0, srcBytes_ = 0, dstBytes_ = 0;
};

// a8w8 convolution of a calibrated input on channels-last float values: the
// input is quantised
// pixel by pixel into a channels-last buffer that holds the padding as the
// zero code, and oneDNN writes the float result itself, with both scales,
// the bias (less the zero code's share, through the weights' sums) and the
// activation applied inside the kernel.
class ConvInt8Nhwc final : public Kernel {
 public:
  explicit ConvInt8Nhwc(const ConvSpec& s) : s_(s) {
    const ConvSpec padded = withPaddingInside(s);
    hp_ = padded.h;
    wp_ = padded.w;
    wScales_.assign(s.scales, s.scales + s.o);
    for (float sc : wScales_) biasInKernel_ = biasInKernel_ && sc != 0.0f;
    dnnl::memory::desc src({s.n, s.c, hp_, wp_}, dt::u8, tag::nhwc);
    dnnl::memory::desc dst({s.n, s.o, s.oh, s.ow}, dt::f32, tag::nhwc);
    dnnl::memory::desc bias({s.o}, dt::f32, tag::a);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const std::int64_t per = s.c / s.groups * s.kh * s.kw;
    codes_ = actCodes(s.q8, s.o * per, s.inputLo, s.inputHi);
    // The input's step is fixed (calibrated), so are the output scales.
    scales_.resize(static_cast<std::size_t>(s.o));
    for (std::size_t o = 0; o < scales_.size(); ++o) scales_[o] = codes_.step * wScales_[o];
    attr.set_output_scales(1 << 1, scales_);
    attr.set_post_ops(actPostOps(biasInKernel_ ? s.act : Act::None, fusedAct_));
    teams_ = int8ConvTeams(s, padded, src, &bias, dst, attr, pd_);
    bias_.assign(static_cast<std::size_t>(s.o), 0.0f);
    if (s.bias) bias_.assign(s.bias, s.bias + s.o);
    // The bias goes in divided by the output scale, less the zero code's
    // share (zero · sum(w)).
    biasScaled_.resize(static_cast<std::size_t>(s.o));
    for (std::int64_t o = 0; o < s.o; ++o) {
      std::int64_t sum = 0;
      for (std::int64_t i = 0; i < per; ++i) sum += s.q8[o * per + i];
      const auto oo = static_cast<std::size_t>(o);
      const float comp = -static_cast<float>(codes_.zero * sum);
      biasScaled_[oo] = biasInKernel_ && scales_[oo] != 0.0f ? bias_[oo] / scales_[oo] + comp : comp;
    }
    scratchpad_ = teamScratch(teams_);
    srcBytes_ = alignUp(static_cast<std::size_t>(s.n * s.c * hp_ * wp_));
    s_.weight = nullptr;
    s_.q8 = nullptr;
    s_.scales = nullptr;
    s_.bias = nullptr;
  }
  std::size_t scratchBytes() const override { return srcBytes_ + alignUp(scratchpad_); }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    auto* u = reinterpret_cast<std::uint8_t*>(ctx.scratch);
    std::byte* pad = ctx.scratch + srcBytes_;
    const auto* x = static_cast<const float*>(in[0].data);
    const float sx = codes_.step;
    const auto zero = static_cast<std::uint8_t>(codes_.zero);  // the padding holds the code of 0
    parallelRange(s_.n * hp_, 4, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t row = b; row < e; ++row) {
        const std::int64_t img = row / hp_, iy = row % hp_ - s_.pad[0];
        std::uint8_t* dst = u + row * wp_ * s_.c;
        if (iy < 0 || iy >= s_.h) {
          std::memset(dst, zero, static_cast<std::size_t>(wp_ * s_.c));
          continue;
        }
        std::memset(dst, zero, static_cast<std::size_t>(s_.pad[1] * s_.c));
        const float* src = x + (img * s_.h + iy) * s_.w * s_.c;
        std::uint8_t* cells = dst + s_.pad[1] * s_.c;
        quantiseRun(src, cells, s_.w * s_.c, sx, codes_);
        std::memset(cells + s_.w * s_.c, zero, static_cast<std::size_t>(s_.pad[3] * s_.c));
      }
    });
    runTeam(pickTeam(teams_),
            {{DNNL_ARG_SRC, dnnl::memory(pd_.src_desc(), eng, u)},
             {DNNL_ARG_BIAS, dnnl::memory(pd_.bias_desc(), eng, const_cast<float*>(biasScaled_.data()))},
             {DNNL_ARG_DST, dnnl::memory(pd_.dst_desc(), eng, out)}},
            pad);
    if (biasInKernel_ && fusedAct_) return;
    // A zero weight scale: the bias (and so the activation) comes after.
    auto* y = static_cast<float*>(out);
    parallelRange(s_.n * s_.oh * s_.ow, std::max<std::int64_t>(1, kValuesPerChunk / s_.o),
                  [&](std::int64_t b, std::int64_t e) {
                    for (std::int64_t p = b; p < e; ++p) {
                      float* row = y + p * s_.o;
                      if (!biasInKernel_)
                        for (std::int64_t o = 0; o < s_.o; ++o) row[o] += bias_[static_cast<std::size_t>(o)];
                      applyActRange(s_.act, row, s_.o);
                    }
                  });
  }

 private:
  ConvSpec s_;
  std::int64_t hp_ = 0, wp_ = 0;
  bool biasInKernel_ = true, fusedAct_ = false;
  dnnl::convolution_forward::primitive_desc pd_;
  std::vector<Team> teams_;
  std::vector<float> bias_, wScales_, scales_, biasScaled_;
  ActCodes codes_;
  std::size_t scratchpad_ = 0, srcBytes_ = 0;
};

class Pool final : public Kernel {
 public:
  explicit Pool(const PoolSpec& s) {
    auto& eng = cpuEngine();
    const tag layout = layoutTag(s.layout);
    dnnl::memory::desc src({s.n, s.c, s.h, s.w}, dt::f32, layout);
    dnnl::memory::desc dst({s.n, s.c, s.oh, s.ow}, dt::f32, layout);
    const auto alg = s.kind == PoolKind::Max ? dnnl::algorithm::pooling_max
                     : s.countIncludePad     ? dnnl::algorithm::pooling_avg_include_padding
                                             : dnnl::algorithm::pooling_avg_exclude_padding;
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    dnnl::pooling_v2_forward::desc d(dnnl::prop_kind::forward_inference, alg, src, dst, {s.stride[0], s.stride[1]},
                                     {s.kernel[0], s.kernel[1]}, {0, 0}, {s.pad[0], s.pad[1]}, {s.pad[2], s.pad[3]});
    std::vector<dnnl::pooling_v2_forward::primitive_desc> pds;
    teams_ = buildTeams<dnnl::pooling_v2_forward::primitive_desc, dnnl::pooling_v2_forward>(
        teamSizes(static_cast<double>(s.n * s.c * s.oh * s.ow) * static_cast<double>(s.kernel[0] * s.kernel[1]), kValuesPerThread),
        [&] { return dnnl::pooling_v2_forward::primitive_desc(d, attr, eng); }, &pds);
    pd_ = pds.front();
    scratchpad_ = teamScratch(teams_);
  }
  std::size_t scratchBytes() const override { return scratchpad_; }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    runTeam(pickTeam(teams_),
            {{DNNL_ARG_SRC, dnnl::memory(pd_.src_desc(), eng, const_cast<void*>(in[0].data))},
             {DNNL_ARG_DST, dnnl::memory(pd_.dst_desc(), eng, out)}},
            ctx.scratch);
  }

 private:
  dnnl::pooling_v2_forward::primitive_desc pd_;
  std::vector<Team> teams_;
  std::size_t scratchpad_ = 0;
};

}  // namespace

std::unique_ptr<Kernel> makeLinear(LinearSpec& params) {
  if (params.q8) {
    params.round = Activation::Float32;
    return std::make_unique<LinearInt8>(params);
  }
  if (params.m == 1 && !params.bf16 && cpuFeatures().avx2) return makeLinearRow(params);
  return std::make_unique<LinearF32>(params);
}

void serialBlas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

std::unique_ptr<Kernel> makeMatMul(const MatMulSpec& params) {
  serialBlas();
  return std::make_unique<MatMulF32>(params);
}

std::unique_ptr<Kernel> makeConv(ConvSpec& params) {
  if (params.q8 && params.src == Layout::Nhwc) {
    params.dst = Layout::Nhwc;
    return std::make_unique<ConvInt8Nhwc>(params);
  }
  if (params.q8) {
    params.dst = Layout::Plain;
    return std::make_unique<ConvInt8>(params);
  }
  const int threads = teamSizes(Conv::threadsWorth(params, 4.0), kConvShare).size() > 1 ? maxThreads() : 1;
  if (pointwiseFits(params)) {
    params.dst = Layout::Blocked8;
    return makeConvPointwise(params, threads);
  }
  if (ConvSliced::perProcessor(params) > 0) {
    try {
      return std::make_unique<ConvSliced>(params, threads);
    } catch (const dnnl::error&) {
      // A slice has only the reference kernel: the whole convolution below.
    }
  }
  if (winogradFits(params)) {
    params.dst = Layout::Blocked8;
    return makeConvWinograd(params, threads);
  }
  if (stridedTapsFit(params)) return makeConvTaps(params, threads);
  auto k = std::make_unique<Conv>(params);
  if (k->reference()) return makeConvTaps(params, threads);
  params.round = Activation::Float32;
  params.dst = k->dstLayout();
  return k;
}

std::unique_ptr<Kernel> makePool(const PoolSpec& params) { return std::make_unique<Pool>(params); }

namespace {
class Relayout final : public Kernel {
 public:
  Relayout(const Shape& s, Layout from, Layout to) {
    auto& eng = cpuEngine();
    const dnnl::memory::dims d{s[0], s[1], s[2], s[3]};
    from_ = dnnl::memory::desc(d, dt::f32, layoutTag(from));
    to_ = dnnl::memory::desc(d, dt::f32, layoutTag(to));
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    teams_ = buildTeams<dnnl::reorder::primitive_desc, dnnl::reorder>(
        teamSizes(static_cast<double>(s[0] * s[1] * s[2] * s[3]), kValuesPerThread),
        [&] { return dnnl::reorder::primitive_desc(eng, from_, eng, to_, attr); });
    scratchpad_ = teamScratch(teams_);
  }
  std::size_t scratchBytes() const override { return scratchpad_; }
  void run(const std::vector<Operand>& in, void* out, RunContext& ctx) const override {
    auto& eng = cpuEngine();
    runTeam(pickTeam(teams_),
            {{DNNL_ARG_FROM, dnnl::memory(from_, eng, const_cast<void*>(in[0].data))},
             {DNNL_ARG_TO, dnnl::memory(to_, eng, out)}},
            ctx.scratch);
  }

 private:
  dnnl::memory::desc from_, to_;
  std::vector<Team> teams_;
  std::size_t scratchpad_ = 0;
};
}  // namespace

std::unique_ptr<Kernel> makeRelayout(const Shape& nchw, Layout from, Layout to) {
  return std::make_unique<Relayout>(nchw, from, to);
}

}  // namespace velkora::cpu_runtime::detail
