// The run button: a 48-px pill in the motion's eased button colour whose
// label tells what a press does now (run, arm the stop, confirm it, or the
// stop's countdown). Pointer down is the press cue; a click is the press.
#pragma once

#include <functional>

#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/home_context.hpp"

namespace velkora::ui::blocks {

class PillButton : public Clickable {
 public:
  static constexpr int kHeight = 52;

  PillButton(HomeContext& ctx, QWidget* parent = nullptr);

  void setOnPressDown(std::function<void()> f) { onPressDown_ = std::move(f); }
  void setOnPress(std::function<void()> f) { onPress_ = std::move(f); }
  TextLine* label() const noexcept { return label_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void refresh();

  HomeContext& ctx_;
  TextLine* label_;
  std::function<void()> onPressDown_;
  std::function<void()> onPress_;
  app::Subscription motionWatch_;
};

}  // namespace velkora::ui::blocks
