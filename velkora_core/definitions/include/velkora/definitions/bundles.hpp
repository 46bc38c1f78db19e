// Which variants an application bundle ships per platform, and the
// availability policy of slim builds built from it. The table is compiled into
// the program and decoded once, on first use (thread-safe).
#pragma once

#include <filesystem>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

class BuildConfig;
class Suite;

// The platform of the table this build consults: the macOS build's engines
// run here through our platform layers, so its rows apply as written.
inline constexpr std::string_view kBundlePlatform = "macos";

// The decoded table: "about", "platforms", "large_peak", "extensions".
const Map& bundleTable();

// A workload's raw manifest map ships when its "download" (absent: "bundled")
// is "bundled", and, for "tier" "large", when the platform ships the
// large-batch peak.
bool bundleHasWorkload(const Map& workload);
// A variant's raw manifest map ships when the platform lists its "precision"
// under its "format" and shipsVariant holds.
bool bundleHasVariant(const Map& variant);
// True unless "validated" is exactly false; such a variant ships only when
// "report_only" is exactly true.
bool shipsVariant(const Map& variant);

// The availability policy of slim builds: bundleHasWorkload, then
// bundleHasVariant. Always true or false.
bool slimPolicy(const Map& workload, const Map& variant);

// The suite of a pack folder as the application loads it: with slimPolicy in
// slim builds, without a policy otherwise. loadSuite's errors pass through.
Suite loadSuiteFor(const std::filesystem::path& packFolder, const BuildConfig& config);

}  // namespace velkora
