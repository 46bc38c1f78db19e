// Runs a pack's variants on the CPU runtime and checks each against its
// workload's gate, on the workload's inputs and on its evaluation set, as a
// run on this machine would gate them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "velkora/cpu_runtime/model.hpp"
#include "velkora/definitions/suite.hpp"

namespace velkora::pack {

// The folder the runtime loads a variant from: a Core ML package as it is;
// an MLX function's members unpacked into `scratch` (created).
std::filesystem::path runtimeFolder(const Variant& v, const std::filesystem::path& scratch);

// One prediction on named arrays; the outputs as float32 arrays by name.
ArrayMap predictArrays(const cpu_runtime::CompiledModel& model, const ArrayMap& inputs);

struct VariantCheck {
  std::string id;
  bool inputsPass = false;  // the workload's inputs against its reference
  bool evalPass = false;    // the evaluation set against its references
  Value metrics, evalMetrics;
};

// Checks every variant of the pack whose workload id is in `workloads` (all
// when empty), with `threads` per prediction (0: all processors). Each
// result goes to `report` as it is known.
std::vector<VariantCheck> checkPack(const std::filesystem::path& pack, const std::vector<std::string>& workloads,
                                    int threads, const std::function<void(const VariantCheck&)>& report = {});

}  // namespace velkora::pack
