// Run and measurement configuration: JSON round trips, type rejections and
// the record's "config" description.
#include <gtest/gtest.h>

#include <string>

#include "velkora/definitions/measure_config.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {
namespace {

Value json(std::string_view text) { return parseJson(text); }

std::vector<std::string> keysOf(const Map& m) { return m.keys(); }

TEST(MeasureConfig, JsonFormAndRoundTrip) {
  MeasureConfig c;
  // "prepare_only" is absent here because it is written only when set, and min_seconds keeps its
  // ".0" since it is stored as a double.
  EXPECT_EQ(pyJsonDumps(c.toJson()),
            R"({"min_seconds": 2.0, "min_iters": 30, "max_iters": 20000, "warmup_iters": 10, )"
            R"("probes": "none", "eval": true, "rotate_k": 8})");
  EXPECT_EQ(MeasureConfig::fromJson(c.toJson()), c);

  MeasureConfig prepare = c.copyWith({.prepareOnly = true});
  // When set, the flag goes after the other keys, so their order stays the same in both forms.
  EXPECT_EQ(keysOf(prepare.toJson()).back(), "prepare_only");
  EXPECT_EQ(MeasureConfig::fromJson(prepare.toJson()), prepare);

  // An integer is a number for "min_seconds"; "prepare_only" is on only for
  // an exact true.
  const char* base = R"("min_iters": 10, "max_iters": 5, "warmup_iters": 3, "probes": "deep", "eval": false, "rotate_k": 2)";
  struct Case {
    std::string json;
    double minSeconds;
    bool prepareOnly;
  };
  const Case cases[] = {
      {std::string(R"({"min_seconds": 1, )") + base + "}", 1.0, false},
      {std::string(R"({"min_seconds": 0.5, "prepare_only": true, )") + base + "}", 0.5, true},
      {std::string(R"({"min_seconds": 0.5, "prepare_only": 1, )") + base + "}", 0.5, false},
      {std::string(R"({"min_seconds": 0.5, "prepare_only": "true", )") + base + "}", 0.5, false},
      {std::string(R"({"min_seconds": 0.5, "prepare_only": null, )") + base + "}", 0.5, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.json);
    MeasureConfig m = MeasureConfig::fromJson(json(k.json));
    EXPECT_EQ(m.minSeconds, k.minSeconds);
    EXPECT_EQ(m.prepareOnly, k.prepareOnly);
    EXPECT_EQ(m.minIters, 10);
    // A maximum below the minimum (5 against 10) is kept as given: fromJson checks the types and
    // leaves the relation between the limits alone.
    EXPECT_EQ(m.maxIters, 5);
    EXPECT_EQ(m.warmupIters, 3);
    EXPECT_EQ(m.probes, "deep");
    EXPECT_FALSE(m.eval);
    EXPECT_EQ(m.rotateK, 2);
  }
}

TEST(MeasureConfig, RejectsMissingKeysAndWrongTypes) {
  // Integer fields refuse any floating value, even the whole 30.0 and 8.0, and a boolean does not
  // pass as a number in either direction: true is no count, false is no duration and 1 is no flag.
  const std::pair<const char*, Value> cases[] = {
      {"min_iters", 30.5},   {"min_iters", 30.0}, {"min_iters", true},   {"max_iters", "20000"},
      {"warmup_iters", Value()}, {"rotate_k", 8.0}, {"min_seconds", "2"}, {"min_seconds", false},
      {"probes", 1},         {"eval", 1},         {"eval", "true"},
  };
  for (const auto& [key, bad] : cases) {
    SCOPED_TRACE(std::string(key) + " = " + pyJsonDumps(bad));
    // Starting from a valid default document leaves the replaced key as the only possible cause of
    // the error.
    Map m = MeasureConfig().toJson();
    m.set(key, bad);
    try {
      MeasureConfig::fromJson(m);
      ADD_FAILURE() << "accepted";
    } catch (const TypeError& e) {
      // The message has to contain the JSON key, so that a user can find the bad setting; the
      // exception type alone would not tell which one it was.
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  // "prepare_only" is not in this list because it is optional; the other seven keys have no
  // fallback when read from JSON, although the struct itself has defaults.
  for (const char* key : {"min_seconds", "min_iters", "max_iters", "warmup_iters", "probes", "eval", "rotate_k"}) {
    SCOPED_TRACE(key);
    Map m = MeasureConfig().toJson();
    m.erase(key);
    EXPECT_THROW(MeasureConfig::fromJson(m), TypeError);
  }
  EXPECT_THROW(MeasureConfig::fromJson(json("[]")), TypeError);
}

TEST(MeasureConfig, CopyWithReplacesOnlyWhatIsGiven) {
  // Several fields are moved off their defaults first, so a copy that started from a fresh
  // MeasureConfig would be noticed.
  MeasureConfig c;
  c.probes = "deep";
  c.eval = false;
  c.prepareOnly = true;
  c.maxIters = 77;
  c.rotateK = 3;

  MeasureConfig faster = c.copyWith({.minSeconds = 0.25});
  EXPECT_EQ(faster.minSeconds, 0.25);
  MeasureConfig expected = c;
  expected.minSeconds = 0.25;
  EXPECT_EQ(faster, expected);

  // False and 0 count as given values, so they replace true and 10, and "prepare_only" vanishes
  // from the text. maxIters and rotateK are not named and keep 77 and 3. Designated initialisers
  // must follow the declaration order of the fields.
  MeasureConfig all = c.copyWith({.eval = true, .minIters = 1, .minSeconds = 9.0, .prepareOnly = false,
                                  .probes = "none", .warmupIters = 0});
  EXPECT_EQ(pyJsonDumps(all.toJson()),
            R"({"min_seconds": 9.0, "min_iters": 1, "max_iters": 77, "warmup_iters": 0, )"
            R"("probes": "none", "eval": true, "rotate_k": 3})");
}

TEST(RunConfig, JsonFormAndRoundTrip) {
  RunConfig c;
  // The text pins key order as well as values. Null for "backends", "workloads", "targets" and
  // "variants" stands for a list that was not set, which differs from an empty list.
  EXPECT_EQ(pyJsonDumps(c.toJson()),
            R"({"backends": null, "workloads": null, "roles": ["cpu", "gpu", "npu"], "targets": null, )"
            R"("measure": {"min_seconds": 2.0, "min_iters": 30, "max_iters": 20000, "warmup_iters": 10, )"
            R"("probes": "none", "eval": true, "rotate_k": 8}, "quick": false, "isolation": "process", )"
            R"("extras": false, "repeats": 5, "repeat_seconds": 2.0, "network_seconds": 1.0, "peak": true, )"
            R"("include_known_crashes": false, "variants": null, "mode": "benchmark", "ladder": "all", )"
            R"("large_peak": false})");
  EXPECT_EQ(RunConfig::fromJson(c.toJson()), c);

  RunConfig d;
  d.backends = std::vector<std::string>{"coreml"};
  d.workloads = std::vector<std::string>{};
  d.targets = std::vector<std::string>{"coreml:npu"};
  d.variants = std::vector<std::string>{"coreml:npu@resnet50.coreml.fp16"};
  d.measure.probes = "standard";
  d.quick = true;
  d.repeats = 1;
  d.networkSeconds = 0.75;
  d.mode = "diagnostics";
  d.ladder = "default";
  d.largePeak = true;
  EXPECT_TRUE(d.diagnostics());
  EXPECT_FALSE(c.diagnostics());
  // Goes through real text and the parser, unlike the round trip above, so number and null
  // handling of the JSON layer is covered too.
  RunConfig back = RunConfig::fromJson(json(pyJsonDumps(d.toJson())));
  EXPECT_EQ(back, d);
  ASSERT_TRUE(back.workloads.has_value());  // an empty list stays a list
  EXPECT_TRUE(back.workloads->empty());
}

TEST(RunConfig, FromJsonDefaultsOnlyTheNamedKeys) {
  Map m = RunConfig().toJson();
  // An integer is accepted for this duration. Since "network_seconds" is erased next, it takes the
  // same 3.0 and not the 1.0 of a default-built RunConfig.
  m.set("repeat_seconds", 3);
  m.erase("network_seconds");
  m.erase("mode");
  m.erase("ladder");
  m.erase("large_peak");
  m.erase("backends");
  m.erase("variants");
  RunConfig c = RunConfig::fromJson(m);
  EXPECT_EQ(c.repeatSeconds, 3.0);
  EXPECT_EQ(c.networkSeconds, 3.0);
  EXPECT_EQ(c.mode, "benchmark");
  EXPECT_EQ(c.ladder, "all");
  EXPECT_FALSE(c.largePeak);
  EXPECT_FALSE(c.backends.has_value());

  // An explicit null behaves like a missing key for these four, including the fallback of
  // "network_seconds" to "repeat_seconds".
  for (const char* key : {"network_seconds", "mode", "ladder", "large_peak"}) m.set(key, Value());
  RunConfig nulls = RunConfig::fromJson(m);
  EXPECT_EQ(nulls.networkSeconds, 3.0);
  EXPECT_EQ(nulls.mode, "benchmark");
  EXPECT_EQ(nulls.ladder, "all");
  EXPECT_FALSE(nulls.largePeak);
}

TEST(RunConfig, RejectsMissingKeysAndWrongTypes) {
  // A nullable list still has to be a list of texts when present: a bare "coreml", a list holding
  // null and an empty map are all refused. "roles" may not be null at all.
  const std::pair<const char*, Value> bad[] = {
      {"repeats", 5.0},          {"repeats", "5"},           {"roles", Value()},        {"roles", "cpu"},
      {"roles", List{"cpu", 1}}, {"backends", "coreml"},     {"targets", List{Value()}}, {"variants", Map{}},
      {"quick", 0},              {"isolation", Value()},     {"repeat_seconds", "2"},   {"network_seconds", "1"},
      {"mode", 1},               {"ladder", false},          {"large_peak", 0},         {"peak", "yes"},
      {"include_known_crashes", Value()}, {"measure", "fast"}, {"extras", List{}},
  };
  for (const auto& [key, value] : bad) {
    SCOPED_TRACE(std::string(key) + " = " + pyJsonDumps(value));
    Map m = RunConfig().toJson();
    m.set(key, value);
    EXPECT_THROW(RunConfig::fromJson(m), TypeError);
  }
  // These keys have no default on reading, in contrast to the ones erased in the test before.
  for (const char* key : {"roles", "measure", "quick", "isolation", "extras", "repeats", "repeat_seconds", "peak",
                          "include_known_crashes"}) {
    SCOPED_TRACE(key);
    Map m = RunConfig().toJson();
    m.erase(key);
    EXPECT_THROW(RunConfig::fromJson(m), TypeError);
  }
  // The nested measurement settings are checked by the same strict rules, so 30.5 for a count
  // fails the whole configuration.
  Map nested = RunConfig().toJson();
  nested["measure"]["min_iters"] = 30.5;
  EXPECT_THROW(RunConfig::fromJson(nested), TypeError);
}

Variant peakVariant(const std::string& id, const std::string& format, const std::string& precision) {
  Variant v;
  v.id = id;
  v.format = format;
  v.precision = precision;
  v.path = "/nonexistent/velkora/" + id;  // described whether or not present
  return v;
}

// Mixes what describePeak has to tell apart: two standard peak workloads, one of them without a
// shape, an ordinary network between them and a peak workload of the large tier.
Suite peakSuite() {
  Suite s;
  s.peakVersion = "1";
  Workload a;
  a.id = "peak_a";
  a.kind = "peak";
  a.shape = std::vector<std::int64_t>{2048, 2048, 4};
  a.variants = {peakVariant("a.mlx.fp16", "mlx", "fp16"), peakVariant("a.mlx.bf16", "mlx", "bf16")};
  Workload net;
  net.id = "net";
  net.variants = {peakVariant("net.onnx.fp32", "onnx", "fp32")};
  Workload b;
  b.id = "peak_b";
  b.kind = "peak";
  b.variants = {peakVariant("b.coreml.fp16", "coreml", "fp16"), peakVariant("b.mlx.fp16", "mlx", "fp16")};
  Workload large;
  large.id = "peak_large";
  large.kind = "peak";
  large.tier = "large";
  large.shape = std::vector<std::int64_t>{8192, 4096, 4};
  large.variants = {peakVariant("l.onnx.fp8", "onnx", "fp8")};
  s.workloads = {a, net, b, large};
  return s;
}

TEST(RunConfig, DescribePeakGathersStandardPeakWorkloads) {
  Suite s = peakSuite();
  // The shapes follow workload order, with null for peak_b, which has none. Formats appear in the
  // order first met and gather precisions without repeats: the "fp16" of b.mlx.fp16 is already
  // listed for "mlx". The network and the large tier add nothing, so "onnx" is missing.
  EXPECT_EQ(pyJsonDumps(describePeak(s)),
            R"({"version": "1", "shapes": [[2048, 2048, 4], null], "formats": {"mlx": ["fp16", "bf16"], "coreml": ["fp16"]}})");
  s.peakVersion.reset();
  s.workloads.clear();
  // With no version and no workloads the three keys remain, holding null, an empty list and an
  // empty map.
  EXPECT_EQ(pyJsonDumps(describePeak(s)), R"({"version": null, "shapes": [], "formats": {}})");
}

TEST(RunConfig, DescribeNamesOnlyTheRecordedKeys) {
  const Suite s = peakSuite();
  RunConfig c;
  Map d = c.describe(s);
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"quick", "min_seconds", "min_iters", "probes", "roles", "extras",
                                                  "repeats", "repeat_seconds", "network_seconds", "peak",
                                                  "isolation", "mode"}));
  EXPECT_EQ(d.at("peak"), Value(describePeak(s)));
  EXPECT_EQ(d.at("min_seconds"), Value(2.0));

  struct Case {
    const char* name;
    // A plain function pointer is enough here, because lambdas without captures convert to one.
    void (*change)(RunConfig&);
    const char* tail;  // the description from "isolation" on, without the peak
  };
  const Case cases[] = {
      {"default ladder", [](RunConfig& r) { r.ladder = "default"; },
       R"("isolation": "process", "mode": "benchmark", "ladder": "default"})"},
      {"variants, ladder and large peak in that order",
       [](RunConfig& r) {
         // The fields are set in an order different from the expected text, which shows that
         // describe() fixes the key order itself.
         r.largePeak = true;
         r.ladder = "default";
         r.variants = std::vector<std::string>{"a.mlx.fp16"};
         r.mode = "diagnostics";
       },
       R"("isolation": "process", "mode": "diagnostics", "variants": ["a.mlx.fp16"], "ladder": "default", "large_peak": true})"},
      {"an empty variants list is still set", [](RunConfig& r) { r.variants = std::vector<std::string>{}; },
       R"("isolation": "process", "mode": "benchmark", "variants": []})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RunConfig r;
    k.change(r);
    std::string text = pyJsonDumps(r.describe(s));
    // If "isolation" were missing, find() would return npos and substr() would throw
    // std::out_of_range, so the test would fail rather than compare a wrong tail.
    std::string tail = text.substr(text.find("\"isolation\""));
    EXPECT_EQ(tail, k.tail);
  }

  // With peak off the "peak" key stays and holds null, even though the suite has peak workloads.
  // The quick flag is only reported: "repeats" still reads 5. The iteration count comes from the
  // nested measurement settings.
  RunConfig off;
  off.peak = false;
  off.quick = true;
  off.measure.minIters = 10;
  EXPECT_EQ(pyJsonDumps(off.describe(s)),
            R"({"quick": true, "min_seconds": 2.0, "min_iters": 10, "probes": "none", "roles": ["cpu", "gpu", "npu"], )"
            R"("extras": false, "repeats": 5, "repeat_seconds": 2.0, "network_seconds": 1.0, "peak": null, )"
            R"("isolation": "process", "mode": "benchmark"})");
}

}  // namespace
}  // namespace velkora
