// The live chart: one row per planned workload (the peak test first), one
// bar per unit growing as results land, ghost ticks of the previous run,
// the leading unit's value, and the hovered bar's value with its change
// against the previous run.
#pragma once

#include <optional>

#include "velkora/app/blocks.hpp"
#include "velkora/ui/blocks/home_context.hpp"

namespace velkora::ui::blocks {

class LiveChart : public HomeBlock {
 public:
  LiveChart(HomeContext& ctx, QWidget* parent = nullptr);

  const std::optional<app::PairKey>& hovered() const noexcept { return hover_.pair(); }

 protected:
  void onHome(const app::HomeState& s) override;
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void retarget(const app::HomeState& s);
  void setHover(const std::optional<app::PairKey>& pair);

  app::LiveHover hover_;
};

}  // namespace velkora::ui::blocks
