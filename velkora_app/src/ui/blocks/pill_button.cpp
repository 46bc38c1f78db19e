// The run button's shape, label and input.
#include "velkora/ui/blocks/pill_button.hpp"

#include <QMouseEvent>
#include <QPainter>

#include "velkora/app/blocks.hpp"

namespace velkora::ui::blocks {

using theme::qcolor;
using theme::TextStyle;

// Draws the run button and keeps its label, colour and cursor in step with the motion.
// Notifications lead to refresh(), while input goes the other way: hovering is written into the
// motion, and presses reach the owner's callbacks.
PillButton::PillButton(HomeContext& ctx, QWidget* parent) : Clickable(14, parent), ctx_(ctx) {
  setObjectName("run-button");
  setFixedSize(static_cast<int>(ctx.width()), kHeight);
  label_ = new TextLine(TextStyle::button, this);
  label_->setObjectName("pill-label");
  label_->setAlignment(theme::Align::center);
  // Keyboard activation also emits clicked, so onPress_ can run without onPressDown_ before it.
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    if (onPress_) onPress_();
  });
  setOnHover([this](bool in) {
    ctx_.motion.hovered = in;
    ctx_.motion.poke();
  });
  motionWatch_ = ctx_.motion.listen([this] { refresh(); });
  refresh();
}

void PillButton::refresh() {
  const app::PillLabel l = app::pillLabel(ctx_.motion, ctx_.app.runController().state().armedByKey);
  const QString text = QString::fromStdString(l.text);
  label_->setText(text);
  label_->setColor(qcolor(l.color));
  setAccessibleName(text);
  const int top = static_cast<int>(app::pillTop(ctx_.motion));
  // Centres the label in the 48 px pill and follows its top: with top 1 and a 20 px label, y is 1
  // + 14 = 15.
  label_->setGeometry(0, top + (48 - label_->height()) / 2, width(), label_->height());
  setCursor(app::pillTakesPresses(ctx_.motion) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void PillButton::mousePressEvent(QMouseEvent* event) {
  // Limited to the left button, the one that can lead to a click.
  if (event->button() == Qt::LeftButton && onPressDown_) onPressDown_();
  Clickable::mousePressEvent(event);
}

void PillButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF pill(0, app::pillTop(ctx_.motion), width(), 48);
  p.setPen(Qt::NoPen);
  p.setBrush(qcolor(ctx_.motion.buttonColor));
  p.drawRoundedRect(pill, 14, 14);
  paintRing(p, pill);
}

}  // namespace velkora::ui::blocks
