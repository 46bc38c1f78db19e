// The request for one measurement attempt (Job), what came of it
// (AttemptResult and its kinds), and the text form of measurement errors.
//
// Plain values; all functions are thread-safe.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkora/definitions/measure_config.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

struct Job {
  std::string backend;   // engine name as the registry knows it
  std::string target;    // "<engine>:<target key>"
  std::string workload;  // workload id
  std::string variantId;
  MeasureConfig cfg;
  // Reference outputs known only from an earlier attempt. Never part of the
  // JSON form: it travels as a ref_ side file.
  std::optional<ArrayMap> reference;
  // A second variant of the same workload, for the deep probes.
  std::optional<std::string> rivalVariantId;

  // {"backend", "target", "workload", "variant_id", "cfg", "rival_variant_id"
  // (text or null)}.
  Map toJson() const;
  // Reads a map of that form; other keys ("type", "reference_path") are
  // ignored. TypeError naming the key for a missing or mistyped field; the
  // reference stays empty.
  static Job fromJson(const Value& value);
};

// What one attempt came to. Results are immutable and shared.
class AttemptResult {
 public:
  enum class Kind { Done, Stopped, Error, Crashed, CrashedAfterPartial };

  virtual ~AttemptResult() = default;
  virtual Kind kind() const noexcept = 0;

 protected:
  AttemptResult() = default;
};
using AttemptResultPtr = std::shared_ptr<const AttemptResult>;

// The worker answered "done".
class AttemptDone final : public AttemptResult {
 public:
  explicit AttemptDone(std::optional<Map> stats, std::optional<ArrayMap> rawOutput = std::nullopt)
      : stats(std::move(stats)), rawOutput(std::move(rawOutput)) {}
  Kind kind() const noexcept override { return Kind::Done; }

  std::optional<Map> stats;
  // The raw outputs read back from the worker's raw_ side file (the stats
  // key "_raw_output" of the attempt; arrays never live inside a Map).
  std::optional<ArrayMap> rawOutput;
};

// The attempt ended on a stop request. One shared instance.
class AttemptStopped final : public AttemptResult {
 public:
  static const std::shared_ptr<const AttemptStopped>& instance();
  Kind kind() const noexcept override { return Kind::Stopped; }

 private:
  struct Token {};

 public:
  explicit AttemptStopped(Token) {}
};

// The worker answered "error" ("worker error" when the line had no message).
class AttemptError final : public AttemptResult {
 public:
  explicit AttemptError(std::string message) : message(std::move(message)) {}
  Kind kind() const noexcept override { return Kind::Error; }
  std::string message;
};

// The worker did not start, died or answered "fatal" before any partial stats.
class AttemptCrashed final : public AttemptResult {
 public:
  explicit AttemptCrashed(std::string message) : message(std::move(message)) {}
  Kind kind() const noexcept override { return Kind::Crashed; }
  std::string message;
};

// As AttemptCrashed, after at least one "partial" line of this attempt.
class AttemptCrashedAfterPartial final : public AttemptResult {
 public:
  AttemptCrashedAfterPartial(Map stats, std::string message) : stats(std::move(stats)), message(std::move(message)) {}
  Kind kind() const noexcept override { return Kind::CrashedAfterPartial; }
  Map stats;  // the last partial stats of the attempt
  std::string message;
};

// The text a measurement reports for an error: its class name and ": " in
// front of its text unless the text already begins with the class name,
// then scrubPaths. `Stopped` reads "Stopped". Never throws.
std::string describeError(const std::exception_ptr& error);
// describeError of the exception being handled; call inside a catch block.
std::string describeCurrentError();

// Indices of stats maps in ascending order of their "ips" under the total
// order of doubles; equal values keep their order, and maps whose "ips" is
// missing, not a number or NaN come last (in their order).
std::vector<std::size_t> orderByIps(const std::vector<const Map*>& stats);

}  // namespace velkora
