// The environment the application (and the command line's run) works in:
// the data folder, the workload pack folder and the build configuration,
// resolved once at start-up and then only read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/paths.hpp"
#include "velkora/store/identity.hpp"

namespace velkora::host {

struct AppEnv {
  std::filesystem::path dataDir;
  std::optional<std::filesystem::path> workloadsDir;  // none: no pack installed
  std::optional<std::string> packNote;                // always none on this platform
  BuildConfig config;
  // Set when the usual data folder could not be written and a temporary one
  // stands in: the line that says so.
  std::optional<std::string> dataNote;

  // False when VELKORA_NO_BROWSER is set to anything (honoured in every build).
  bool autoOpenReport() const;
  // The machine identity of the data folder; `platformUuid` defaults to the
  // platform's own query.
  Map identity(const PlatformUuidFn& platformUuid = {}) const;
};

// The pack store of slim builds: the component store of the data folder
// (compiled table, platform "macos") writes its manifest and answers its pack
// folder.
PackStore componentPackStore();

// Resolves the data folder (resolveDataDir, unless `dataDir` is given: then
// that folder, created when absent) and the pack folder (resolveWorkloadsDir,
// with `packDir` as the folder of its own). Errors of the store reach the
// caller; a FileSystemError when a given data folder cannot be created.
AppEnv makeAppEnv(BuildConfig config, const std::optional<std::filesystem::path>& dataDir = std::nullopt,
                  const std::optional<std::filesystem::path>& packDir = std::nullopt);

// "Velkora macos: data <folder>; pack <folder or none>".
std::string startupLine(const AppEnv& env);

}  // namespace velkora::host
