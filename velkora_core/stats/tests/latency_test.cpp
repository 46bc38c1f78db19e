// Latency statistics against tables that NumPy computed
// (oracles/make_latency_oracle.py writes oracles/latency_oracle.json).
#include "velkora/stats/latency.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {
namespace {

Value loadOracle() {
  std::ifstream in(std::string(VELKORA_ORACLE_DIR) + "/latency_oracle.json");
  std::stringstream text;
  text << in.rdbuf();
  return parseJson(text.str());
}

std::vector<double> doubles(const Value& list) {
  std::vector<double> out;
  for (const Value& v : list.asList()) out.push_back(v.asDouble());
  return out;
}

// Doubles must agree to the last bit; integers and lists by kind and value.
void expectSame(const Value& got, const Value& want, const std::string& key) {
  SCOPED_TRACE(key);
  if (want.isDouble()) {
    ASSERT_TRUE(got.isDouble());
    EXPECT_EQ(got.asDouble(), want.asDouble());
  } else if (want.isList()) {
    ASSERT_TRUE(got.isList());
    ASSERT_EQ(got.asList().size(), want.asList().size());
    for (std::size_t i = 0; i < want.asList().size(); ++i)
      expectSame(got.asList()[i], want.asList()[i], key + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(got, want);
  }
}

TEST(LatencyStats, MatchesNumPyTables) {
  const Value oracle = loadOracle();
  ASSERT_GE(oracle.asList().size(), 7u);
  for (const Value& c : oracle.asList()) {
    SCOPED_TRACE(c["name"].asString());
    const std::vector<double> latencies = doubles(c["latencies"]);
    const Map stats = latencyStats(latencies);
    const Map& want = c["stats"].asMap();
    EXPECT_EQ(stats.keys(), want.keys());
    for (const auto& [key, value] : want) {
      ASSERT_TRUE(stats.contains(key)) << key;
      expectSame(stats.at(key), value, key);
    }
    const BurstAndDrift bd = burstAndDrift(latencies);
    EXPECT_EQ(bd.burstMs, c["burst_ms"].asDouble());
    EXPECT_EQ(bd.drift, c["drift"].asDouble());
  }
}

TEST(LatencyStats, EdgeShapes) {
  // n = 100: 40 timeline chunks; the first 20 hold 3 values, the last 20 hold 2.
  std::vector<double> hundred(100);
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = i < 61 ? 0.001 : 0.002;
  const Map stats = latencyStats(hundred);
  const List& timeline = stats.at("timeline_ms").asList();
  ASSERT_EQ(timeline.size(), 40u);
  EXPECT_EQ(timeline[19].asDouble(), 1.0);  // values 57..59
  EXPECT_EQ(timeline[20].asDouble(), 1.5);  // values 60 and 61; chunks of 3 here would cut elsewhere
  EXPECT_EQ(stats.at("lat_hist").asList().size(), 24u);

  // n = 3: no timeline; the thirds are single calls.
  const Map three = latencyStats(std::vector<double>{0.004, 0.009, 0.002});
  EXPECT_TRUE(three.at("timeline_ms").isNull());
  EXPECT_EQ(three.at("sustain_pct").asDouble(), 0.004 / 0.002 * 100.0);
}

TEST(BurstAndDrift, BurstWindowAndDriftFloor) {
  // The fourth call starts at exactly 0.4 s and is not part of the burst;
  // with it the median would be 150 ms.
  EXPECT_EQ(burstAndDrift(std::vector<double>{0.1, 0.1, 0.2, 0.9, 0.9}).burstMs, 100.0);
  // A window closes after three calls of 0.1 s; the last, unfinished window
  // is dropped, so one window remains and drift stays 1 (not 0.2 / 0.1).
  EXPECT_EQ(burstAndDrift(std::vector<double>{0.1, 0.1, 0.1, 0.2}).drift, 1.0);
}

TEST(LatencyStats, EmptyListFails) {
  EXPECT_THROW(latencyStats({}), StateError);
  EXPECT_THROW(burstAndDrift({}), StateError);
}

}  // namespace
}  // namespace velkora
