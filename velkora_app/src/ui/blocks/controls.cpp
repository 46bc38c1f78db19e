// Painted text lines, clickables, links and the switch.
#include "velkora/ui/blocks/controls.hpp"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "velkora/theme/text_fit.hpp"

namespace velkora::ui::blocks {

namespace t = app::tokens;
using theme::qcolor;

// Paints single text lines, links and a switch with the theme's fonts and colours, and builds
// styled labels. Setters store a value and ask for a repaint; the paint handlers work out the
// rest, such as the cut text or the link colour, from the stored state. Clickable keeps the hover
// and ring flags for its subclasses, which draw themselves first and call paintRing() last so that
// the ring lies on top.
TextLine::TextLine(theme::TextStyle style, QWidget* parent) : QWidget(parent), style_(style), color_(qcolor(t::text)) {
  setFixedHeight(static_cast<int>(std::ceil(theme::lineHeight(style))));
  // Mouse events pass through to the parent, so a line placed inside a button does not swallow its
  // clicks.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TextLine::setText(const QString& text) {
  // Owners set the text on every motion notification, so an unchanged text must cost no layout or
  // repaint.
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void TextLine::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void TextLine::setAlignment(theme::Align align) {
  align_ = align;
  update();
}

QString TextLine::shownText() const {
  if (!elide_) return text_;
  // Cut on each call against the present width, so a resize needs no stored copy to be renewed.
  return theme::ellipsize(text_, width(), theme::measureWith(style_));
}

QSize TextLine::sizeHint() const {
  // Measures the full text, not the cut one; otherwise a narrow line would never ask for its room
  // back.
  const double w = theme::measureWith(style_)(text_);
  return {static_cast<int>(std::ceil(w)), height()};
}

void TextLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  // x is the anchor that the alignment refers to: in a 200 px line it is 0 for left, 100 for
  // centre and 200 for right.
  const double x = align_ == theme::Align::left ? 0 : align_ == theme::Align::center ? width() / 2.0 : width();
  theme::drawText(p, shownText(), style_, color_, x, height() / 2.0, align_);
}

Clickable::Clickable(double ringRadius, QWidget* parent) : QAbstractButton(parent), ringRadius_(ringRadius) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
}

void Clickable::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  // Runs after the flag changes, so a callback that reads hovered() sees the new value.
  if (onHover_) onHover_(true);
  update();
  QAbstractButton::enterEvent(event);
}

void Clickable::leaveEvent(QEvent* event) {
  hovered_ = false;
  if (onHover_) onHover_(false);
  update();
  QAbstractButton::leaveEvent(event);
}

void Clickable::focusInEvent(QFocusEvent* event) {
  const Qt::FocusReason r = event->reason();
  // Focus gained by a mouse click has another reason and leaves the ring off.
  ring_ = r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason;
  update();
  QAbstractButton::focusInEvent(event);
}

void Clickable::focusOutEvent(QFocusEvent* event) {
  ring_ = false;
  update();
  QAbstractButton::focusOutEvent(event);
}

void Clickable::paintRing(QPainter& painter, const QRectF& rect) const {
  if (!ring_) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(qcolor(t::link), 2));
  painter.setBrush(Qt::NoBrush);
  // The 2 px pen is centred on the path, so insetting by 1 keeps the whole stroke inside the
  // rectangle.
  painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), ringRadius_, ringRadius_);
  painter.restore();
}

TextLink::TextLink(const QString& label, theme::TextStyle style, double padding, QWidget* parent)
    : Clickable(4, parent), style_(style), padding_(padding), font_(theme::font(style)) {
  setText(label);
  setAccessibleName(label);
  setFixedHeight(static_cast<int>(std::ceil(theme::lineHeight(style) + 2 * padding)));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);  // may shrink below its text
}

void TextLink::setWeight(int weight) {
  // Built from the style again rather than from the current font; sizeHint() and painting both use
  // font_, so the layout must be told.
  font_ = theme::font(style_, weight);
  updateGeometry();
  update();
}

QColor TextLink::currentColor() const { return colorOf_ ? colorOf_(hovered()) : qcolor(t::link); }

QSize TextLink::sizeHint() const {
  const double w = theme::measureWith(font_)(text());
  // The extra 4 px are the 2 px margins that paintEvent() leaves on each side of the text.
  return {static_cast<int>(std::ceil(w)) + 4, height()};
}

// A link 120 px wide may shrink to 40, while one of 25 px keeps its 25.
QSize TextLink::minimumSizeHint() const { return {std::min(sizeHint().width(), 40), height()}; }

void TextLink::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font_);
  p.setPen(currentColor());
  const QString shown = theme::ellipsize(text(), width() - 4, theme::measureWith(font_));
  p.drawText(QRectF(2, 0, width() - 4, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
  paintRing(p, rect());
}

Toggle::Toggle(QWidget* parent) : Clickable(12, parent) {
  setCheckable(true);
  setFixedSize(sizeHint());
}

void Toggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // At 40 by 24 the track is 35 by 15, from (2.5, 4.5) to (37.5, 19.5); the half pixels let the 1
  // px outline fall on whole pixels.
  const QRectF track(2.5, 4.5, width() - 5, height() - 9);
  const double r = track.height() / 2;
  p.setPen(QPen(qcolor(t::line), 1));
  p.setBrush(qcolor(isChecked() ? t::accent : t::raised));
  p.drawRoundedRect(track, r, r);
  const double knob = track.height() - 4;
  // The knob is 15 - 4 = 11 px wide and stays 2 px inside the track: x is 4.5 when off and 37.5 -
  // 2 - 11 = 24.5 when on.
  const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  p.setPen(Qt::NoPen);
  p.setBrush(qcolor(isChecked() ? t::white : t::dim));
  p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  paintRing(p, rect());
}

QLabel* styledLabel(const QString& text, theme::TextStyle style, app::Color color, bool wrap, bool selectable,
                    QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(theme::font(style));
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, qcolor(color));
  p.setColor(QPalette::Text, qcolor(color));
  label->setPalette(p);
  label->setWordWrap(wrap);
  // Without this QLabel guesses the format, and text that looks like markup would be rendered
  // instead of shown literally.
  label->setTextFormat(Qt::PlainText);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace velkora::ui::blocks
