// The application window: fixed in size by the program (never by the
// user), fitted to the home column, shown once (placed on the display it
// overlaps most) when it has its size and the plan or a second has passed,
// titled after the run, and faded out on quit. It holds the menu bar drawn
// inside the window, the screen below it and the panel layer above the
// screen. UI thread only.
#pragma once

#include <QMenuBar>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "velkora/app/main_loop.hpp"
#include "velkora/app/window.hpp"
#include "velkora/ui/panel_host.hpp"

namespace velkora::ui {

class AppWindow : public QWidget {
 public:
  // Applies the window options (368 x 800, capped by the display; the bg
  // colour; the title "Velkora"; neither resizable nor maximisable) and
  // starts the show gate's one-second timer.
  explicit AppWindow(app::MainLoop& loop, QWidget* parent = nullptr);
  ~AppWindow() override;

  QMenuBar* menuBar() const noexcept { return menuBar_; }
  // Shows or hides the menu bar (hidden while the consent screen shows).
  void setMenuBarShown(bool shown);
  // The screen under the menu bar; the window takes ownership and deletes
  // the one before.
  void setPage(QWidget* page);
  QWidget* currentScreen() const noexcept { return screen_; }
  PanelHost& panels() noexcept { return *panels_; }

  // The home column's size with its padding: the window becomes as tall as
  // it and the menu bar (no taller than the display allows), and the gate
  // learns of the size.
  void fitToContent(QSizeF content, bool planned);
  // The gate opens at once at the current size (the consent screen, which
  // reports no size).
  void showNow();
  bool shownOnce() const noexcept { return gate_.shown(); }
  // Hands the title to the window when it changed.
  void mirrorTitle(const std::string& title) { title_.update(title); }
  // Fades the window out in the steps of app::fadeSteps, 16 ms apart, then
  // destroys it, which ends the application; the window's close button does
  // the same. A second call while fading does nothing. A run still going is
  // not stopped (its workers end when their input closes).
  void quitWithFade();
  // What destroying does; default: hide and quit the application's loop.
  void setDestroy(std::function<void()> destroy) { destroy_ = std::move(destroy); }
  bool fading() const noexcept { return fading_; }

  // The height of the area the screen gets.
  int screenHeight() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void showFirst();
  void layOut();
  // Sizes the window to the last content reported.
  void fit();
  void fadeStep(std::size_t i);
  std::optional<double> availableHeight() const;

  app::MainLoop& loop_;
  QMenuBar* menuBar_;
  QPointer<QWidget> screen_;
  PanelHost* panels_;
  app::ShowGate gate_;
  app::TitleMirror title_;
  bool fading_ = false;
  std::function<void()> destroy_;
  std::optional<QSizeF> content_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velkora::ui
