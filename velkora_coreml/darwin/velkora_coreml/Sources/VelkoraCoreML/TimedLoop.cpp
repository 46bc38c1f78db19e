// The timed loop: warm-up, timed predictions until the end condition, kept
// outputs, progress and stop.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "plugin.hpp"
#include "velkora/coreml/dispatch.hpp"
#include "velkora/engine_kit_documents.hpp"
#include "velkora/formats/scope_guard.hpp"

using namespace velkora;
using namespace velkora::coreml_plugin;

namespace {

// A whole number written as a double counts as an integer: 30.0 gives 30, while 2.5, text or a
// missing key gives the default.
std::int64_t intOption(const Map& m, std::string_view key, std::int64_t dflt) {
  const Value* v = m.find(key);
  if (!v) return dflt;
  if (v->isInt()) return v->asInt();
  if (v->isDouble()) {
    const double d = v->asDouble();
    // The bound lies below 2^63, about 9.22e18, so the cast cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
  }
  return dflt;
}

// Zero and negative values are accepted; as min_seconds they leave min_iters alone to decide the
// end.
double secondsOption(const Map& m, std::string_view key, double dflt) {
  const Value* v = m.find(key);
  if (v && v->isNumber() && std::isfinite(v->asDouble())) return v->asDouble();
  return dflt;
}

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// A kept result as arrays of its own. The prediction's outputs then go back
// to the allocator at once, so the next timed call reuses their memory: were
// they kept, that call would write its outputs into memory the process has
// never touched, a page fault every 4 KiB (tens of milliseconds for the
// large chains), which a bare loop never pays.
std::shared_ptr<const cm::MLFeatureProvider> ownCopy(const cm::MLFeatureProvider& result) {
  std::map<std::string, std::shared_ptr<const cm::MLFeatureValue>> features;
  for (const auto& name : result.featureNames()) {
    auto value = result.featureValueForName(name);
    if (const cm::MLMultiArray* a = value ? value->multiArrayValue() : nullptr) {
      // Takes over the strides too, so one copy of the whole storage, padding included, puts each
      // element where it was. Packing is left to writeList, after the timing.
      cm::MLMultiArray copy(a->shape(), a->dataType(), a->strides());
      if (a->storageBytes() > 0) std::memcpy(copy.dataPointer(), a->dataPointer(), a->storageBytes());
      value = cm::MLFeatureValue::featureValueWithMultiArray(std::move(copy));
    }
    features[name] = std::move(value);
  }
  return std::make_shared<cm::MLDictionaryFeatureProvider>(std::move(features));
}

}  // namespace

// Returns 0 when done, 3 when stopped by the flag or the progress callback, or the status from
// setError. The output pointers are written only on the way to 0; a stopped run drops its
// latencies and kept results.
extern "C" int32_t vk_coreml_session_timed_loop(void* s, const vk_tensors* in, int32_t n_sets, const char* options_json,
                                                const int32_t* keep, int32_t n_keep, const int32_t* stop,
                                                vk_progress_fn progress, void* user, double** lat_out,
                                                int32_t* n_lat_out, char** checkpoints_out, vk_tensors** kept_out,
                                                char** err) {
  const auto session = sessionOf(s);
  if (!session) return kit::setError(err, "timed loop: no session");
  const Map options = kit::parseObject(options_json);
  const std::int64_t warmup = std::max<std::int64_t>(intOption(options, "warmup_iters", 10), 0);
  const double minSeconds = secondsOption(options, "min_seconds", 4.0);
  const std::int64_t minIters = intOption(options, "min_iters", 30);
  // The cap keeps iteration numbers and the latency count within the int32 casts below.
  const std::int64_t maxIters = std::min<std::int64_t>(intOption(options, "max_iters", 20000), INT32_MAX);
  std::set<std::int32_t> keepSet;
  if (keep && n_keep > 0) keepSet.insert(keep, keep + n_keep);

  try {
    const auto sets = providers(in, n_sets);
    // Also protects the modulo by sets.size() in both loops.
    if (sets.empty()) return kit::setError(err, "timed loop: no input sets", VK_STATUS_NO_INPUT_SETS);
    const auto& model = *session->model;
    for (std::int64_t w = 0; w < warmup; ++w)
      model.predictionFromFeatures(*sets[static_cast<std::size_t>(w) % sets.size()]);

    std::vector<double> latencies;
    // Clamped at both ends: a negative max_iters would turn into a huge size, and a very large one
    // would reserve gigabytes up front. Longer runs grow the vector, outside the timed interval.
    latencies.reserve(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(maxIters, 0), 100000)));
    std::vector<std::pair<std::int32_t, std::shared_ptr<const cm::MLFeatureProvider>>> kept;
    kit::LoopProgress reporter(progress, user, minSeconds, minIters);
    // Read after the warm-up, which therefore does not count towards min_seconds.
    const double t0 = seconds(cm::uptimeNanoseconds());
    for (std::int64_t i = 0;; ++i) {
      if (vk_coreml_stop_requested(stop)) return 3;
      const double ts = seconds(cm::uptimeNanoseconds());
      auto result = model.predictionFromFeatures(*sets[static_cast<std::size_t>(i) % sets.size()]);
      // Read directly after the prediction, so copying a kept result and reporting progress stay
      // out of the latency, though they do count in elapsed.
      const double te = seconds(cm::uptimeNanoseconds());
      latencies.push_back(te - ts);
      // Numbers are zero-based and leave out the warm-up: 0 is the first timed prediction. Numbers
      // the run never reaches have no entry in kept.
      if (keepSet.count(static_cast<std::int32_t>(i)))
        kept.emplace_back(static_cast<std::int32_t>(i), ownCopy(*result));
      const std::int64_t n = i + 1;
      // Tested before the minimums, so max_iters wins over them: 10 with min_iters 30 ends after
      // 10. It comes after the prediction, so even 0 or less runs one.
      if (n >= maxIters) break;
      const double elapsed = te - t0;
      // Both minimums must hold. At 5 ms a prediction, the defaults reach 30 iterations after 0.15
      // s but go on to about 800 to fill 4 s.
      if (n >= minIters && elapsed >= minSeconds) break;
      if (reporter.report(elapsed, n)) return 3;
    }
    reporter.finish();

    // Everything that can fail comes first; only then is anything handed out.
    vk_tensors* keptRecord = nullptr;
    // Captures the pointer by reference, so it releases whatever the variable holds if a later
    // step throws.
    ScopeGuard releaseKept([&] { kit::freeTensors(keptRecord, 1); });
    if (kept_out) {
      std::vector<std::shared_ptr<const cm::MLFeatureProvider>> results;
      for (auto& k : kept) results.push_back(k.second);
      keptRecord = writeList(results);
    }
    double* lat = nullptr;
    ScopeGuard releaseLatencies([&] { std::free(lat); });
    if (lat_out) lat = kit::heapDoubles({latencies.data(), latencies.size()});
    char* checkpoints = nullptr;
    if (checkpoints_out) {
      List doc;
      std::int64_t first = 0;
      // Locates each kept iteration in the flat kept record. With iterations 0 and 5 kept and two
      // arrays each, the entries are first 0, count 2 and first 2, count 2.
      for (const auto& [iter, result] : kept) {
        const std::int64_t count = multiArrayFeatureCount(*result);
        doc.push_back(Map{{"iter", iter}, {"count", count}, {"first", first}});
        first += count;
      }
      // Built last of the three, so it needs no guard of its own.
      checkpoints = kit::heapText(json(Value(std::move(doc))));
    }
    // From here the blocks belong to the caller, and what follows only stores pointers and a
    // count.
    releaseKept.dismiss();
    releaseLatencies.dismiss();
    if (lat_out) *lat_out = lat;
    if (n_lat_out) *n_lat_out = static_cast<std::int32_t>(latencies.size());
    if (checkpoints_out) *checkpoints_out = checkpoints;
    if (kept_out) *kept_out = keptRecord;
    return 0;
  } catch (...) {
    return kit::setError(err, "timed loop: " + currentError().description());
  }
}
