// The component store of a slim build: the table of downloadable objects
// compiled into the program (content and compressed digests and sizes), the
// store's folder layout under the data folder, the search for the pack files a
// planned run lacks (with carry-over from older pack folders) and the writing
// of the embedded manifest into the current pack folder.
//
// Everything runs synchronously on the calling thread and shares nothing;
// ComponentTable::compiled() rebuilds the table on every call, so callers take
// it once per operation. missing() and ensurePack() take no store lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/build_config.hpp"
#include "velkora/definitions/planner.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/store/missing_components.hpp"

namespace velkora {

// One downloadable object.
struct Component {
  std::string sha;          // content digest (file bytes, or folder digest for "tar")
  std::string kind;         // "file" or "tar"
  std::int64_t size = 0;    // unpacked bytes
  std::int64_t gzSize = 0;  // compressed bytes
  std::string gzSha;        // digest of the compressed object

  // sha + ".gz": the object's name on the download host.
  std::string objectName() const { return sha + ".gz"; }
  friend bool operator==(const Component&, const Component&) = default;
};

class ComponentTable {
 public:
  // Parses a table text ({"components": [...], "nvidia": {...}}; a missing
  // "nvidia" is an empty map) and takes the manifest bytes as they are.
  // FormatError for text that is not JSON; TypeError for a wrong shape;
  // ArgumentError for a digest that is not 64 lower-case hexadecimal
  // characters or occurs twice.
  static ComponentTable fromTexts(std::string_view tableJson, std::string manifestBytes);
  // The table and manifest compiled into this program; StateError when the
  // program was built without them.
  static ComponentTable compiled();

  // In table order.
  const std::vector<Component>& components() const noexcept { return components_; }
  const Component* find(std::string_view sha) const noexcept;
  // Platform key to (library file name, content digest), in table order.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& nvidia()
      const noexcept {
    return nvidia_;
  }
  // The platform's NVIDIA list; nullptr when the table has none for it.
  const std::vector<std::pair<std::string, std::string>>* nvidiaFor(std::string_view platform) const noexcept;
  const std::string& manifestBytes() const noexcept { return manifest_; }
  // SHA-256 of manifestBytes(), 64 lower-case hexadecimal characters.
  const std::string& manifestSha() const noexcept { return manifestSha_; }

 private:
  std::vector<Component> components_;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> nvidia_;
  std::string manifest_;
  std::string manifestSha_;
};

// The NVIDIA list digest: the list sorted by file name, one "<name> <digest>\n"
// line per file, SHA-256 of the lines; none for an absent or empty list.
std::optional<std::string> nvidiaListSha(const std::vector<std::pair<std::string, std::string>>* list);

// A pack file a plan needs that is not on disk and that the table can supply.
struct MissingFile {
  std::filesystem::path path;  // absolute, inside packDir (or nvidiaDir)
  Component component;
};

struct MissingSet {
  std::vector<MissingFile> files;               // in order of first mention
  std::vector<std::filesystem::path> unlisted;  // missing, and no pinned component
  bool nvidia = false;                          // an NVIDIA library is missing

  bool isEmpty() const noexcept { return files.empty() && unlisted.empty(); }
  // Sum of the files' sizes (a component named twice counts twice).
  std::int64_t unpackedBytes() const noexcept;
  // Sum of gz_size over the distinct compressed objects.
  std::int64_t downloadBytes() const;
  // The largest gz_size, plus unpackedBytes(), plus 1 GiB of margin.
  std::int64_t neededBytes() const noexcept;
};

class ComponentStore {
 public:
  // The store rooted at dataDir/"store". platform is "macos" in this build.
  ComponentStore(std::filesystem::path dataDir, ComponentTable table, std::string platform = "macos");

  const std::filesystem::path& dataDir() const noexcept { return dataDir_; }
  const ComponentTable& table() const noexcept { return table_; }
  const std::string& platform() const noexcept { return platform_; }

  std::filesystem::path root() const;          // data/store
  std::filesystem::path lockPath() const;      // data/store/lock
  // The lock file of the store of a data folder, without building a table.
  static std::filesystem::path lockPathIn(const std::filesystem::path& dataDir);
  std::filesystem::path downloadsDir() const;  // data/store/downloads
  std::filesystem::path packsDir() const;      // data/store/packs
  // packsDir/<first 16 characters of the manifest digest>: a slim build's pack.
  std::filesystem::path packDir() const;
  std::filesystem::path nvidiaRoot() const;  // data/store/nvidia
  // nvidiaRoot/<first 16 characters of the NVIDIA list digest>; none without a list.
  std::optional<std::filesystem::path> nvidiaDir() const;
  // The data folder lies in the temporary folder and its name starts with
  // "velkora_" (the start-up fallback).
  bool isEphemeral() const;
  // The platform's NVIDIA list is non-empty and every name contains
  // "onnxruntime_providers_cuda".
  bool nvidiaPluginOnly() const;

  // What the plan's (path, expected digest) list lacks. Each path is judged
  // once; a path that exists in any form is present; a missing path with a
  // digest is first looked for in older pack folders and moved into place.
  // FileSystemError "Cannot check existence of file" when a check fails.
  MissingSet missing(const std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>& files,
                     bool wantNvidia = false) const;

  // Makes packDir()/manifest.json hold the embedded manifest: left alone when
  // it already holds exactly those bytes, otherwise written whole to
  // "manifest.json.tmp.<pid>", flushed and renamed over it. Answers packDir().
  // File-system failures reach the caller as FileSystemError.
  std::filesystem::path ensurePack() const;

  // Deletes everything the store holds but its lock file, under the store
  // lock: FetchBusy when a run or download holds it. Other failures (a file
  // in use, no permission) propagate after the lock is released, with what
  // could be deleted gone.
  void removeAll() const;

  // Deletes every folder under packsDir() and nvidiaRoot() other than the
  // current packDir() and nvidiaDir(); a folder that cannot be deleted is
  // left. Meant for the end of a completed download, while its caller still
  // holds the store lock. A failing existence check of either root throws
  // FileSystemError.
  void removeOldVersions() const;

  // nvidiaDir() when every file of the platform's NVIDIA list is there and
  // matches its pin; none without a list or with a file missing. The first
  // file that does not match is deleted, "NVIDIA library <name> did not match
  // its pin; download it again" is appended to `problems`, and the answer is
  // none.
  std::optional<std::filesystem::path> verifiedNvidiaDir(std::vector<std::string>& problems) const;

 private:
  bool carryOver(const std::filesystem::path& path, const std::string& sha) const;

  std::filesystem::path dataDir_;
  ComponentTable table_;
  std::string platform_;
};

// verifiedNvidiaDir of the data folder's store (compiled table, platform
// "macos") in slim builds, none in others. Decided once per data folder for
// the life of the process, a none answer included; thread-safe.
std::optional<std::filesystem::path> verifiedNvidiaDirFor(const BuildConfig& config,
                                                          const std::filesystem::path& dataDir);
// The problems verifiedNvidiaDirFor found so far, in order (a copy).
std::vector<std::string> nvidiaProblems();

// With an ONNX Runtime pair and none of them on the CUDA execution provider:
// the pairs plus, after the pairs, one CUDA stand-in per cuBLASLt pair (the
// first ONNX Runtime backend; key "cuda-" + the cuBLASLt key, role "gpu",
// name "<device model> (CUDA)", precisions fp16, fp32, tf32, vendor
// "nvidia", options {"ep": "CUDAExecutionProvider"}, the same device).
// Otherwise the pairs unchanged.
std::vector<TargetPair> withCudaStandIns(const std::vector<TargetPair>& pairs);

// VELKORA_COMPONENTS_URL when the configuration answers it (development
// builds), else kBuiltInComponentsUrl.
std::string componentsUrlFor(const BuildConfig& config);

// Decimal units: below 1,000,000,000 bytes the ceiling of the megabytes and
// " MB"; from there the gigabytes with one decimal and " GB".
std::string formatBytes(std::int64_t bytes);

// The files each step needs, concatenated in step order (Workload::files).
std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> filesForSteps(
    const std::vector<Step>& steps);

struct SlimStatus {
  std::vector<Step> plan;
  MissingSet missing;
  bool restart = false;  // NVIDIA files wanted and present but not loaded at start
};

// The plan of the configuration over the pairs and what the store lacks for
// it. NVIDIA files are wanted when the store has an NVIDIA folder, is not
// plug-in only and a pair's backend is "cublaslt"; nvidiaLoadedAtStart says
// whether a verified NVIDIA folder was loaded when the program started.
SlimStatus slimStatus(const ComponentStore& store, const RunConfig& config, const Suite& suite,
                      const std::vector<TargetPair>& pairs, bool nvidiaLoadedAtStart = false);

}  // namespace velkora
