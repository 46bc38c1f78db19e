// Short extra measurements at the end of an attempt: single-call rate,
// concurrency, batching, wake from idle and, for NPU targets at the deepest
// level, contention with the GPU, reload time and the engine's automatic
// placement.
//
// Every probe runs on the measuring thread, times calls with the harness
// clock and lets Stopped through unchanged. Except for probeRate, a probe
// that cannot run or fails answers nulls (std::nullopt) instead of throwing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

using OptDouble = std::optional<double>;

// Closes and forgets the session, when there is one. A failing close is
// ignored: neither an attempt's outcome nor a probe's depends on it.
void closeQuietly(std::unique_ptr<Session>& session) noexcept;

// The probe time budget in seconds: min_seconds / 6, at least 0.25 (NaN
// gives 0.25).
double probeBudget(double minSeconds) noexcept;
// max(minimum, floor(rate * seconds)) when rate > 0, else the minimum (a NaN
// rate keeps it); nothing when the product cannot be an iteration count
// (infinite, or beyond int32, which is what the engine interface carries).
std::optional<std::int64_t> probeIterations(std::int64_t minimum, double rate, double seconds) noexcept;

struct RateResult {
  double ips = 0.0;       // 1 / mean call seconds
  double medianMs = 0.0;  // median call time in ms
};
// At least 10 calls over the rotation set, until `budget` seconds have
// passed. Catches nothing: a failed call fails the attempt.
RateResult probeRate(Session& session, const std::vector<ArrayMap>& rotation, const StopCheck& stop, double budget);

struct ConcurrencyResult {
  OptDouble parallelX, parIps, parallel4X;
};
ConcurrencyResult concurrencyProbe(Session& session, const ArrayMap& inputs, OptDouble rate, const StopCheck& stop,
                                   double budget);

struct BatchResult {
  OptDouble batchX, batchIps, dispatchMs;
};
BatchResult batchProbe(Session& session, const ArrayMap& inputs, OptDouble rate, const StopCheck& stop,
                       double budget);

struct WakeResult {
  OptDouble wakeMs, wakeX, wake2X;
  std::optional<List> wakeCurve;  // three {"gap_s", "ms", "x"} maps
  OptDouble gateS;
};
// `baseMs`: the rate probe's median call time. Idles 0.05, 0.25 and 0.75 s.
WakeResult wakeProbe(Session& session, const ArrayMap& inputs, OptDouble baseMs, const StopCheck& stop);

struct ContentionResult {
  OptDouble contentionX, contendedIps, rivalIps, heteroX;
};
ContentionResult contentionProbe(Session& session, Session& rival, const ArrayMap& inputs, const ArrayMap& rivalInputs,
                                 const StopCheck& stop, double rate, double budget);

struct RateRatio {
  OptDouble ratio, ips;
};
// Three warm calls, then max(8, floor(rate * budget)) timed calls.
RateRatio rateProbe(Session& session, const ArrayMap& inputs, const StopCheck& stop, double rate, double budget);

// The deep probes: contention against the backend's rival target (when it and
// the rival variant exist), reload time, and the rate on the automatic
// target. Answers only the keys measured, among "contention_x",
// "contended_ips", "rival_ips", "hetero_x", "reload_s", "cache_x", "auto_x",
// "auto_ips".
Map deepProbes(Backend& backend, const Target& target, const Variant& variant, Session& session,
               const ArrayMap& inputs, const ArrayMap& workloadInputs, double loadSeconds, double budget, double rate,
               const StopCheck& stop, const Variant* rivalVariant);

// The nineteen probe keys, in stats order.
const std::vector<const char*>& probeKeys();

}  // namespace velkora
