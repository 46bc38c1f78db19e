// The data folder and the workload pack folder, decided once at start-up.
//
// The user data folder is the XDG data folder named after the product:
// $XDG_DATA_HOME/Velkora when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/Velkora.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "velkora/definitions/build_config.hpp"

namespace velkora {

// Where a slim build's pack comes from: the component store of the data
// folder, which writes the embedded manifest into its pack folder and answers
// that folder. Errors of the store reach the caller.
struct PackStore {
  std::function<std::filesystem::path(const std::filesystem::path& dataDir)> ensurePack;
};

// The data folder and, when it is a temporary stand-in, the folders that
// could not be written (in the order they were tried).
struct DataDirChoice {
  std::filesystem::path path;
  std::vector<std::filesystem::path> unwritable;
};

// VELKORA_DATA (development builds), else userDataDir(), whichever is first
// writable; else a new "velkora_"-prefixed folder in the temporary folder.
// The answer exists and is absolute. Only the temporary fallback can throw
// FileSystemError.
DataDirChoice chooseDataDir(const BuildConfig& config);
// chooseDataDir's folder.
std::filesystem::path resolveDataDir(const BuildConfig& config);
// Creates the folder with its parents, writes and deletes a probe file in it.
// Any failure is false; a folder created on the way stays.
bool isWritable(const std::filesystem::path& folder);
std::filesystem::path userDataDir();
// HOME, else USERPROFILE, when absolute (read from the process environment),
// else the password database's home of this user, else the current folder:
// always an absolute path.
std::filesystem::path homeDir();

// VELKORA_WORKLOADS (development builds), else `packDir`, else in a slim build
// the store's pack folder (StateError when no store is given), else the first
// of bundledWorkloadCandidates(executable) holding "manifest.json", else none.
// `executable` defaults to bundleExecutable().
std::optional<std::filesystem::path> resolveWorkloadsDir(
    const BuildConfig& config, const std::filesystem::path& dataDir,
    const std::optional<std::filesystem::path>& packDir = std::nullopt, const PackStore& store = {},
    const std::optional<std::filesystem::path>& executable = std::nullopt);
// With d the executable's folder: d/../Resources/workloads, d/workloads,
// d/../share/velkora/workloads, the first and last normalised.
std::vector<std::filesystem::path> bundledWorkloadCandidates(const std::filesystem::path& executable);

}  // namespace velkora
