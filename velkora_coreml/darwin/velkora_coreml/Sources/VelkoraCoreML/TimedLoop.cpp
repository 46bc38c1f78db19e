// The timed loop: warm-up, timed predictions until the end condition, kept
// outputs, progress and stop.
#include <algorithm>
#include <cmath>
#include <set>

#include "plugin.hpp"
#include "velkora/coreml/dispatch.hpp"

using namespace velkora;
using namespace velkora::coreml_plugin;

namespace {

std::int64_t intOption(const Map& m, std::string_view key, std::int64_t dflt) {
  const Value* v = m.find(key);
  if (!v) return dflt;
  if (v->isInt()) return v->asInt();
  if (v->isDouble()) {
    const double d = v->asDouble();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
  }
  return dflt;
}

double secondsOption(const Map& m, std::string_view key, double dflt) {
  const Value* v = m.find(key);
  if (v && v->isNumber() && std::isfinite(v->asDouble())) return v->asDouble();
  return dflt;
}

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

extern "C" int32_t vk_coreml_session_timed_loop(void* s, const vk_tensors* in, int32_t n_sets, const char* options_json,
                                                const int32_t* keep, int32_t n_keep, const int32_t* stop,
                                                vk_progress_fn progress, void* user, double** lat_out,
                                                int32_t* n_lat_out, char** checkpoints_out, vk_tensors** kept_out,
                                                char** err) {
  const auto session = sessionOf(s);
  if (!session) {
    setErr(err, "timed loop: no session");
    return 1;
  }
  const Map options = parseObject(options_json);
  const std::int64_t warmup = std::max<std::int64_t>(intOption(options, "warmup_iters", 10), 0);
  const double minSeconds = secondsOption(options, "min_seconds", 4.0);
  const std::int64_t minIters = intOption(options, "min_iters", 30);
  const std::int64_t maxIters = std::min<std::int64_t>(intOption(options, "max_iters", 20000), INT32_MAX);
  std::set<std::int32_t> keepSet;
  if (keep && n_keep > 0) keepSet.insert(keep, keep + n_keep);

  try {
    const auto sets = providers(in, n_sets);
    if (sets.empty()) {
      setErr(err, "timed loop: no input sets");
      return 4;
    }
    const auto& model = *session->model;
    for (std::int64_t w = 0; w < warmup; ++w)
      model.predictionFromFeatures(*sets[static_cast<std::size_t>(w) % sets.size()]);

    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(maxIters, 0), 100000)));
    std::vector<std::pair<std::int32_t, std::shared_ptr<const cm::MLFeatureProvider>>> kept;
    double lastFraction = 0;
    const double t0 = seconds(cm::uptimeNanoseconds());
    for (std::int64_t i = 0;; ++i) {
      if (vk_coreml_stop_requested(stop)) return 3;
      const double ts = seconds(cm::uptimeNanoseconds());
      auto result = model.predictionFromFeatures(*sets[static_cast<std::size_t>(i) % sets.size()]);
      const double te = seconds(cm::uptimeNanoseconds());
      latencies.push_back(te - ts);
      if (keepSet.count(static_cast<std::int32_t>(i)))
        kept.emplace_back(static_cast<std::int32_t>(i), std::move(result));
      const std::int64_t n = i + 1;
      if (n >= maxIters) break;
      const double elapsed = te - t0;
      if (n >= minIters && elapsed >= minSeconds) break;
      if (progress) {
        const double timeShare = minSeconds > 0 ? elapsed / minSeconds : 0.0;
        const double countShare = minIters > 0 ? static_cast<double>(n) / static_cast<double>(minIters) : 1.0;
        const double fraction = std::min(std::max(timeShare, countShare), 1.0);
        if (fraction - lastFraction >= 0.02) {
          lastFraction = fraction;
          if (vk_coreml_call_progress(progress, user, fraction) != 0) return 3;
        }
      }
    }
    if (progress) vk_coreml_call_progress(progress, user, 1.0);

    if (lat_out) {
      auto* lat = static_cast<double*>(checkedAlloc(std::max<std::size_t>(latencies.size(), 1) * sizeof(double)));
      std::copy(latencies.begin(), latencies.end(), lat);
      *lat_out = lat;
    }
    if (n_lat_out) *n_lat_out = static_cast<std::int32_t>(latencies.size());
    if (checkpoints_out) {
      List doc;
      std::int64_t first = 0;
      for (const auto& [iter, result] : kept) {
        const std::int64_t count = multiArrayFeatureCount(*result);
        doc.push_back(Map{{"iter", iter}, {"count", count}, {"first", first}});
        first += count;
      }
      *checkpoints_out = heapText(json(Value(std::move(doc))));
    }
    if (kept_out) {
      std::vector<std::shared_ptr<const cm::MLFeatureProvider>> results;
      for (auto& k : kept) results.push_back(k.second);
      auto* record = static_cast<vk_tensors*>(checkedAlloc(sizeof(vk_tensors)));
      write(results, record);
      *kept_out = record;
    }
    return 0;
  } catch (...) {
    setErr(err, "timed loop: " + currentError().description());
    return 1;
  }
}
