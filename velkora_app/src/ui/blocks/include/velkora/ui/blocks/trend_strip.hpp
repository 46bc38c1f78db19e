// The trend strip: the recent runs' scores as columns, newest at the
// right, with the best full run's line. Hovering names a run, a click opens
// it, and a saved run makes the columns rise.
#pragma once

#include <functional>
#include <optional>

#include "velkora/app/blocks.hpp"
#include "velkora/ui/blocks/home_context.hpp"

namespace velkora::ui::blocks {

class TrendStrip : public HomeBlock {
 public:
  TrendStrip(HomeContext& ctx, std::function<void(const Value&)> onOpenRun, QWidget* parent = nullptr);

  const app::TrendGeometry& geometry() const noexcept { return geometry_; }
  std::optional<std::size_t> hoveredColumn() const noexcept { return hover_.index(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void sync(bool rise);
  void setHover(std::optional<std::size_t> column);

  std::function<void(const Value&)> onOpenRun_;
  app::TrendGeometry geometry_;
  app::TrendHover hover_;
  app::Subscription historyWatch_;
  app::Subscription beats_;
};

}  // namespace velkora::ui::blocks
