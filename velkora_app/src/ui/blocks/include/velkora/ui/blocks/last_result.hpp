// The last-result block: its title (with the upload note after LAST RUN),
// the telemetry line (the count-up, the waiting dots, or the longest
// candidate that fits) and, for plans with card groups, the box note.
#pragma once

#include "velkora/theme/text_fit.hpp"
#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/home_context.hpp"

namespace velkora::ui::blocks {

class LastResult : public HomeBlock {
 public:
  LastResult(HomeContext& ctx, QWidget* parent = nullptr);

 protected:
  void onMotion() override;
  void onHome(const app::HomeState& s) override;

 private:
  void refresh();

  app::TextMeasure measure_;
  TextLine* title_;
  TextLine* telemetry_;
  TextLine* boxNote_;
};

}  // namespace velkora::ui::blocks
