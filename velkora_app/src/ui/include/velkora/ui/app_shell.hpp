// The application shell: the consent screen until the current terms are
// accepted, then the home screen with the menus, the in-window keys, the
// start hooks and the panels the menus and the controllers' prompts ask
// for. It owns no run state: it reads the controllers and calls them
// through the state library's shell actions. UI thread only.
#pragma once

#include <QAction>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "velkora/app/app_state.hpp"
#include "velkora/app/shell.hpp"
#include "velkora/app/startup.hpp"
#include "velkora/theme/layout.hpp"
#include "velkora/ui/app_window.hpp"
#include "velkora/ui/consent_screen.hpp"
#include "velkora/ui/home_screen.hpp"
#include "velkora/ui/panels.hpp"

namespace velkora::ui {

class AppShell : public QObject {
 public:
  struct Options {
    // Opens a web address with the desktop's handler.
    std::function<void(const std::string&)> openUrl;
    // The About panel's licences; null: none.
    app::LicenseSource* licenses = nullptr;
    // The layout record; none: from the first display.
    std::optional<theme::VkLayout> layout;
  };

  AppShell(app::AppState& app, AppWindow& window, Options options);
  ~AppShell() override;

  app::ShellActions& actions() noexcept { return actions_; }
  // The home screen while it is shown, else null.
  HomeScreen* home() const noexcept { return home_; }
  ConsentScreen* consent() const noexcept { return consent_; }
  // The menu action with that label (its text up to a tick), or null.
  QAction* menuAction(const QString& label) const;
  PanelDeps panelDeps();
  void quit() { window_.quitWithFade(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void showConsent();
  void showHome();
  void buildMenus();
  void refreshMenus();
  void report();
  void showMessage(const QString& text);

  app::AppState& app_;
  AppWindow& window_;
  Options options_;
  app::ShellActions actions_;
  QPointer<HomeScreen> home_;
  QPointer<ConsentScreen> consent_;
  QPointer<QAction> shareAction_;
  QPointer<QAction> reportsAction_;
  QAction* closeAction_ = nullptr;
  app::Subscription shareWatch_;
  app::Subscription homeWatch_;
  app::Subscription runsWatch_;
};

}  // namespace velkora::ui
