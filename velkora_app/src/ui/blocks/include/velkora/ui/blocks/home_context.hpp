// What every home block reads: the state container (the home state, the
// run lifecycle, the history), the home screen's motion and its logic (the
// count-up texts, the progress label, presses), and the layout record.
// Blocks repaint on every motion notification and rebuild their text parts
// when the home state changes. UI thread only.
#pragma once

#include <QWidget>

#include "velkora/app/app_state.hpp"
#include "velkora/app/home_screen.hpp"
#include "velkora/app/motion.hpp"
#include "velkora/app/notifier.hpp"
#include "velkora/theme/layout.hpp"

namespace velkora::ui::blocks {

struct HomeContext {
  app::AppState& app;
  app::Motion& motion;
  app::HomeScreenLogic& logic;
  theme::VkLayout layout;

  const app::HomeState& home() const { return app.home().state(); }
  double width() const { return layout.contentWidth; }
};

// A block of the home column, W wide: onMotion on every motion
// notification (default: repaint) and onHome on every home-state change.
class HomeBlock : public QWidget {
 public:
  HomeBlock(HomeContext& ctx, QWidget* parent);

 protected:
  virtual void onMotion() { update(); }
  virtual void onHome(const app::HomeState&) {}

  HomeContext& ctx_;

 private:
  app::Subscription motionWatch_;
  app::Subscription homeWatch_;
};

}  // namespace velkora::ui::blocks
