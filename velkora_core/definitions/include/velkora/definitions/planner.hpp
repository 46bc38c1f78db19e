// Planning a run: which engines and targets are usable (discover) and which
// variant of which workload runs where and how often (plan).
//
// Planning is a pure function of the configuration, the suite, the backends'
// answers and the file system at that moment (availability may look at
// files). Steps refer to the suite's workloads and the caller's backends
// without owning them: both must outlive the steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// One unit of work: a variant of a workload on one target of one engine.
// Only `attempt` changes after planning (the run driver sets it to the
// attempt under way).
struct Step {
  const Workload* workload = nullptr;
  Backend* backend = nullptr;
  Target target;
  Variant variant;
  std::int64_t repeats = 1;     // at least 1
  std::int64_t minRepeats = 1;  // attempts the early-settling rule waits for
  std::int64_t attempt = 1;

  // {"workload", "backend", "target", "variant_id", "repeats"}: identifies the
  // step in the journal and the run driver's bookkeeping.
  Map key() const;
  // "<workload name> · <target name> · <variant precision>".
  std::string label() const;
  // key() followed by "workload_name", "kind", "target_name", "role", "unit",
  // "device", "precision", "attempt", "min_repeats", "label".
  Map toJson() const;
};

// An engine target to measure.
struct TargetPair {
  Backend* backend = nullptr;
  Target target;
};

struct Discovery {
  std::vector<Backend*> available;  // in the given order
  std::vector<TargetPair> pairs;
  std::vector<std::string> notes;  // "<name>: <why it was passed over>"
};

// Asks each backend the configuration admits whether it is available; an
// unavailable or failing engine becomes a note, never an error. Stopped
// passes through.
Discovery discover(const RunConfig& config, const std::vector<Backend*>& backends);

// The steps of the run in run order: peak workloads first, then the others,
// each in suite order; within a workload pair by pair, within a pair in
// variant order. An empty plan is not an error.
std::vector<Step> plan(const RunConfig& config, const Suite& suite, const std::vector<TargetPair>& pairs);

}  // namespace velkora
