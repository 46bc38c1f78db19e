// The state container: services and lazily made controllers.
#include "velkora/app/app_state.hpp"

#include "velkora/formats/errors.hpp"

namespace velkora::app {

// Holds the application's services and builds each controller the first time it is asked for, then
// hands out that same instance. The getters call one another, so a request first builds what the
// controller needs: share() brings in settings(), and allRuns() and home() bring in history().
// Links that could run in a circle, such as the one between run controller and run session, are
// callbacks that call the getter only when used.
AppState::AppState(MainLoop& loop, AppServices services)
    : loop_(loop),
      services_(std::move(services)),
      channels_(services_.channels ? services_.channels : std::make_shared<MethodChannels>(loop)) {}

AppState::~AppState() {
  // The run session first: it ends a run still going; then the controllers
  // whose threads answer into the others.
  runSession_.reset();
  download_.reset();
  update_.reset();
  share_.reset();
}

const AppEnv& AppState::env() const {
  if (!services_.env) throw StateError("override appEnvProvider at startup");
  return *services_.env;
}

EngineHost& AppState::engineHost() {
  if (!services_.engineHost) throw StateError("override engineHostProvider");
  return *services_.engineHost;
}

// Looks at the pointers rather than the getters, so asking does not build a controller; one not
// yet made counts as zero.
std::size_t AppState::pendingWork() const {
  return (share_ ? share_->pendingWork() : 0) + (update_ ? update_->pendingWork() : 0) +
         (download_ ? download_->pendingWork() : 0);
}

// Does nothing when no opener was supplied.
void AppState::openReport(const std::filesystem::path& path) const {
  if (services_.reportOpener) services_.reportOpener(path);
}

RunController& AppState::runController() {
  if (!runController_) {
    RunController::Clock clock = services_.clock;
    // Without a supplied clock the main loop's time is used. The loop is captured by reference and
    // has to outlive the controller.
    if (!clock) clock = [&loop = loop_] { return loop.nowMicros(); };
    runController_ = std::make_unique<RunController>(std::move(clock));
    // The run session starts runs and says when they are refused.
    runController_->setOnStart([this] { return runSession().start(); });
    // Both callbacks run after runController_ is set, so a session that asks for the run
    // controller gets this one and does not start building another.
    runController_->setIsBlocked([this] { return runSession().blocked(); });
  }
  return *runController_;
}

SettingsStore& AppState::settings() {
  if (!settings_) settings_ = std::make_unique<SettingsStore>(env().dataDir);
  return *settings_;
}

ShareController& AppState::share() {
  if (!share_) {
    share_ = std::make_unique<ShareController>(loop_, settings(), services_.sharing, env().dataDir, env().config,
                                               services_.logs);
  }
  return *share_;
}

HistoryStore& AppState::history() {
  if (!history_) history_ = std::make_unique<HistoryStore>(env().dataDir);
  return *history_;
}

AllRuns& AppState::allRuns() {
  if (!allRuns_) allRuns_ = std::make_unique<AllRuns>(history());
  return *allRuns_;
}

JournalController& AppState::journal() {
  if (!journal_) journal_ = std::make_unique<JournalController>(env().dataDir);
  return *journal_;
}

UpdateController& AppState::update() {
  if (!update_) {
    update_ = std::make_unique<UpdateController>(UpdateController::Deps{
        loop_, *channels_, services_.updates, env().config, [this] { return share().state().termsAccepted; },
        [this] { return settings().isNotFalse("auto_update"); },
        [this] {
          // An update counts as blocked by a run or a download. The download controller is
          // consulted, and built if need be, only when no run is going on.
          return runController().state().goingOn() || download().state().phase == DownloadPhase::downloading;
        }});
  }
  return *update_;
}

DownloadController& AppState::download() {
  if (!download_) {
    download_ = std::make_unique<DownloadController>(DownloadController::Deps{
        loop_, env().dataDir, env().config, services_.components, [this] { return runController().state().goingOn(); },
        [this] { runSession().previewAtLaunch(); }});
  }
  return *download_;
}

HomeModel& AppState::home() {
  if (!home_) home_ = std::make_unique<HomeModel>(history(), env().dataDir);
  return *home_;
}

RunSession& AppState::runSession() {
  // The pointer is set only after the constructor returns, so that constructor must not call
  // runSession(): it would recurse.
  if (!runSession_) runSession_ = std::make_unique<RunSession>(*this);
  return *runSession_;
}

}  // namespace velkora::app
