// AppEnv: data folder, pack folder and build configuration of one process.
#include "velkora/host/app_env.hpp"

#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/macos_ffi.hpp"
#include "velkora/store/components.hpp"

namespace velkora::host {

namespace fs = std::filesystem;

// Gathers the folders and build configuration a process works with into one AppEnv value and
// describes it in a line. makeAppEnv settles the data folder first, because finding the pack
// folder takes that folder as an input. The result is a plain value that identity() and
// startupLine() only read. autoOpenReport() asks just whether the knob has a value, so "0" turns
// the automatic opening off as well.
bool AppEnv::autoOpenReport() const { return !config.knob("VELKORA_NO_BROWSER").has_value(); }

Map AppEnv::identity(const PlatformUuidFn& platformUuid) const {
  return machineIdentity(dataDir, platformUuid ? platformUuid : PlatformUuidFn([] { return velkora::platformUuid(); }));
}

PackStore componentPackStore() {
  return PackStore{[](const fs::path& dataDir) {
    return ComponentStore(dataDir, ComponentTable::compiled(), "macos").ensurePack();
  }};
}

AppEnv makeAppEnv(BuildConfig config, const std::optional<fs::path>& dataDir, const std::optional<fs::path>& packDir) {
  fs::path data;
  std::optional<std::string> dataNote;
  if (dataDir) {
    std::error_code ec;
    // Made absolute so that a later change of the working directory cannot move the folder; the
    // error_code form lets a failure be told with the path as the caller gave it.
    data = fs::absolute(*dataDir, ec);
    if (ec) throw FileSystemError("Cannot resolve the data folder", dataDir->string(), ec.value());
    createFolders(data);
  } else {
    DataDirChoice choice = chooseDataDir(config);
    data = std::move(choice.path);
    if (!choice.unwritable.empty()) {
      dataNote = "Velkora warning: the data folder " + choice.unwritable.back().string() +
                 " cannot be written; this run uses the temporary folder " + data.string() +
                 " instead (a new one every time, so earlier runs are not found there)";
    }
  }
  std::optional<fs::path> pack;
  if (packDir) {
    std::error_code ec;
    pack = fs::absolute(*packDir, ec);
    if (ec) throw FileSystemError("Cannot resolve the pack folder", packDir->string(), ec.value());
  }
  std::optional<fs::path> workloads = resolveWorkloadsDir(config, data, pack, componentPackStore());
  // The braces follow the field order of AppEnv, with packNote as the bare nullopt, so reordering
  // the fields means changing this line. The moves must stay last: the note and the pack lookup
  // above still read data and config.
  return AppEnv{std::move(data), std::move(workloads), std::nullopt, std::move(config), std::move(dataNote)};
}

std::string startupLine(const AppEnv& env) {
  // Names the system the program was built for, never one it is not on.
#if defined(__APPLE__)
  constexpr const char* kSystem = "macos";
#else
  constexpr const char* kSystem = "linux";
#endif
  return std::string("Velkora ") + kSystem + ": data " + env.dataDir.string() + "; pack " +
         (env.workloadsDir ? env.workloadsDir->string() : std::string("none"));
}

}  // namespace velkora::host
