// The panel button's fill and label.
#include "velkora/ui/blocks/panel_button.hpp"

#include <QPainter>

#include "velkora/theme/text_cache.hpp"
#include "velkora/theme/type.hpp"

namespace velkora::ui::blocks {

namespace t = app::tokens;
using theme::qcolor;

// Eases the fill between colours chosen from the pressed and hover states. The pointer handlers
// call the base class first, because it updates those states, and then retarget(), which restarts
// the animation; each animated value goes through setFill() and repaints.
PanelButton::PanelButton(const QString& label, QWidget* parent) : Clickable(14, parent), fill_(qcolor(t::button)) {
  setText(label);
  setAccessibleName(label);
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  animation_.setDuration(120);
  QObject::connect(&animation_, &QVariantAnimation::valueChanged, this,
                   [this](const QVariant& v) { setFill(v.value<QColor>()); });
}

void PanelButton::setFill(const QColor& c) {
  fill_ = c;
  update();
}

QColor PanelButton::targetFill() const {
  // Pressed is tested first, since the pointer is normally over the button as well while it is
  // held.
  if (isDown()) return qcolor(t::buttonPressed);
  if (hovered()) return qcolor(t::buttonHover);
  return qcolor(t::button);
}

void PanelButton::retarget() {
  animation_.stop();
  // Starting from the present fill avoids a jump when an easing is interrupted halfway.
  animation_.setStartValue(fill_);
  animation_.setEndValue(targetFill());
  animation_.start();
}

void PanelButton::enterEvent(QEnterEvent* event) {
  Clickable::enterEvent(event);
  retarget();
}

void PanelButton::leaveEvent(QEvent* event) {
  Clickable::leaveEvent(event);
  // Must come before retarget(), or targetFill() would still choose the pressed colour.
  setDown(false);
  retarget();
}

void PanelButton::mousePressEvent(QMouseEvent* event) {
  Clickable::mousePressEvent(event);
  retarget();
}

void PanelButton::mouseReleaseEvent(QMouseEvent* event) {
  Clickable::mouseReleaseEvent(event);
  retarget();
}

void PanelButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Pressing moves the box down 1 px without resizing it: at 50 px high it spans 1 to 49 at rest
  // and 2 to 50 when down.
  const double top = isDown() ? 2 : 1;
  const double bottom = isDown() ? 0 : 1;
  const QRectF box(0, top, width(), height() - top - bottom);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawRoundedRect(box, 14, 14);
  theme::drawText(p, text(), theme::TextStyle::button, QColor(Qt::white), width() / 2.0, box.center().y(),
                  theme::Align::center);
  paintRing(p, box);
}

}  // namespace velkora::ui::blocks
