// The home screen: the narrow column of blocks in a vertically scrollable
// area, with the screen's motion (ticked by the display's frames) and its
// logic. It reports the column's size with its padding whenever it changes,
// so that the window fits it, and the window title on every motion tick.
// UI thread only.
#pragma once

#include <QScrollArea>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velkora/app/app_state.hpp"
#include "velkora/app/home_screen.hpp"
#include "velkora/app/motion.hpp"
#include "velkora/theme/layout.hpp"
#include "velkora/ui/blocks/home_context.hpp"
#include "velkora/ui/blocks/pill_button.hpp"
#include "velkora/ui/blocks/quiet_actions.hpp"
#include "velkora/ui/frame_ticker.hpp"

namespace velkora::ui {

class HomeScreen : public QWidget {
 public:
  struct Hooks {
    std::function<void()> onReports;
    std::function<void(const Value&)> onOpenRun;
    std::function<void(const std::string&)> onOpenLog;
    std::function<void()> onQuit;
    // The column's size with the page padding, after each change.
    std::function<void(QSizeF content, bool planned)> onSize;
    std::function<void(const std::string&)> onTitle;
  };

  HomeScreen(app::AppState& app, theme::VkLayout layout, Hooks hooks, QWidget* parent = nullptr);
  ~HomeScreen() override;

  app::HomeScreenLogic& logic() noexcept { return *logic_; }
  app::Motion& motion() noexcept { return *motion_; }
  const theme::VkLayout& layout() const noexcept { return ctx_->layout; }
  void setHasReports(bool has);
  // The column of blocks and the area that scrolls it.
  QWidget* column() const noexcept { return column_; }
  QScrollArea* scrollArea() const noexcept { return scroll_; }
  blocks::PillButton* runButton() const noexcept { return pill_; }
  // The last size reported, none before the first.
  std::optional<QSizeF> reportedSize() const noexcept { return reported_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void measure();

  app::AppState& app_;
  Hooks hooks_;
  std::shared_ptr<QtFrameTicker> ticker_;
  std::unique_ptr<app::Motion> motion_;
  std::unique_ptr<app::HomeScreenLogic> logic_;
  std::unique_ptr<blocks::HomeContext> ctx_;
  QScrollArea* scroll_;
  QWidget* page_;
  QWidget* column_;
  blocks::PillButton* pill_;
  blocks::QuietActions* quiet_;
  std::optional<QSizeF> reported_;
  bool measurePending_ = false;
  app::Subscription titleWatch_;
  QMetaObject::Connection appState_;
};

}  // namespace velkora::ui
