// The measurement harness: one attempt of one variant on one engine target.
// Opens a session, warms it up, lets the engine run the timed loop, derives
// latency, throughput and work figures, checks outputs against the
// reference, runs the evaluation set and the probes, and answers the stats
// map.
//
// Runs on the worker's measuring thread, one attempt at a time; it blocks
// until the attempt ends. The session is closed on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/measure_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// Receives a shallow copy of the stats right after the timed loop and the
// output check, before the evaluation pass and the probes.
using PartialFn = std::function<void(const Map& stats)>;

struct MeasureOptions {
  ProgressFn progress;                 // optional
  PartialFn partial;                   // optional
  StopCheck stopCheck;                 // optional
  const ArrayMap* reference = nullptr;  // replaces the workload's reference
  const Variant* rivalVariant = nullptr;  // for the deep contention probe
};

struct MeasureResult {
  // The stats map, the prepare-only map {"load_s", "prepared"} or the failure
  // map {"error": describeError text}.
  Map stats;
  // The cold call's outputs, when eval is true and the attempt completed
  // (the stats key "_raw_output").
  std::optional<ArrayMap> rawOutput;
};

// Throws Stopped when a stop is requested; every other failure becomes the
// failure map.
MeasureResult measure(Backend& backend, const Target& target, const Workload& workload, const Variant& variant,
                      const MeasureConfig& cfg, const MeasureOptions& options = {});

// The harness clock: monotonic seconds since its first use in the process.
double harnessNow() noexcept;

// How often this process was continued after a stop (SIGCONT). The worker
// program's SIGCONT handler calls noteProcessContinued (async-signal-safe).
// An attempt during whose warm-up and timed loop the count moves was stopped
// midway: measure takes that part again (three times at the most).
void noteProcessContinued() noexcept;
std::uint64_t processContinuations() noexcept;

// Whether outputs kept during the timed loop agree with untimed outputs of
// the same inputs (cosine at least 0.999 on the float outputs both hold with
// equal element counts; exact equality when a norm is zero).
bool sameOutput(const ArrayMap& kept, const ArrayMap& untimed);

// "ran as TF32" / "ran as FP32" when a peak workload on an
// "onnxruntime:cuda..." target ran in another math mode than its variant
// names, judged by the evaluation snr; nothing otherwise.
std::optional<std::string> cudaMathMismatch(const Target& target, const Workload& workload, const Variant& variant,
                                            std::optional<double> snrDb);

}  // namespace velkora
