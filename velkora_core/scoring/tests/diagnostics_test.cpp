/*
 * Checks how a diagnostics run picks its variants from earlier results. fastestPassing reduces a
 * record's entries to target@variant names, lastBenchmarkRecord finds the record to start from by
 * way of the run history, and diagnosticsConfig makes a RunConfig from that record. The first test
 * works on hand-made entries. The second writes record files to a temporary folder and appends
 * their paths to the history, so the order of the saves decides which benchmark is the last.
 */
#include "velkora/scoring/diagnostics.hpp"

#include <gtest/gtest.h>

#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/run_fakes.hpp"

namespace velkora {
namespace {

using namespace velkora::testing;

Map entry(const std::string& target, const std::string& workload, const std::string& variant, Value ips,
          Map extra = {}) {
  Map stats{{"ips", ips}, {"gate_pass", true}, {"gate_pass_strict", true}};
  Map e{{"workload", workload}, {"kind", "network"}, {"target", target}, {"role", "cpu"},
        {"variant_id", variant}, {"division", "standard"}, {"stats", stats}};
  // Applied last, so an extra "stats" replaces the whole map built above, the ips argument
  // included.
  for (auto& [k, v] : extra) e.set(k, v);
  return e;
}

TEST(FastestPassing, FastestEligibleVariantPerNetworkAndTarget) {
  // b.int8 is faster than b.fp16 but fails gate_pass, and peak_x is left out although its kind is
  // "network".
  Map record{{"entries",
              List{entry("coreml:cpu", "resnet", "r.fp16", 100.0),
                   entry("coreml:cpu", "resnet", "r.int8", 150.0),
                   entry("coreml:cpu", "resnet", "r.w8", 150.0),  // equal: the earlier stays
                   entry("coreml:cpu", "bert", "b.fp16", 50.0),
                   entry("coreml:cpu", "bert", "b.int8", 500.0, {{"stats", Map{{"ips", 500.0}, {"gate_pass", false}}}}),
                   entry("coreml:cpu", "peak_x", "p.fp16", 900.0),
                   entry("coreml:cpu", "other", "o.fp16", 900.0, {{"kind", "peak"}}),
                   entry("coreml:cpu", "nostats", "n.fp16", nullptr, {{"stats", nullptr}}),
                   entry("mlx:gpu", "resnet", "r.mlx", 10.0, {{"role", "cpu"}}),
                   "not a map"}}};
  EXPECT_EQ(fastestPassing(record),
            (std::vector<std::string>{"coreml:cpu@r.int8", "coreml:cpu@b.fp16", "mlx:gpu@r.mlx"}));
  EXPECT_TRUE(fastestPassing(Value()).empty());
}

TEST(DiagnosticsConfig, FromTheLastBenchmarkRecord) {
  TempDir data;
  auto save = [&](const std::string& name, const std::string& text) {
    std::filesystem::path p = data.touch("results/" + name, text);
    appendHistory(Map{{"path", p.string()}}, data.path());
    return p;
  };
  EXPECT_FALSE(lastBenchmarkRecord(data.path()));

  Map benchmark{{"config", Map{{"mode", "benchmark"}}},
                {"entries", List{entry("coreml:cpu", "resnet", "r.fp16", 100.0)}}};
  // The one usable benchmark is saved first, so the search has to pass over all the later rows: a
  // diagnostics run, broken JSON, a deleted file, a list and a config that is no map.
  save("a.json", pyJsonDumps(benchmark));
  save("diag.json", pyJsonDumps(Map{{"config", Map{{"mode", "diagnostics"}}}, {"entries", List{}}}));
  save("bad.json", "{not json");
  std::filesystem::path gone = save("gone.json", "{}");
  std::filesystem::remove(gone);
  save("list.json", "[1, 2]");
  save("odd-config.json", pyJsonDumps(Map{{"config", "benchmark"}}));

  std::optional<Map> last = lastBenchmarkRecord(data.path());
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, benchmark);

  RunConfig c = diagnosticsConfig(*last, std::vector<std::string>{"coreml"});
  EXPECT_EQ(c.mode, "diagnostics");
  EXPECT_TRUE(c.quick);
  EXPECT_FALSE(c.peak);
  EXPECT_EQ(c.measure.probes, "standard");
  EXPECT_EQ(c.backends, (std::vector<std::string>{"coreml"}));
  // r.fp16 is the record's single entry, so it is also the fastest that passes.
  EXPECT_EQ(c.variants, (std::vector<std::string>{"coreml:cpu@r.fp16"}));

  // Nothing chosen: no variant filter at all.
  RunConfig open = diagnosticsConfig(Value(), std::nullopt);
  EXPECT_FALSE(open.variants);
  EXPECT_FALSE(open.backends);
  EXPECT_EQ(open.roles, (std::vector<std::string>{"cpu", "gpu", "npu"}));
}

}  // namespace
}  // namespace velkora
