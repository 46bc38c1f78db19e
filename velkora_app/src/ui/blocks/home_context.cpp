// The home block base.
#include "velkora/ui/blocks/home_context.hpp"

namespace velkora::ui::blocks {

// Fixes the block's width, then keeps two subscriptions that pass motion notifications and
// home-state changes to the overridable hooks.
HomeBlock::HomeBlock(HomeContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setFixedWidth(static_cast<int>(ctx.width()));
  motionWatch_ = ctx_.motion.listen([this] { onMotion(); });
  homeWatch_ = ctx_.app.home().watch([this](const app::HomeState& s) { onHome(s); });
}

}  // namespace velkora::ui::blocks
