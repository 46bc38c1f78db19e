// The small controls every screen uses: a painted line of text, the
// clickable base with its hover, press and keyboard focus ring, text links
// and the settings switch. They draw with the theme's styles and colours;
// what they show and what they call is set by their owner.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>

#include "velkora/theme/text_cache.hpp"
#include "velkora/theme/type.hpp"

namespace velkora::ui::blocks {

// One line of painted text, cut with "…" to the widget's width. Its height
// is the style's line height.
class TextLine : public QWidget {
 public:
  TextLine(theme::TextStyle style, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setColor(const QColor& color);
  void setAlignment(theme::Align align);
  // Cut the text to the width (default on); off: the caller fitted it.
  void setElide(bool on) { elide_ = on; }
  const QString& text() const noexcept { return text_; }
  const QColor& color() const noexcept { return color_; }
  // The text as drawn: cut to the width when eliding.
  QString shownText() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  theme::TextStyle style_;
  QString text_;
  QColor color_;
  theme::Align align_ = theme::Align::left;
  bool elide_ = true;
};

// A button-like control drawn by its subclass: clicks, Space activation,
// hover, the clicking hand and the keyboard focus ring (2 px in the link
// colour, drawn only after focus came from the keyboard).
class Clickable : public QAbstractButton {
 public:
  Clickable(double ringRadius, QWidget* parent = nullptr);

  bool hovered() const noexcept { return hovered_; }
  bool ringShown() const noexcept { return ring_; }
  // Called when the pointer enters (true) or leaves (false).
  void setOnHover(std::function<void(bool)> onHover) { onHover_ = std::move(onHover); }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  // Draws the focus ring over the rectangle when it is shown.
  void paintRing(QPainter& painter, const QRectF& rect) const;

 private:
  double ringRadius_;
  bool hovered_ = false;
  bool ring_ = false;
  std::function<void(bool)> onHover_;
};

// A text link: its label in a style, with vertical padding, coloured by the
// owner (for example dimmer at rest, brighter under the pointer).
class TextLink : public Clickable {
 public:
  TextLink(const QString& label, theme::TextStyle style = theme::TextStyle::quiet, double padding = 0,
           QWidget* parent = nullptr);

  // The colour for the hover state; default: the link token.
  void setColorOf(std::function<QColor(bool hovered)> colorOf) { colorOf_ = std::move(colorOf); }
  // A weight other than the style's (the consent links use 600).
  void setWeight(int weight);
  QColor currentColor() const;

  QSize sizeHint() const override;
  // Narrower than its text where the room is: the text is then cut with "…".
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  theme::TextStyle style_;
  double padding_;
  QFont font_;
  std::function<QColor(bool)> colorOf_;
};

// The settings switch: a track with a knob, on in the accent colour, off in
// the raised colour, outlined by a hairline.
class Toggle : public Clickable {
 public:
  explicit Toggle(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {40, 24}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A wrapping label in a style and colour, for body copy (consent screen,
// panels); `selectable` lets the user select its text.
QLabel* styledLabel(const QString& text, theme::TextStyle style, app::Color color, bool wrap = true,
                    bool selectable = false, QWidget* parent = nullptr);

}  // namespace velkora::ui::blocks
