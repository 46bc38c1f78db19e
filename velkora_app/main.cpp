// velkora: the desktop application. Prepares the window, resolves the data
// and pack folders (as the command line does), prints the start-up line and
// runs the window over the application's state until it is quit.
#include <QApplication>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "velkora/app/app_state.hpp"
#include "velkora/app/logs.hpp"
#include "velkora/app/startup.hpp"
#include "velkora/host/engine_host.hpp"
#include "velkora/theme/palette.hpp"
#include "velkora/ui/app_shell.hpp"
#include "velkora/ui/app_window.hpp"
#include "velkora/ui/qt_main_loop.hpp"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  QApplication::setApplicationName("Velkora");
  QApplication::setApplicationDisplayName("Velkora");
  velkora::theme::applyTheme(qt);
  try {
    const velkora::BuildConfig& config = velkora::app::processBuildConfig();
    const velkora::app::Logs logs = velkora::app::Logs::standard();
    velkora::ui::QtMainLoop loop([&logs](const std::string& text) { logs.err(text + "\n"); });
    // The window before anything else: its show gate's second starts now.
    velkora::ui::AppWindow window(loop);
    velkora::app::AppState state(loop, velkora::app::startupServices(loop, config, logs));
    velkora::app::DesktopOpener opener(loop, config, logs);
    velkora::app::LicenseSource licenses(velkora::host::executableDir() / "assets");
    velkora::ui::AppShell::Options options;
    options.openUrl = [&opener](const std::string& url) { opener.openUrl(url); };
    options.licenses = &licenses;
    velkora::ui::AppShell shell(state, window, std::move(options));
    return QApplication::exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Velkora: %s\n", e.what());
    return 70;
  }
}
