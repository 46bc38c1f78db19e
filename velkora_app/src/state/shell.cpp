// The shell's actions and start hooks.
#include "velkora/app/shell.hpp"

#include "velkora/app/reports.hpp"

namespace velkora::app {

// Carries out the shell's actions through the app's controllers and opens panels when a prompt is
// raised. run and stop press the same home button, so each first checks whether a run is going on.
// start has to come before afterFirstFrame, which does nothing until then; each takes effect once.
void ShellActions::run() {
  if (home_ != nullptr && !app_.runController().state().goingOn()) home_->press();
}

void ShellActions::stop() {
  if (home_ != nullptr && app_.runController().state().goingOn()) home_->press(true);
}

void ShellActions::diagnose() {
  if (app_.runController().state().goingOn()) return;
  RunSession& session = app_.runSession();
  // Queued before the press so that the new run can pick it up, and cancelled after it so that a
  // press that started nothing leaves no request for a later run.
  session.queueDiagnostics();
  run();
  session.cancelDiagnostics();
}

void ShellActions::toggleShare() { app_.share().setEnabled(!app_.share().state().shareResults); }

// Text for display: a failed lookup, a missing id or a non-string id all give an empty string.
std::string ShellActions::machineIdText() const {
  try {
    const Map identity = app_.env().identity();
    const Value* id = identity.find("machine_id");
    return id != nullptr && id->isString() ? id->asString() : std::string();
  } catch (...) {
    return std::string();
  }
}

void ShellActions::openRun(const Value& row) {
  if (const auto path = reportFor(row, app_.env().dataDir, app_.reports())) app_.openReport(*path);
}

bool ShellActions::hasReports() {
  return app_.home().state().reportPath.has_value() || !app_.allRuns().state().empty();
}

std::string ShellActions::shareMenuLabel() {
  return app_.share().state().shareResults ? "Share Results Online ✓" : "Share Results Online";
}

void ShellActions::start(std::function<void()> showDownloadPanel, std::function<void()> showUpdatePanel) {
  if (started_) return;
  started_ = true;
  // Remembered before watching, so a prompt raised earlier does not open the panel at the next
  // state change.
  downloadPrompt_ = app_.download().state().prompt;
  downloadWatch_ = app_.download().watch([this, show = std::move(showDownloadPanel)](const DownloadState& s) {
    const int previous = std::exchange(downloadPrompt_, s.prompt);
    // The panel opens on a new non-zero prompt: 1 to 2 opens it, a change of another field at 2
    // does not, nor does a reset to 0.
    if (s.prompt != previous && s.prompt != 0 && show) show();
  });
  updatePrompt_ = app_.update().state().prompt;
  updateWatch_ = app_.update().watch([this, show = std::move(showUpdatePanel)](const UpdateState& s) {
    const int previous = std::exchange(updatePrompt_, s.prompt);
    if (s.prompt != previous && s.prompt != 0 && show) show();
  });
}

void ShellActions::afterFirstFrame() {
  if (!started_ || firstFrameDone_) return;
  firstFrameDone_ = true;
  app_.journal();
  app_.share().flushQueue();
  app_.update().checkAtStartup();
}

}  // namespace velkora::app
