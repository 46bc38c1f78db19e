// Trend strip painting, hover, click and rise.
#include "velkora/ui/blocks/trend_strip.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <variant>

#include "velkora/theme/text_cache.hpp"

namespace velkora::ui::blocks {

namespace t = app::tokens;
using theme::Align;
using theme::qcolor;
using theme::TextStyle;

// Draws the score history as columns counted from the right edge and opens a run when its column
// is clicked. History changes and the rise beat both end in sync, which rebuilds geometry_;
// painting, hovering and clicking all read that snapshot. The hovered column is an index into it.
TrendStrip::TrendStrip(HomeContext& ctx, std::function<void(const Value&)> onOpenRun, QWidget* parent)
    : HomeBlock(ctx, parent), onOpenRun_(std::move(onOpenRun)) {
  setObjectName("trend-strip");
  setFixedHeight(static_cast<int>(app::kTrendHeight));
  setMouseTracking(true);
  // A change of the history updates the columns with no rise; the rise is asked for by its own
  // beat.
  historyWatch_ = ctx_.app.history().watch([this](const List&) { sync(false); });
  beats_ = ctx_.app.home().listenBeats([this](const app::Beat& beat) {
    if (std::holds_alternative<app::TrendRiseBeat>(beat)) sync(true);
  });
  sync(false);
}

void TrendStrip::sync(bool rise) {
  geometry_ = app::trendGeometry(ctx_.app.history().state(), width());
  app::syncTrend(ctx_.motion, geometry_, rise);
  // The old index could name a different run in the new geometry, so the hover and its cursor are
  // dropped until the mouse next moves.
  hover_.clear();
  setCursor(Qt::ArrowCursor);
  setAccessibleName(QString::fromStdString(app::trendLabel(geometry_)));
  update();
}

void TrendStrip::setHover(std::optional<std::size_t> column) {
  // Moves within one column stop here, so the hover is not set again for each mouse event.
  if (column == hover_.index()) return;
  hover_.set(ctx_.motion, geometry_, column);
  setCursor(column ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void TrendStrip::mouseMoveEvent(QMouseEvent* event) {
  setHover(app::trendHit(geometry_, event->position().x(), event->position().y()));
}

void TrendStrip::mouseReleaseEvent(QMouseEvent* event) {
  // The hit test uses the point of release, so the run opened is the one under the pointer then,
  // and a release off the columns opens none.
  const auto column = app::trendHit(geometry_, event->position().x(), event->position().y());
  if (event->button() == Qt::LeftButton && column && onOpenRun_) onOpenRun_(geometry_.run(*column));
}

void TrendStrip::leaveEvent(QEvent*) { setHover(std::nullopt); }

void TrendStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double W = width();
  const double base = app::kTrendHeight;
  theme::drawText(p, theme::tracked("SCORE TREND"), TextStyle::overline, qcolor(t::dim), 0, 6);
  if (geometry_.runs.empty()) {
    theme::drawText(p, "no recorded runs yet", TextStyle::axis, qcolor(t::dim), W / 2, 29, Align::center);
    return;
  }
  if (geometry_.bestFull && geometry_.vmax > 0) {
    // The best score's line uses the columns' scale: a best of 50 with vmax 100 lies half of
    // kTrendColumnMax above the base. The minimum of 2 px keeps a tiny score's line off the bottom
    // edge.
    const double y = base - std::max(*geometry_.bestFull / geometry_.vmax * app::kTrendColumnMax, 2.0);
    p.setPen(QPen(qcolor(t::line), 1));
    p.drawLine(QPointF(0, y), QPointF(W, y));
  }
  const std::vector<double> heights = app::trendColumnHeights(geometry_, ctx_.motion);
  p.setPen(Qt::NoPen);
  for (std::size_t i = 0; i < heights.size(); ++i) {
    // Index 0 is the rightmost column. With a width of 300 and slots of 10, column 2 has its right
    // edge at 280.
    const double right = W - static_cast<double>(i) * geometry_.slotWidth;
    const app::Color c = app::trendColumnColor(geometry_, ctx_.motion, i, hover_.index());
    p.fillRect(QRectF(right - geometry_.barWidth, base - heights[i], geometry_.barWidth, heights[i]), qcolor(c));
  }
  theme::drawText(p, QString::fromStdString(app::trendHoverCaption(geometry_, hover_.index())), TextStyle::axis,
                  qcolor(hover_.index() ? t::text : t::dim), W, 6, Align::right);
}

}  // namespace velkora::ui::blocks
