// The unit chips: one rounded chip per processor unit of the plan (and
// "NO NPU" when none is an NPU), the active one in its unit's colour.
#pragma once

#include "velkora/ui/blocks/home_context.hpp"

namespace velkora::ui::blocks {

class RoleChips : public HomeBlock {
 public:
  static constexpr int kHeight = 34;
  RoleChips(HomeContext& ctx, QWidget* parent = nullptr);

 protected:
  void onMotion() override;
  void paintEvent(QPaintEvent*) override;
};

}  // namespace velkora::ui::blocks
