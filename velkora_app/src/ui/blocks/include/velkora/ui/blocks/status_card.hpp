// The status card: the workload being measured and the target (later the
// score), each under its caption, in two columns of a W-wide card.
#pragma once

#include <QString>

#include "velkora/theme/text_fit.hpp"
#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/home_context.hpp"

namespace velkora::ui::blocks {

class StatusCard : public HomeBlock {
 public:
  StatusCard(HomeContext& ctx, QWidget* parent = nullptr);

  static constexpr int kPadX = 16;
  static constexpr int kPadY = 12;

 protected:
  void onMotion() override;
  void onHome(const app::HomeState& s) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();

  app::TextMeasure measure_;
  TextLine* modelCaption_;
  TextLine* model_;
  TextLine* targetCaption_;
  TextLine* processor_;
};

}  // namespace velkora::ui::blocks
