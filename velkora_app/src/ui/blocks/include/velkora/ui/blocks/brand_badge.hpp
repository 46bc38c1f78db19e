// The brand badge at the top of the home column, announced as "Velkora":
// a square drawn at its size (148 px, 88 compact) rather than an image
// asset, so it is sharp at any pixel ratio.
#pragma once

#include <QWidget>

namespace velkora::ui::blocks {

class BrandBadge : public QWidget {
 public:
  BrandBadge(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace velkora::ui::blocks
