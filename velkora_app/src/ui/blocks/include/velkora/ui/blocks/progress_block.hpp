// The progress block: the 6-px bar, the status line under it and the
// energy strip of drifting particles and burst sparks.
#pragma once

#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/home_context.hpp"

namespace velkora::ui::blocks {

class ProgressBlock : public HomeBlock {
 public:
  static constexpr int kBarHeight = 6;
  static constexpr int kLabelGap = 7;
  static constexpr int kStripGap = 6;

  ProgressBlock(HomeContext& ctx, QWidget* parent = nullptr);

 protected:
  void onMotion() override;
  void onHome(const app::HomeState& s) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();

  TextLine* label_;
  int stripTop_ = 0;
};

}  // namespace velkora::ui::blocks
