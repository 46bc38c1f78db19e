// Progress bar, status line and energy strip.
#include "velkora/ui/blocks/progress_block.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "velkora/app/blocks.hpp"

namespace velkora::ui::blocks {

namespace t = app::tokens;
using theme::qcolor;
using theme::TextStyle;

// Stacks the bar, the status line and the particle strip, and draws them from the motion. A motion
// notification renews the texts and repaints bar and strip; a home-state change renews only the
// texts.
ProgressBlock::ProgressBlock(HomeContext& ctx, QWidget* parent) : HomeBlock(ctx, parent) {
  setObjectName("progress-block");
  label_ = new TextLine(TextStyle::num, this);
  label_->setObjectName("progress-label");
  label_->setGeometry(0, kBarHeight + kLabelGap, static_cast<int>(ctx.width()), label_->height());
  // The label starts at 6 + 7 = 13; if it is 16 px high, the strip starts at 13 + 16 + 6 = 35.
  stripTop_ = label_->geometry().bottom() + 1 + kStripGap;
  setFixedHeight(stripTop_ + static_cast<int>(ctx.motion.stripHeight));
  refresh();
}

void ProgressBlock::onMotion() {
  refresh();
  // This override replaces the base's repaint, so it has to ask for one itself.
  update();
}

void ProgressBlock::onHome(const app::HomeState&) { refresh(); }

void ProgressBlock::refresh() {
  label_->setText(QString::fromStdString(ctx_.logic.progressLabel()));
  label_->setColor(qcolor(app::progressLabelColor(ctx_.motion)));
  setAccessibleName("Benchmark progress");
  setAccessibleDescription(QString::fromStdString(app::progressValueText(ctx_.motion)));
}

void ProgressBlock::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double W = width();
  const auto pill = [&](double length, app::Color color) {
    // A short bar gets a smaller radius: 2 for a length of 4, and 3 from a length of 6 on.
    const double r = std::min(length / 2, 3.0);
    p.setPen(Qt::NoPen);
    p.setBrush(qcolor(color));
    p.drawRoundedRect(QRectF(0, 0, length, kBarHeight), r, r);
  };
  pill(W, t::line);
  const double length = app::progressLength(ctx_.motion, W);
  if (length >= 1) pill(length, ctx_.motion.barColor);

  p.save();
  // Set before the translation, so it is in widget coordinates; dots that cross the strip's edge
  // are cut instead of covering the label.
  p.setClipRect(QRectF(0, stripTop_, W, ctx_.motion.stripHeight));
  p.translate(0, stripTop_);
  p.setPen(Qt::NoPen);
  for (const app::EnergyDot& dot : app::energyDots(ctx_.motion)) {
    p.setBrush(qcolor(dot.color));
    p.drawEllipse(QPointF(dot.x, dot.y), dot.radius, dot.radius);
  }
  p.restore();
}

}  // namespace velkora::ui::blocks
