/*
 * Chooses the data folder and the pack folder by going through places in a fixed order and taking
 * the first that qualifies. A data folder qualifies by a real trial write, and a new temporary
 * folder is the last resort. For the pack, an explicit choice is taken without a check, a slim
 * build asks the store, and only bundled places are tested for a manifest. Nothing is remembered,
 * so repeated calls can create several temporary folders.
 */
#include "velkora/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/native_library.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// Tells an unset variable (none) from one set to empty text, so callers check for emptiness
// themselves.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// With the error code, a folder that cannot be read counts as having no manifest instead of
// throwing.
bool holdsManifest(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "manifest.json", ec);
}

}  // namespace

fs::path homeDir() {
  // A relative home would make every document's path depend on where the
  // program was started.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = env(name); v && !v->empty() && fs::path(*v).is_absolute()) return *v;
  }
  // pw_dir points into this buffer, so the path must be copied out before the function returns. An
  // entry too large for it makes the lookup fail and leads on to the current folder.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute()) {
    return found->pw_dir;
  }
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return ec ? fs::path("/") : here;
}

fs::path userDataDir() {
  // The XDG rule: a relative XDG_DATA_HOME is invalid and is ignored.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "Velkora";
  return homeDir() / ".local" / "share" / "Velkora";
}

bool isWritable(const fs::path& folder) {
  std::error_code ec;
  try {
    createFolders(folder);
  } catch (const FileSystemError&) {
    return false;
  }
  // The process id keeps two programs testing the same folder from deleting each other's probe.
  fs::path probe = folder / (".velkora_write_test_" + std::to_string(::getpid()));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // Closing flushes buffered data, so errors such as a full disk can surface here and need the
    // second check.
    out.close();
    if (!out) {
      fs::remove(probe, ec);
      return false;
    }
  }
  // remove answers false when the file is already gone, which also counts as not writable.
  return fs::remove(probe, ec) && !ec;
}

DataDirChoice chooseDataDir(const BuildConfig& config) {
  std::vector<fs::path> candidates;
  if (auto knob = config.knob("VELKORA_DATA")) candidates.emplace_back(fs::absolute(*knob));
  candidates.push_back(userDataDir());
  // A hit returns an empty list even if an earlier candidate failed; failures are reported only
  // with the temporary folder.
  for (const auto& c : candidates)
    if (isWritable(c)) return {c, {}};

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp replaces the six X's in place, so afterwards pattern holds the real folder name.
  std::string pattern = (tmp / "velkora_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // errno is saved first, because building the exception may overwrite it.
    int err = errno;
    throw FileSystemError("Creation of temporary directory failed", pattern, err);
  }
  return {pattern, std::move(candidates)};
}

fs::path resolveDataDir(const BuildConfig& config) { return chooseDataDir(config).path; }

std::vector<fs::path> bundledWorkloadCandidates(const fs::path& executable) {
  // For /opt/v/bin/app the places are /opt/v/Resources/workloads, /opt/v/bin/workloads and
  // /opt/v/share/velkora/workloads.
  fs::path d = executable.parent_path();
  return {(d / ".." / "Resources" / "workloads").lexically_normal(), d / "workloads",
          (d / ".." / "share" / "velkora" / "workloads").lexically_normal()};
}

std::optional<fs::path> resolveWorkloadsDir(const BuildConfig& config, const fs::path& dataDir,
                                            const std::optional<fs::path>& packDir, const PackStore& store,
                                            const std::optional<fs::path>& executable) {
  if (auto knob = config.knob("VELKORA_WORKLOADS")) return fs::path(*knob);
  if (packDir) return *packDir;
  // A slim build ends here either way, by the store's answer or an exception, and never looks at
  // the bundled places.
  if (isSlimBuild(config)) {
    if (!store.ensurePack) throw StateError("a slim build takes its pack from the component store, and none was given");
    return store.ensurePack(dataDir);
  }
  for (const auto& c : bundledWorkloadCandidates(executable ? *executable : bundleExecutable()))
    if (holdsManifest(c)) return c;
  return std::nullopt;
}

}  // namespace velkora
