// What the application's start-up needs besides the window: the services
// put into the state container (environment, engine host, report opener),
// the start-up line, the opening of reports and links with the desktop's
// default handler, and the licence texts the About panel lists.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/app_state.hpp"
#include "velkora/app/logs.hpp"
#include "velkora/app/main_loop.hpp"
#include "velkora/definitions/build_config.hpp"

namespace velkora::app {

struct StartupOptions {
  // None: the data folder and pack folder resolved as the command line
  // resolves them.
  std::optional<std::filesystem::path> dataDir;
  std::optional<std::filesystem::path> workloadsDir;
  // The program that opens a file or address with the desktop's default
  // handler, and its first arguments.
  std::vector<std::string> opener{"xdg-open"};
};

// The build configuration of this process, after the native helper library
// was installed (its file digest and build key in use). Call it first, before
// anything reads the configuration or hashes a file.
const BuildConfig& processBuildConfig();

// Resolves the folders, writes the start-up line ("Velkora macos: data
// <folder>; pack <folder or none>") to standard output and makes the
// services: the environment, the host shell's channels, the engine host
// over LocalEngineHost (sharing with app attestation over the channels),
// sharing, update checks, component downloads, the HTML report and the
// report opener. Loop thread.
AppServices startupServices(MainLoop& loop, BuildConfig config, const Logs& logs, const StartupOptions& options = {});

// Opens files and web addresses with the desktop's default handler, on a
// thread of its own; each answer (whether a handler took it) comes back on
// the loop. Never opens anything while VELKORA_NO_BROWSER is set. Problems
// go to standard error.
class DesktopOpener {
 public:
  DesktopOpener(MainLoop& loop, BuildConfig config, Logs logs, std::vector<std::string> opener = {"xdg-open"});

  // False for a path where no file is (nothing written); else the handler's
  // answer, with "Velkora: no application opened <path>" when it took
  // nothing and "Velkora: could not open <path>: <error>" when it could not
  // be started.
  void openFile(const std::filesystem::path& path, Then<bool> done = {});
  // The same for a web address, without the file check.
  void openUrl(const std::string& url, Then<bool> done = {});

  // Threads whose answers have not come back yet.
  std::size_t pendingWork() const { return background_.running(); }

 private:
  void open(const std::string& target, const std::string& shown, Then<bool> done);

  MainLoop& loop_;
  BuildConfig config_;
  Logs logs_;
  std::vector<std::string> opener_;
  Background background_;
};

// "file://" and the path with everything but unreserved characters and
// "/" percent-encoded.
std::string fileUri(const std::filesystem::path& path);

// One licence of the About panel's licence page.
struct LicenseEntry {
  std::vector<std::string> packages;
  std::string text;
};

// The licence texts listed by "licenses/index.json" of the assets folder
// (a JSON list of {"name", "file"}), read only when asked and cached by
// file. A missing or damaged asset fails the read.
class LicenseSource {
 public:
  explicit LicenseSource(std::filesystem::path assetsDir) : assetsDir_(std::move(assetsDir)) {}
  // In index order; stops early once `cancelled` answers true.
  std::vector<LicenseEntry> read(const std::function<bool()>& cancelled = {});

 private:
  const std::string& asset(const std::string& relative);

  std::filesystem::path assetsDir_;
  std::map<std::string, std::string> cache_;
};

}  // namespace velkora::app
