// The panels' contents: About (with the legal documents and the licences),
// Settings, Reports and Update, each a column for a PanelOptions that reads
// its states and calls the controllers. The Settings and Update panels
// rebuild while open when their states change. UI thread only.
#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>
#include <string>

#include "velkora/app/app_state.hpp"
#include "velkora/app/consent.hpp"
#include "velkora/app/motion.hpp"
#include "velkora/app/shell.hpp"
#include "velkora/app/startup.hpp"
#include "velkora/ui/panel_host.hpp"

namespace velkora::ui {

struct PanelDeps {
  app::AppState& app;
  app::ShellActions& shell;
  PanelHost& host;
  // The home screen's motion for the quiet links' fades; null without one.
  app::Motion* motion = nullptr;
  // Opens a web address with the desktop's handler.
  std::function<void(const std::string&)> openUrl;
  // The licences for the About panel's licence page; null: none listed.
  app::LicenseSource* licenses = nullptr;
  // Shows a transient message at the bottom of the window.
  std::function<void(const QString&)> message;
};

void showAboutPanel(const PanelDeps& deps);
void showLegalPanel(const PanelDeps& deps, const app::LegalDocument& doc);
void showLicensesPanel(const PanelDeps& deps);
void showSettingsPanel(const PanelDeps& deps);
void showReportsPanel(const PanelDeps& deps);
void showUpdatePanel(const PanelDeps& deps);
void showDownloadPanel(const PanelDeps& deps);

// The panels' overline: the title in spaced capitals.
QLabel* panelOverline(const QString& title);

}  // namespace velkora::ui
