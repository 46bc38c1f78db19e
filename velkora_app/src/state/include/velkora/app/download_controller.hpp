// Downloads of the components a slim build's runs lack: what each preview
// found missing, the download on a thread of its own, its progress, its
// stop, and the removal of every downloaded file. While anything is
// missing, downloading, failed or waiting for a restart, runs are refused.
// Loop thread only; the download thread talks to it by messages posted to
// the loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velkora/app/main_loop.hpp"
#include "velkora/app/notifier.hpp"
#include "velkora/app/services.hpp"
#include "velkora/definitions/build_config.hpp"
#include "velkora/store/components.hpp"

namespace velkora::app {

enum class DownloadPhase { none, needed, downloading, failed, restart };

struct DownloadState {
  DownloadPhase phase = DownloadPhase::none;
  std::optional<MissingSet> missing;   // what the last preview found missing
  std::int64_t done = 0;               // bytes downloaded so far
  std::int64_t total = 0;              // bytes to download
  std::optional<std::string> message;  // the failure text
  int prompt = 0;                      // each rise shows the download panel
};

inline constexpr const char* kRemoveRefusedText = "Not while a benchmark or download is running.";
inline constexpr const char* kRemoveFailedText =
    "Some files are in use. Close Velkora and use \"velkora-cli fetch --remove\", or try again after a restart.";

class DownloadController final : public Notifier<DownloadState> {
 public:
  struct Deps {
    MainLoop& loop;
    std::filesystem::path dataDir;
    BuildConfig config;
    std::shared_ptr<ComponentService> components;  // null: this build downloads nothing
    std::function<bool()> runGoingOn;
    std::function<void()> previewAgain;  // the run session's previewAtLaunch
  };

  explicit DownloadController(Deps deps);
  ~DownloadController() override;

  // What a preview found: the missing set (or none) and whether files wait
  // for a restart. Ignored while downloading.
  void planned(const std::optional<MissingSet>& missing, bool restart);
  // True unless the phase is none; refusing raises the prompt.
  bool blocksRun();
  // Downloads the missing set, unless none is known, a download runs or a
  // run goes on.
  void start();
  // Asks the download to stop; also before the download thread has begun.
  void stop();
  // Removes the component store: none when done, else why nothing (or not
  // everything) was removed.
  void removeAll(Then<std::optional<std::string>> done);

  // Threads whose answers have not come back yet.
  std::size_t pendingWork() const { return background_.running(); }

 private:
  struct Port;
  void ended(const std::optional<std::string>& failure);

  Deps deps_;
  std::shared_ptr<Port> port_;  // the current download's, none without one
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Background background_;  // declared last: its threads are joined first
};

}  // namespace velkora::app
