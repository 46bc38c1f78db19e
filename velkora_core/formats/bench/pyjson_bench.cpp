// Throughput of the JSON reader and writers on a document shaped like a result
// record: nested entries with stats maps, long lists of doubles, texts.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {
namespace {

// Builds 40 entries of 200 samples each, 8000 sample doubles in all. The generator has a constant
// seed and is drawn from in a fixed order, so each call in one build yields the same document and
// the benchmarks below share one workload. Adding or reordering draws changes that document.
Value recordLike() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> ms(0.1, 50.0);
  List entries;
  for (int e = 0; e < 40; ++e) {
    Map stats;
    stats["median_ms"] = ms(rng);
    stats["p90_ms"] = ms(rng);
    stats["iters"] = static_cast<std::int64_t>(rng() % 20000);
    List samples;
    samples.reserve(200);
    for (int i = 0; i < 200; ++i) samples.emplace_back(ms(rng));
    stats.set("samples_ms", Value(std::move(samples)));
    Map entry;
    entry.set("workload", Value("resnet50_" + std::to_string(e)));
    // The two escapes are the UTF-8 bytes of a middle dot, which puts non-ASCII text in the
    // document. The space after them matters: without it the "f" of "fp16" would be read as
    // another hex digit of the escape.
    entry.set("target", Value("coreml:cpu_and_ne \xc2\xb7 fp16"));
    entry.set("ok", Value(true));
    entry.set("error", Value());
    entry.set("stats", Value(std::move(stats)));
    entries.push_back(Value(std::move(entry)));
  }
  Map record;
  record.set("schema", Value("velkora.result/4"));
  record.set("entries", Value(std::move(entries)));
  return Value(std::move(record));
}

void BM_ParseIndented(benchmark::State& state) {
  PyJsonOptions o;
  o.indent = 1;
  const std::string text = pyJsonDumps(recordLike(), o);
  for (auto _ : state) benchmark::DoNotOptimize(parseJson(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseIndented);

void BM_DumpIndented(benchmark::State& state) {
  const Value v = recordLike();
  PyJsonOptions o;
  o.indent = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = pyJsonDumps(v, o);
    // Adds up the actual output lengths, since the size of a dump is known only once it is made.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpIndented);

// Sets no byte count, so it reports time per document rather than a byte rate; BM_Compact does the
// same.
void BM_Canonical(benchmark::State& state) {
  const Value v = recordLike();
  for (auto _ : state) benchmark::DoNotOptimize(canonicalJson(v));
}
BENCHMARK(BM_Canonical);

void BM_Compact(benchmark::State& state) {
  const Value v = recordLike();
  for (auto _ : state) benchmark::DoNotOptimize(compactJson(v));
}
BENCHMARK(BM_Compact);

void BM_PyFloatRepr(benchmark::State& state) {
  double x = 0.123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pyFloatRepr(x));
    // Gives each call a slightly different double. The drift is slow: after 10 million iterations
    // x has grown about 2.718 times, to roughly 0.336.
    x *= 1.0000001;
  }
}
BENCHMARK(BM_PyFloatRepr);

void BM_PyFixed(benchmark::State& state) {
  double x = 1234.5678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pyFixed(x, 2, true));
    // The same drift as in BM_PyFloatRepr; here x passes 10000 after about 21 million iterations,
    // so very long runs format one more integer digit.
    x *= 1.0000001;
  }
}
BENCHMARK(BM_PyFixed);

}  // namespace
}  // namespace velkora

BENCHMARK_MAIN();
