// The panels' full-width button: 50 px high, its fill eased over 120 ms
// between rest, hover and press, its label in white.
#pragma once

#include <QColor>
#include <QPropertyAnimation>

#include "velkora/ui/blocks/controls.hpp"

namespace velkora::ui::blocks {

class PanelButton : public Clickable {
 public:
  static constexpr int kHeight = 50;

  explicit PanelButton(const QString& label, QWidget* parent = nullptr);

  QColor fill() const { return fill_; }
  void setFill(const QColor& c);
  // The fill the button is easing toward.
  QColor targetFill() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void retarget();

  QColor fill_;
  QVariantAnimation animation_;
};

}  // namespace velkora::ui::blocks
