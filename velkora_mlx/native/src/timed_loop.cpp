// The timed loop: warm-up, timed calls until the end condition, kept
// outputs, progress and stop.
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>
#include <set>

#include "plugin.hpp"
#include "velkora/engine_kit_documents.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/mlx_plugin.h"

namespace velkora::mlxplugin {

namespace {

// Measures a session's latency by calling its function repeatedly over prepared input sets. The
// options are read first; then, under the session's lock, the sets are converted and evaluated,
// the warm-up runs untimed and the timed calls follow until the end condition or a stop.
// runChecked evaluates the outputs before it returns, so a latency covers the finished
// computation. The results are built completely before any result pointer is written, so a stop or
// an error leaves those pointers untouched.
struct LoopOptions {
  std::int64_t warmupIters = 10;
  double minSeconds = 4.0;
  std::int64_t minIters = 30;
  std::int64_t maxIters = 20000;
};

// A key that is absent or has a value of another type keeps its default.
LoopOptions readOptions(const char* text) {
  LoopOptions o;
  const Value doc = kit::parseObject(text);
  if (doc["warmup_iters"].isInt()) o.warmupIters = doc["warmup_iters"].asInt();
  if (doc["min_seconds"].isNumber()) o.minSeconds = doc["min_seconds"].asDouble();
  if (doc["min_iters"].isInt()) o.minIters = doc["min_iters"].asInt();
  if (doc["max_iters"].isInt()) o.maxIters = doc["max_iters"].asInt();
  // The count of timed calls is handed out as an int32.
  o.maxIters = std::min<std::int64_t>(o.maxIters, INT32_MAX);
  return o;
}

// Seconds of the monotonic clock; each reading converted before differences
// are taken.
double clockSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return static_cast<double>(ns) / 1e9;
}

// iter is the zero-based index of the timed call, warm-up not counted; outputs follow the order of
// session->outputs.
struct Kept {
  std::int32_t iter;
  std::vector<mx::Array> outputs;
};

// Kept outputs as arrays of their own: the call's outputs then go back to
// the allocator at once and the next timed call reuses their memory, where a
// kept output would have it write into memory the process never touched (a
// page fault every 4 KiB, which a bare loop never pays).
std::vector<mx::Array> ownCopies(const std::vector<mx::Array>& outputs) {
  std::vector<mx::Array> copies;
  copies.reserve(outputs.size());
  for (const mx::Array& o : outputs) {
    const std::vector<std::uint8_t> bytes = o.bytes();
    copies.emplace_back(bytes.data(), bytes.size(), o.shape(), o.dtype());
  }
  return copies;
}

}  // namespace

}  // namespace velkora::mlxplugin

using namespace velkora::mlxplugin;
using velkora::List;
using velkora::Map;

extern "C" int32_t vk_mlx_session_timed_loop(void* s, const vk_tensors* in, int32_t n_sets, const char* options_json,
                                             const int32_t* keep, int32_t n_keep, const int32_t* stop,
                                             vk_progress_fn progress, void* user, double** lat_out,
                                             int32_t* n_lat_out, char** checkpoints_out, vk_tensors** kept_out,
                                             char** err) {
  if (s == nullptr) return kit::setError(err, "timed loop: no session");
  const std::shared_ptr<Session> session = static_cast<SessionHandle*>(s)->session;
  try {
    const LoopOptions o = readOptions(options_json);
    // As a set, repeated or unordered indices do no harm, and an index the loop does not reach
    // simply yields no kept output.
    std::set<std::int32_t> keepSet;
    if (keep != nullptr)
      for (std::int32_t i = 0; i < n_keep; ++i) keepSet.insert(keep[i]);

    std::lock_guard lock(session->lock);
    if (n_sets < 1)
      return kit::setError(err, "timed loop: no input sets (k = " + std::to_string(n_sets) + ")",
                           VK_STATUS_NO_INPUT_SETS);
    if (in == nullptr) return kit::setError(err, "timed loop: no input record");

    // The sets lie one after another in the record: 6 tensors for 3 sets give 2 each, and set 1
    // starts at item 2.
    const std::int32_t perSet = std::max(in->count, 0) / n_sets;
    std::vector<std::vector<mx::Array>> sets;
    for (std::int32_t k = 0; k < n_sets; ++k) sets.push_back(makeInputArrays(*in, k * perSet, perSet, session->inputs));
    // Evaluated up front, so that preparing an input is not charged to the first call that uses
    // it.
    for (const auto& set : sets) mx::eval(set);

    const auto k = static_cast<std::size_t>(n_sets);
    // Sets are used in rotation: with 3 of them the calls take 0, 1, 2, 0 and so on. The outputs
    // are dropped, but a failure still ends the loop.
    for (std::int64_t w = 0; w < o.warmupIters; ++w) runChecked(*session, sets[static_cast<std::size_t>(w) % k]);

    std::vector<double> latencies;
    // Reserving keeps reallocation out of the loop for up to 100000 calls. The lower bound matters
    // because a negative max_iters would become a huge size_t.
    latencies.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(o.maxIters, 1, 100000)));
    std::vector<Kept> kept;
    kit::LoopProgress reporter(progress, user, o.minSeconds, o.minIters);
    const double t0 = clockSeconds();
    // A stop requested during the warm-up is noticed here, before the first timed call.
    if (vk_stop_requested(stop)) return VK_STATUS_STOPPED;
    for (std::int64_t i = 0;; ++i) {
      const double ts = clockSeconds();
      std::vector<mx::Array> outputs = runChecked(*session, sets[static_cast<std::size_t>(i) % k]);
      // Read before the outputs are copied, so keeping them adds nothing to this latency; the
      // copying does count towards the elapsed time of later calls.
      const double te = clockSeconds();
      latencies.push_back(te - ts);
      if (keepSet.count(static_cast<std::int32_t>(i)))
        kept.push_back({static_cast<std::int32_t>(i), ownCopies(outputs)});

      const std::int64_t n = i + 1;
      const double elapsed = te - t0;
      // With the defaults, 20 calls in 5 s go on to 30, 500 calls in 3 s go on to 4 s, and 20000
      // calls end it regardless. The test follows the call, so at least one call is timed even
      // when max_iters is 0. It also precedes the stop checks, so a run that has just completed is
      // not discarded.
      if (n >= o.maxIters || (n >= o.minIters && elapsed >= o.minSeconds)) break;
      if (reporter.report(elapsed, n)) return VK_STATUS_STOPPED;
      if (vk_stop_requested(stop)) return VK_STATUS_STOPPED;
    }
    reporter.finish();

    // Everything that can fail comes first; only then is anything handed out,
    // and only what the caller has a place for.
    vk_tensors* keptRecord = nullptr;
    // Captures the pointer by reference, so it covers the record allocated further down and frees
    // it if a later step throws.
    velkora::ScopeGuard releaseKept([&] { kit::freeTensors(keptRecord, 1); });
    if (kept_out != nullptr) {
      std::vector<std::pair<std::string, mx::Array>> pairs;
      for (const Kept& kc : kept)
        for (std::size_t j = 0; j < kc.outputs.size(); ++j) pairs.emplace_back(session->outputs[j], kc.outputs[j]);
      // Zeroed, so the guard finds an empty record if exportTensors fails before filling it.
      keptRecord = static_cast<vk_tensors*>(std::calloc(1, sizeof(vk_tensors)));
      if (keptRecord == nullptr) throw std::bad_alloc();
      exportTensors(pairs, *keptRecord);
    }
    double* lat = nullptr;
    velkora::ScopeGuard releaseLatencies([&] { std::free(lat); });
    if (lat_out != nullptr) lat = kit::heapDoubles(latencies);
    char* checkpoints = nullptr;
    if (checkpoints_out != nullptr) {
      List doc;
      const auto per = static_cast<std::int64_t>(session->outputs.size());
      std::int64_t j = 0;
      // The kept record is flat: with 2 outputs per call and calls 0 and 10 kept, the entries have
      // first 0 and 2, each with count 2.
      for (const Kept& kc : kept) doc.push_back(Map{{"iter", kc.iter}, {"first", j++ * per}, {"count", per}});
      // Needs no guard of its own, being the last step that can fail.
      checkpoints = kit::heapText(jsonString(doc));
    }
    // From here on nothing throws, and the blocks pass to the caller, who has to release them.
    releaseKept.dismiss();
    releaseLatencies.dismiss();
    if (lat_out != nullptr) *lat_out = lat;
    if (n_lat_out != nullptr) *n_lat_out = static_cast<std::int32_t>(latencies.size());
    if (checkpoints_out != nullptr) *checkpoints_out = checkpoints;
    if (kept_out != nullptr) *kept_out = keptRecord;
    return VK_STATUS_OK;
  } catch (const std::exception& e) {
    kit::setError(err, std::string("timed loop: ") + e.what());
  } catch (...) {
    kit::setError(err, "timed loop: failed");
  }
  return VK_STATUS_ERROR;
}
