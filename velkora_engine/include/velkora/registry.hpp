// The engine registry: engine names to factories that build backends, and
// the openers that find, bind and check each engine's library.
//
// The factory map is process-wide and not locked: registration and creation
// happen on one thread (the application's main thread or the worker's
// measuring thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/build_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/ffi_backend.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/native_library.hpp"

namespace velkora {

using BackendFactory = std::function<std::unique_ptr<Backend>()>;

// Where the openers look for engine libraries: the running process, then
// beside `executable` (none: the running program's), then the dynamic
// linker's own search for lib<name>.so (openNativeLibrary).
struct LibrarySearch {
  std::optional<std::filesystem::path> executable;

  static LibrarySearch current() { return {}; }
};

// openNativeLibrary, or openNativeLibraryBeside the search's executable.
std::optional<NativeLibrary> findEngineLibrary(std::string_view name, std::string_view probeSymbol,
                                               std::optional<std::string> linkedSymbol, const LibrarySearch& search,
                                               PassedOver* passedOver = nullptr);

// A factory's failure when its engine's library is missing or unusable: the
// StateError "<engine>: backend library not found", keeping why the search
// passed over each library it looked at.
class EngineLibraryMissing : public StateError {
 public:
  EngineLibraryMissing(const std::string& engine, PassedOver passedOver)
      : StateError(engine + ": backend library not found"), passedOver_(std::move(passedOver)) {}
  const PassedOver& passedOver() const noexcept { return passedOver_; }

 private:
  PassedOver passedOver_;
};

// Puts the factory under the name (a name keeps its first position) and
// answers it.
BackendFactory registerBackend(std::string name, BackendFactory factory);
// Names in order of first registration.
std::vector<std::string> registeredBackendNames();
// Forgets every factory (tests).
void clearBackendRegistry();

// Runs the factory of the name ("ort" means "onnxruntime"): a new backend
// every call. ArgumentError "unknown backend '<name>' (choose from <names>)".
std::unique_ptr<Backend> createBackend(std::string_view name);

struct CreatedBackends {
  std::vector<std::unique_ptr<Backend>> backends;
  std::vector<std::string> notes;
  // (name, reason) for every library passed over on the way, for the log.
  std::vector<std::pair<std::string, std::string>> passedOver;
};
// The backends of the names (default "coreml", "mlx"), with one note for each
// name that gave none: the argument error's message, "<name>: <error text>",
// or "<name>: its library is the <engine> engine's" for a library that names
// another engine or an engine already built. A missing library's note ends
// with " (passed over: <reason>; ...)" when the search passed some over.
CreatedBackends createBackends(const std::optional<std::vector<std::string>>& names = std::nullopt);

// The verified NVIDIA library folder of the component store for a data
// folder, or none (the component store answers it).
using NvidiaDirFn =
    std::function<std::optional<std::filesystem::path>(const BuildConfig& config, const std::filesystem::path& dataDir)>;

// Openers: none when no library is found, when it cannot be bound or when
// its abi is not 2; then the reasons are appended to `passedOver`, when
// given ("<file>: engine interface version 1, wanted 2", the binding's
// failure, or the search's own reasons).
std::unique_ptr<FfiBackend> openMlxBackend(const std::filesystem::path& dataDir,
                                           const std::optional<std::string>& exporterVersion,
                                           const LibrarySearch& search = LibrarySearch::current(),
                                           PassedOver* passedOver = nullptr);
std::unique_ptr<FfiBackend> openCoreMLBackend(const std::filesystem::path& dataDir,
                                              const LibrarySearch& search = LibrarySearch::current(),
                                              PassedOver* passedOver = nullptr);
// Calls vk_ort_configure, when exported, with {"bundled_dir", "nvidia_dir"
// (when known), "ep_libs"} every time it runs. `config` defaults to
// BuildConfig::current().
std::unique_ptr<FfiBackend> openOrtBackend(const BuildConfig* config, const std::filesystem::path& dataDir,
                                           const NvidiaDirFn& nvidiaDir = {},
                                           const LibrarySearch& search = LibrarySearch::current(),
                                           PassedOver* passedOver = nullptr);
std::unique_ptr<FfiBackend> openLiteRtBackend(const std::filesystem::path& dataDir, const BuildConfig* config = nullptr,
                                              const LibrarySearch& search = LibrarySearch::current(),
                                              PassedOver* passedOver = nullptr);

// Factories failing with EngineLibraryMissing (StateError "<engine>: backend
// library not found").
void registerMlxBackend(const std::filesystem::path& dataDir, const std::optional<std::string>& exporterVersion,
                        LibrarySearch search = LibrarySearch::current());
void registerCoreMLBackend(const std::filesystem::path& dataDir, LibrarySearch search = LibrarySearch::current());
// `config` is copied; none means BuildConfig::current() at each creation.
void registerOrtBackend(const std::filesystem::path& dataDir, std::optional<BuildConfig> config = std::nullopt,
                        NvidiaDirFn nvidiaDir = {}, LibrarySearch search = LibrarySearch::current());
void registerLiteRtBackend(const std::filesystem::path& dataDir, LibrarySearch search = LibrarySearch::current());

// Every engine the desktop application's jobs may name, for the application
// and its measuring worker alike: "onnxruntime" with the build configuration,
// "coreml", then "mlx" with the suite's MLX exporter version (none when the
// manifest names none). The order is the application's, so both processes
// list the names alike in an unknown-backend note.
void registerDesktopEngines(const std::filesystem::path& dataDir, const Suite& suite, const BuildConfig& config,
                            const LibrarySearch& search = LibrarySearch::current());

// VELKORA_EP_LIBS: "name=path" items separated by ";", trimmed; empty items
// and items without "=" are dropped; the path is everything after the first
// "=".
std::vector<std::pair<std::string, std::string>> parseEpLibs(const std::optional<std::string>& text);

}  // namespace velkora
