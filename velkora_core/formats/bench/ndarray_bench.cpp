// Throughput of the array paths that large inputs and outputs pass through:
// conversions, widening to double, .npz decoding and file hashing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "velkora/formats/hashing.hpp"
#include "velkora/formats/ndarray.hpp"
#include "velkora/formats/npy.hpp"

namespace {

using velkora::DType;
using velkora::NDArray;

// Builds n doubles that repeat every 2000 elements, from -300.0 up to 1999 * 0.37 - 300 = 439.63,
// then converts them to dtype. The span fits float16 but reaches past both ends of int8 and uint8,
// so the narrowing integer runs meet out-of-range values too. The array benchmarks below call it
// before their timed loops, which keeps its cost out of the results.
NDArray ramp(DType dtype, std::int64_t n) {
  NDArray a = NDArray::zeros(DType::float64, {n});
  auto v = a.mutableElements<double>();
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<double>(i % 2000) * 0.37 - 300.0;
  return a.astype(dtype);
}

// The rate counts source bytes only: f64_to_f32 counts 8 per element and f32_to_f16 counts 4, so
// equal rates do not mean equal elements per second.
void BM_Astype(benchmark::State& state, DType from, DType to) {
  const NDArray src = ramp(from, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(src.astype(to));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.byteSize()));
}
BENCHMARK_CAPTURE(BM_Astype, f32_to_f16, DType::float32, DType::float16)->Arg(1 << 22);
BENCHMARK_CAPTURE(BM_Astype, f16_to_f32, DType::float16, DType::float32)->Arg(1 << 22);
BENCHMARK_CAPTURE(BM_Astype, f64_to_f32, DType::float64, DType::float32)->Arg(1 << 22);
BENCHMARK_CAPTURE(BM_Astype, f32_to_i8, DType::float32, DType::int8)->Arg(1 << 22);
BENCHMARK_CAPTURE(BM_Astype, i64_to_u8, DType::int64, DType::uint8)->Arg(1 << 22);

void BM_ToFloat64List(benchmark::State& state, DType dtype) {
  const NDArray src = ramp(dtype, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(src.toFloat64List());
  // Counts elements rather than bytes, so rates compare directly across source types.
  state.SetItemsProcessed(state.iterations() * src.size());
}
BENCHMARK_CAPTURE(BM_ToFloat64List, f32, DType::float32)->Arg(1 << 22);
BENCHMARK_CAPTURE(BM_ToFloat64List, f16, DType::float16)->Arg(1 << 22);
BENCHMARK_CAPTURE(BM_ToFloat64List, i32, DType::int32)->Arg(1 << 22);

void BM_DecodeNpz(benchmark::State& state) {
  velkora::ArrayMap m;
  m.set("x", ramp(DType::float32, state.range(0)));
  const velkora::Bytes zip = velkora::encodeNpz(m);
  for (auto _ : state) benchmark::DoNotOptimize(velkora::decodeNpz(zip));
  // Measured by the size of the encoded archive, not of the decoded array.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(zip.size()));
}
BENCHMARK(BM_DecodeNpz)->Arg(1 << 24);

void BM_Sha256File(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "velkora_sha256_bench.bin";
  {
    // The inner scope closes the stream, and so flushes its buffer, before the file is hashed.
    std::ofstream f(path, std::ios::binary);
    const std::string block(1 << 20, 'v');
    for (int i = 0; i < state.range(0); ++i) f << block;
  }
  for (auto _ : state) benchmark::DoNotOptimize(velkora::sha256File(path));
  // The argument counts 1 MiB blocks: 64 gives 64 * 1048576 = 67108864 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
  std::filesystem::remove(path);
}
BENCHMARK(BM_Sha256File)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
