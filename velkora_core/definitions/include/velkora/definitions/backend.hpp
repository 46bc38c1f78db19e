// How the benchmark core sees an engine (Backend) and a model opened on one
// target (Session). Both are abstract; the engine bridge implements them over
// the engine C interface.
//
// Stop requests: every Session operation that takes a stop check throws
// Stopped (errors.hpp) when the check answers true on entry, and when the
// engine reports that the stop flag ended the call. Stopped is not an Error;
// sites that catch everything must rethrow it unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// Receives fractions in [0, 1] while a timed loop runs, on the calling thread.
using ProgressFn = std::function<void(double fraction)>;
// Answers true when the work should stop. Cheap, no side effects.
using StopCheck = std::function<bool()>;

struct TimedLoopOptions {
  std::int64_t maxIters = 0;
  std::int64_t minIters = 0;
  double minSeconds = 0.0;
  std::int64_t warmupIters = 0;
  ProgressFn progress;  // optional
  StopCheck stop;       // optional
};

struct TimedLoopResult {
  std::map<std::int64_t, ArrayMap> kept;  // timed iteration index -> its outputs
  std::vector<double> latencies;          // seconds of each timed iteration, in order
};

// One open model of one variant on one target. Owns its native session until
// close(). Used from one thread.
class Session {
 public:
  virtual ~Session() = default;

  // The inputs converted to the element types the model declares; inputs it
  // does not describe pass unchanged.
  virtual ArrayMap prepare(const ArrayMap& inputs) = 0;
  virtual ArrayMap predict(const ArrayMap& inputs) = 0;
  // One output map per input map. Only called when supportsBatch().
  virtual std::vector<ArrayMap> predictBatch(const std::vector<ArrayMap>& inputSets) = 0;
  virtual bool supportsBatch() const = 0;
  virtual bool supportsConcurrency() const = 0;
  // The clock of the timed loop: "native" unless the engine names another.
  virtual std::string timer() const = 0;
  // The engine's own timed loop over the input sets (rotated); outputs come
  // back only for the timed iteration indices in `keep`.
  virtual TimedLoopResult timedLoop(const std::vector<ArrayMap>& inputSets, const std::vector<std::int64_t>& keep,
                                    const TimedLoopOptions& options) = 0;
  // Inferences per second over `threads` threads; nothing when the engine has
  // no such probe.
  virtual std::optional<double> concurrencyIps(const ArrayMap& inputs, std::int64_t threads,
                                               std::int64_t itersPerThread, const StopCheck& stop) = 0;
  // (own, rival) inferences per second while both sessions run together;
  // nothing when the engine has no such probe.
  virtual std::optional<std::pair<double, double>> contentionIps(Session& rival, const ArrayMap& inputs,
                                                                 const ArrayMap& rivalInputs,
                                                                 std::int64_t iterations,
                                                                 const StopCheck& stop) = 0;
  // The native session handle; StateError "session closed" once closed.
  virtual void* handle() const = 0;
  // Releases the native session; closing again does nothing.
  virtual void close() = 0;
};

// One engine. Target lists are read from the engine once and kept; the
// references returned stay valid as long as the backend. Used from one thread.
class Backend {
 public:
  virtual ~Backend() = default;

  // Engine name: the first part of every target id of this engine.
  virtual std::string name() const = 0;
  // The variant format this engine runs.
  virtual std::string format() const = 0;
  // Every target the engine reports, automatic ones included.
  virtual const std::vector<Target>& allTargets() = 0;
  // allTargets without the automatic ones: what planning and the report see.
  virtual const std::vector<Target>& targets() = 0;
  // True when the engine declares itself available and targets() is not
  // empty; a negative engine answer records its reason. May throw.
  virtual bool available() = 0;
  // The reason recorded by the last negative available().
  virtual std::optional<std::string> reason() const = 0;
  // The engine's version document.
  virtual Map versions() = 0;
  // An open, ready session; failures carry the engine's message.
  virtual std::unique_ptr<Session> load(const Variant& variant, const Target& target) = 0;
  // The engine's placement document for an open session, or nothing.
  virtual std::optional<Map> placement(Session& session) = 0;

  // For a target of role "npu": the first of allTargets() marked automatic;
  // nothing for any other role or when there is none.
  virtual std::optional<Target> autoTarget(const Target& target);
  // For a target of role "npu": the first of targets() of role "gpu";
  // nothing otherwise. The deep probes measure the NPU against it.
  std::optional<Target> rivalTarget(const Target& target);
};

// The variants of a workload to measure on a target, in planning order: the
// available variants of the backend's format, grouped by the target's
// precision preference, each group with division "standard" first, then by
// id (byte order). Precisions the target does not list are left out.
std::vector<Variant> selectVariants(const Workload& workload, Backend& backend, const Target& target);

}  // namespace velkora
