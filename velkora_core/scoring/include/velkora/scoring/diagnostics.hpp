// Diagnostics runs: a short run over the last benchmark's fastest passing
// variants with the standard probes on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velkora/definitions/run_config.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// The newest record of the history that is not a diagnostics run and whose
// file still reads as a JSON object; none otherwise. Never throws for a bad
// history row or file.
std::optional<Map> lastBenchmarkRecord(const std::filesystem::path& dataFolder);
// "<target id>@<variant id>" of the fastest eligible variant of each network
// on each target, in order of first appearance. Null gives an empty list.
std::vector<std::string> fastestPassing(const Value& record);
// The run configuration of a diagnostics run after `record` (null: none).
RunConfig diagnosticsConfig(const Value& record, const std::optional<std::vector<std::string>>& backends);

}  // namespace velkora
