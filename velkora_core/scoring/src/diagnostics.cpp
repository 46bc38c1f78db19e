/*
 * Chooses what a diagnostics run should measure and builds its settings. The history is walked
 * from newest to oldest until a readable benchmark record turns up. Given a record, the fastest
 * eligible variant for each pair of target and network is picked, and those picks narrow the run
 * configuration. The mode text set in that configuration is the same one the history walk skips,
 * so a diagnostics run is not taken for a benchmark later.
 */
#include "velkora/scoring/diagnostics.hpp"

#include <fstream>
#include <sstream>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/scoring/scoring.hpp"

namespace velkora {

namespace {

// A missing file, a read error, bad JSON and a non-object all answer none, so the caller can move
// on to an older row. The regular-file test comes before the open because opening a FIFO could
// block.
std::optional<Map> readRecord(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  try {
    Value v = parseJson(text.str());
    if (!v.isMap()) return std::nullopt;
    return std::move(v.asMap());
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Map> lastBenchmarkRecord(const std::filesystem::path& dataFolder) {
  List rows = loadHistory(dataFolder);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const Value& path = (*it)["path"];
    if (!path.isString() || path.asString().empty()) continue;
    std::optional<Map> record = readRecord(path.asString());
    if (!record) continue;
    // A record without any config counts as a benchmark, while one whose config is not a map is
    // passed over.
    const Value* config = record->find("config");
    if (!config) return record;
    if (!config->isMap()) continue;
    const Value& mode = (*config)["mode"];
    if (!(mode.isString() && mode.asString() == "diagnostics")) return record;
  }
  return std::nullopt;
}

std::vector<std::string> fastestPassing(const Value& record) {
  struct Best {
    std::string key;
    double ips;
    std::string choice;
  };
  std::vector<Best> best;
  const Value& entries = record["entries"];
  if (!entries.isList()) return {};
  for (const Value& e : entries.asList()) {
    if (!e.isMap()) continue;
    if (e["kind"].isString() && e["kind"].asString() == "peak") continue;
    std::string workload = e["workload"].isString() ? e["workload"].asString() : pyStr(e["workload"]);
    if (workload.starts_with("peak_")) continue;
    bool counts = false;
    try {
      // Passing either gate is enough, so an entry with "gate_pass" false can still count when
      // "gate_pass_strict" is true.
      counts = eligible(e, "any") || eligible(e, "any", true);
    } catch (const TypeError&) {
      continue;  // stats of the wrong kind: never chosen
    }
    if (!counts) continue;
    const Value& ips = e["stats"]["ips"];
    double value = ips.isNumber() ? ips.asDouble() : 0.0;
    std::string target = e["target"].isString() ? e["target"].asString() : pyStr(e["target"]);
    std::string variant = e["variant_id"].isString() ? e["variant_id"].asString() : pyStr(e["variant_id"]);
    std::string key = target + "|" + workload;
    auto it = std::find_if(best.begin(), best.end(), [&](const Best& b) { return b.key == key; });
    // Both the fallback rate and the starting best are 0.0 and the comparison is strict, so zero,
    // negative and NaN rates are never chosen. Ties keep the earlier entry: rates 100, 120, 120
    // end with the second.
    double current = it == best.end() ? 0.0 : it->ips;
    if (!(value > current)) continue;
    if (it == best.end()) {
      best.push_back(Best{key, value, target + "@" + variant});
    } else {
      // Overwriting in place keeps the slot's position, which preserves the order of first
      // appearance.
      it->ips = value;
      it->choice = target + "@" + variant;
    }
  }
  std::vector<std::string> out;
  for (Best& b : best) out.push_back(std::move(b.choice));
  return out;
}

RunConfig diagnosticsConfig(const Value& record, const std::optional<std::vector<std::string>>& backends) {
  std::vector<std::string> variants = fastestPassing(record);
  RunConfig c;
  c.backends = backends;
  c.workloads = std::nullopt;
  c.roles = {"cpu", "gpu", "npu"};
  c.targets = std::nullopt;
  c.measure.minSeconds = 2.0;
  c.measure.minIters = 30;
  c.measure.maxIters = 20000;
  c.measure.warmupIters = 10;
  c.measure.probes = "standard";
  c.measure.eval = true;
  c.measure.rotateK = 8;
  c.measure.prepareOnly = false;
  // This alone makes comparability() give a reason against comparing the record.
  c.quick = true;
  c.isolation = "process";
  c.extras = false;
  c.repeats = 5;
  c.repeatSeconds = 2.0;
  c.networkSeconds = 1.0;
  c.peak = false;
  c.includeKnownCrashes = false;
  // With nothing chosen, the field keeps its default instead of becoming an empty list.
  if (!variants.empty()) c.variants = std::move(variants);
  c.mode = "diagnostics";
  c.ladder = "all";
  c.largePeak = false;
  return c;
}

}  // namespace velkora
