// The application's state container: the start-up environment, the engine
// host, the report opener and the other services, and every controller,
// each made on its first use and kept for the life of the container.
// Controllers reach each other through it. Loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "velkora/app/channels.hpp"
#include "velkora/app/download_controller.hpp"
#include "velkora/app/engine_host.hpp"
#include "velkora/app/history.hpp"
#include "velkora/app/home_model.hpp"
#include "velkora/app/logs.hpp"
#include "velkora/app/main_loop.hpp"
#include "velkora/app/run_controller.hpp"
#include "velkora/app/run_session.hpp"
#include "velkora/app/services.hpp"
#include "velkora/app/settings.hpp"
#include "velkora/app/update_controller.hpp"
#include "velkora/host/app_env.hpp"

namespace velkora::app {

using host::AppEnv;

// Opens a report file with the desktop's handler; answers nothing.
using ReportOpener = std::function<void(const std::filesystem::path&)>;

struct AppServices {
  std::optional<AppEnv> env;                     // required
  std::shared_ptr<EngineHost> engineHost;        // required
  ReportOpener reportOpener;                     // none: reports are never opened
  std::shared_ptr<SharingService> sharing;       // null: nothing is shared
  std::shared_ptr<ReportService> reports;        // null: no HTML reports
  std::shared_ptr<UpdateService> updates;        // null: no update checks
  std::shared_ptr<ComponentService> components;  // null: no downloads
  // The host shell's channels; none: a set of its own, with no host
  // handler.
  std::shared_ptr<MethodChannels> channels;
  Logs logs = Logs::standard();
  // The run controller's clock in microseconds; none: the loop's clock.
  std::function<std::int64_t()> clock;
};

class AppState {
 public:
  AppState(MainLoop& loop, AppServices services);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  MainLoop& loop() noexcept { return loop_; }
  // StateError "override appEnvProvider at startup" without one.
  const AppEnv& env() const;
  // StateError "override engineHostProvider" without one.
  EngineHost& engineHost();
  // Hands the path to the report opener, when there is one.
  void openReport(const std::filesystem::path& path) const;
  const Logs& logs() const noexcept { return services_.logs; }
  SharingService* sharing() const noexcept { return services_.sharing.get(); }
  ReportService* reports() const noexcept { return services_.reports.get(); }
  MethodChannels& channels() noexcept { return *channels_; }
  // Threads of the controllers whose answers have not come back yet.
  std::size_t pendingWork() const;

  RunSession& runSession();
  RunController& runController();
  SettingsStore& settings();
  ShareController& share();
  HistoryStore& history();
  AllRuns& allRuns();
  JournalController& journal();
  UpdateController& update();
  DownloadController& download();
  HomeModel& home();

 private:
  MainLoop& loop_;
  AppServices services_;
  std::shared_ptr<MethodChannels> channels_;
  // Made on first use; destroyed in reverse order of these lines, so the
  // run session (which ends a run still going) goes first.
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<HistoryStore> history_;
  std::unique_ptr<AllRuns> allRuns_;
  std::unique_ptr<JournalController> journal_;
  std::unique_ptr<RunController> runController_;
  std::unique_ptr<ShareController> share_;
  std::unique_ptr<HomeModel> home_;
  std::unique_ptr<UpdateController> update_;
  std::unique_ptr<DownloadController> download_;
  std::unique_ptr<RunSession> runSession_;
};

}  // namespace velkora::app
