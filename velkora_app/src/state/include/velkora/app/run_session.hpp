// One benchmark run from the user interface's side: the run configuration
// from the settings and the build's knobs, the run through the engine host,
// its events turned into the home screen's live state, how it ended, the
// saving, report and sharing of a complete run, and the report opened
// after the upload. Also the plan preview at launch and the queued
// diagnostics run. Loop thread only.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/app/feedback.hpp"
#include "velkora/app/main_loop.hpp"
#include "velkora/app/run_controller.hpp"
#include "velkora/definitions/events.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

class AppState;

inline constexpr std::chrono::milliseconds kRunStartDelay{250};
inline constexpr std::chrono::milliseconds kUploadWait{20'000};
inline constexpr const char* kNoMeasurementText = "No measurement succeeded  ·  see last_error.txt";
inline constexpr const char* kStoppedText = "Stopped  ·  partial run discarded";

class RunSession {
 public:
  // The container hands the run controller start() and blocked() as its
  // start and block hooks.
  explicit RunSession(AppState& app);
  ~RunSession();
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  // A fresh run configuration from the settings and the knobs.
  RunConfig config() const;
  // Starts a run (the run controller's onStart): false when the terms are
  // not accepted or the configuration cannot be built.
  bool start();
  // Runs are refused while the download controller blocks them (which shows
  // its panel) or the native updater's session is open (which shows the
  // update panel).
  bool blocked();
  // The next start runs diagnostics after the last benchmark; cancel drops
  // a queued configuration.
  void queueDiagnostics();
  void cancelDiagnostics();
  bool diagnosticsQueued() const noexcept { return queued_.has_value(); }
  // Previews the plan into the home model and tells the download controller
  // what is missing. `done` once that is applied.
  void previewAtLaunch(Then<Done> done = {});
  // One run event, on the loop thread.
  void onEvent(const EngineEvent& event);

  // "mm:ss" since the run started (minutes may grow past two digits).
  std::string elapsed() const;

 private:
  void runWith(const RunConfig& config);
  void ended(Outcome<Map> outcome);
  void completed(const Map& record, bool diagnostics);
  void persisted(const std::optional<std::filesystem::path>& report, const std::string& text);
  void uploaded(const Map& record, Then<std::optional<std::filesystem::path>> done);
  void uploadThenOpen(const Map& record, std::optional<std::filesystem::path> report);
  void entryLanded(const Map& entry);
  void finish(RunPhase phase, const std::optional<std::string>& note, const Map* record);
  void logText(const std::string& text);
  void logFailure(const std::exception_ptr& error, std::string_view what = "run failed");

  AppState& app_;
  std::optional<std::int64_t> startedAtUs_;
  TargetTexts targetNames_;
  TargetTexts targetGroups_;
  std::optional<RunConfig> queued_;
  // Raised when the session goes, so that a run still going ends.
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velkora::app
