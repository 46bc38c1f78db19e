// Live chart painting, hover and retargeting.
#include "velkora/ui/blocks/live_chart.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "velkora/app/blocks.hpp"
#include "velkora/theme/text_cache.hpp"
#include "velkora/theme/text_fit.hpp"

namespace velkora::ui::blocks {

namespace t = app::tokens;
using theme::Align;
using theme::qcolor;
using theme::TextStyle;

// Paints a group of bars per row from the home state, with the bar lengths taken from the motion.
// A home-state change goes through retarget(), which updates the motion's bars, the hover and the
// height; motion notifications then repaint through the base class. The mouse handlers keep the
// hovered pair, which painting passes on when it asks for bar colours and value labels.
LiveChart::LiveChart(HomeContext& ctx, QWidget* parent) : HomeBlock(ctx, parent) {
  setObjectName("live-chart");
  // Without tracking, move events would arrive only while a button is held.
  setMouseTracking(true);
  retarget(ctx.home());
}

void LiveChart::onHome(const app::HomeState& s) { retarget(s); }

void LiveChart::retarget(const app::HomeState& s) {
  app::retargetLiveBars(ctx_.motion, s, width());
  // Drops the hover when the new state has no stats for its pair, before the repaint can use it.
  if (hover_.pair() && !s.stats.contains(*hover_.pair())) setHover(std::nullopt);
  setFixedHeight(static_cast<int>(std::ceil(app::liveChartHeight(s))));
  setAccessibleName(QString::fromStdString(app::liveChartLabel(s)));
  update();
}

// Only the height of the pointer counts, so a bar can be hovered anywhere along its line, even
// where it is still short.
void LiveChart::mouseMoveEvent(QMouseEvent* event) { setHover(app::liveHit(ctx_.home(), event->position().y())); }

void LiveChart::leaveEvent(QEvent*) { setHover(std::nullopt); }

void LiveChart::setHover(const std::optional<app::PairKey>& pair) {
  // Most moves stay on the same bar; those must not set the hover again or repaint.
  if (pair == hover_.pair()) return;
  hover_.set(ctx_.motion, ctx_.home(), pair);
  setCursor(pair ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void LiveChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const app::HomeState& s = ctx_.home();
  const app::Motion& m = ctx_.motion;
  const double W = width();
  const double H = height();
  const app::LiveGeometry g = app::liveGeometry(s.rows.size(), s.units.size());
  const double G = g.groupHeight(s.units.size());
  const double track = W - app::kLiveLabelWidth;

  theme::drawText(p, theme::tracked("LIVE TOPS"), TextStyle::overline, qcolor(t::dim), 0, 7);

  // Legend, right-aligned.
  const theme::TextMeasure axis = theme::measureWith(TextStyle::axis);
  double total = 0;
  // Each entry takes its name plus 23 px: a 7 px swatch, a 4 px gap and 12 px before the next one.
  for (const Unit& u : s.units) total += axis(QString::fromStdString(u.name)) + 23;
  // Adds back the last entry's 12 px gap so that its name ends at the right edge. With W 400 and
  // names of 20 and 30 px, total is 96 and x is 316; the second name runs from 370 to 400.
  double x = W - total + 12;
  for (const Unit& u : s.units) {
    const QString name = QString::fromStdString(u.name);
    p.fillRect(QRectF(x, 4, 7, 7), qcolor(app::unitFill(u.kind)));
    theme::drawText(p, name, TextStyle::axis, qcolor(t::dim), x + 11, 8);
    x += axis(name) + 23;
  }

  if (s.rows.empty()) {
    theme::drawText(p, QString::fromStdString(app::liveEmptyText(s)), TextStyle::axis, qcolor(t::dim), W / 2,
                    G / 2 + app::kLiveTop, Align::center);
  }

  double y0 = app::kLiveTop;
  for (const app::RowPair& row : s.rows) {
    const QString label = theme::ellipsize(QString::fromStdString(row.label), app::kLiveLabelCut, axis);
    theme::drawText(p, label, TextStyle::axis, qcolor(t::muted), app::kLiveLabelRight, y0 + G / 2, Align::right);
    double y = y0;
    for (const Unit& u : s.units) {
      const app::PairKey pair{row.key, u.id};
      p.fillRect(QRectF(app::kLiveLabelWidth, y, track, g.barHeight), qcolor(t::surface));
      const app::BarMotion* bar = m.bars.find(app::liveBarKey(pair));
      // A pair without a bar in the motion counts as length 0: its track is drawn but no fill.
      const double length = bar != nullptr ? bar->current : 0;
      const double end = app::kLiveLabelWidth + length;
      if (length > 0.6) {
        p.fillRect(QRectF(app::kLiveLabelWidth, y, length, g.barHeight),
                   qcolor(app::liveBarColor(s, m, pair, hover_.pair())));
      }
      // The tick reaches 1 px above and below the bar, so it stays visible over a filled one.
      if (const auto gx = app::liveGhostTickX(s, pair, W)) {
        p.setPen(QPen(qcolor(m.flashColor("ghost:" + pair.first + ":" + pair.second).value_or(t::dim)), 1));
        p.drawLine(QPointF(*gx, y - 1), QPointF(*gx, y + g.barHeight + 1));
      }
      if (const auto value = app::liveValueLabel(s, m, pair, hover_.pair(), end, W)) {
        const QString text = QString::fromStdString(value->text);
        // Inside, the text ends 4 px before the bar's end; outside, it starts 5 px after it.
        if (value->inside) {
          theme::drawText(p, text, TextStyle::tiny, qcolor(value->color), end - 4, y + g.barHeight / 2, Align::right);
        } else {
          theme::drawText(p, text, TextStyle::tiny, qcolor(value->color), end + 5, y + g.barHeight / 2);
        }
      }
      y += g.barHeight + g.barGap;
    }
    if (row.key == "peak") {
      p.setPen(QPen(qcolor(t::line), 1));
      // Half the row gap below the group puts the rule midway between this row and the next.
      const double ly = y0 + G + g.rowGap / 2;
      p.drawLine(QPointF(0, ly), QPointF(W, ly));
    }
    y0 += G + g.rowGap;
  }

  if (s.hasGhost) {
    p.setPen(QPen(qcolor(t::dim), 1));
    // The 8 px tick is centred on H - 7, the same height as the caption beside it.
    p.drawLine(QPointF(app::kLiveLabelWidth, H - 11), QPointF(app::kLiveLabelWidth, H - 3));
    theme::drawText(p, QString::fromStdString(s.ghost.caption()), TextStyle::axis, qcolor(t::dim), 82, H - 7);
  }
}

}  // namespace velkora::ui::blocks
