// The application shell's actions, menu texts and start hooks: what the
// menus, the in-window keys and the home screen's links call. The window
// draws the consent screen while the terms are not accepted and calls
// start() once they are. Loop thread.
#pragma once

#include <functional>
#include <string>

#include "velkora/app/app_state.hpp"
#include "velkora/app/home_screen.hpp"
#include "velkora/app/notifier.hpp"

namespace velkora::app {

class ShellActions {
 public:
  explicit ShellActions(AppState& app) : app_(app) {}

  // The home screen while it is shown (null otherwise): run and stop act
  // only then.
  void setHome(HomeScreenLogic* home) noexcept { home_ = home; }

  // Enter, Space, Ctrl+R: a press of run unless a run goes on.
  void run();
  // Escape, "Stop Benchmark": a press by key while a run goes on.
  void stop();
  // "Run Diagnostics": one diagnostics run, unless a run goes on.
  void diagnose();
  // "Share Results Online": turns sharing the other way.
  void toggleShare();
  // The machine id for the clipboard; empty when there is none.
  std::string machineIdText() const;
  // Opens the run's report, written again when it is missing; nothing when
  // there is none.
  void openRun(const Value& row);

  // A report exists or the history holds any run ("View Reports").
  bool hasReports();
  // "Share Results Online ✓" while sharing is on.
  std::string shareMenuLabel();

  // Once, at the first build after the terms are accepted: the download and
  // update prompts are watched (the window shows the panel on each rise),
  // and after the first frame (afterFirstFrame) the journal goes, the
  // outbox is flushed and the automatic update check runs. Later calls do
  // nothing.
  void start(std::function<void()> showDownloadPanel, std::function<void()> showUpdatePanel);
  void afterFirstFrame();
  bool started() const noexcept { return started_; }

 private:
  AppState& app_;
  HomeScreenLogic* home_ = nullptr;
  bool started_ = false;
  bool firstFrameDone_ = false;
  int downloadPrompt_ = 0;
  int updatePrompt_ = 0;
  Subscription downloadWatch_;
  Subscription updateWatch_;
};

}  // namespace velkora::app
