// The badge: a dark rounded square with a "V" whose strokes run from the
// CPU's colour to the NPU's, and one dot per processor kind.
#include "velkora/ui/blocks/brand_badge.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "velkora/app/colors.hpp"
#include "velkora/theme/type.hpp"

namespace velkora::ui::blocks {

namespace t = app::tokens;
using theme::qcolor;

// Paints a square badge anew on every paint event, with nearly all measures taken as fractions of
// the width, so that the drawing scales with the size given to the constructor. The face is drawn
// first, then the V and then the dots, each setting its own pen and brush over those of the stage
// before.
BrandBadge::BrandBadge(int size, QWidget* parent) : QWidget(parent) {
  setObjectName("brand-badge");
  setAccessibleName("Velkora");
  setFixedSize(size, size);
}

void BrandBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = width();
  QLinearGradient face(0, 0, 0, s);
  face.setColorAt(0, qcolor(t::raised));
  face.setColorAt(1, qcolor(t::surface));
  p.setPen(QPen(qcolor(t::line), 1));
  p.setBrush(face);
  // The half pixel inset keeps the one pixel border inside the widget: at size 40 the outline runs
  // from 0.5 to 39.5.
  p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.22, s * 0.22);

  QPainterPath v;
  v.moveTo(s * 0.27, s * 0.28);
  v.lineTo(s * 0.5, s * 0.72);
  v.lineTo(s * 0.73, s * 0.28);
  // Spans just the width of the V, so the end colours fall on the tips of its strokes.
  QLinearGradient stroke(s * 0.27, 0, s * 0.73, 0);
  stroke.setColorAt(0, qcolor(app::unitColor("cpu")));
  stroke.setColorAt(0.5, qcolor(t::accent));
  stroke.setColorAt(1, qcolor(app::unitColor("npu")));
  p.setPen(QPen(QBrush(stroke), s * 0.085, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Without this the face's brush would fill the V between its strokes.
  p.setBrush(Qt::NoBrush);
  p.drawPath(v);

  const double r = s * 0.03;
  const char* kinds[] = {"cpu", "gpu", "npu"};
  for (int i = 0; i < 3; ++i) {
    p.setPen(Qt::NoPen);
    p.setBrush(qcolor(app::unitColor(kinds[i])));
    // The centres lie at 0.38, 0.50 and 0.62 of the width, even about the middle.
    p.drawEllipse(QPointF(s * (0.38 + 0.12 * i), s * 0.84), r, r);
  }
}

}  // namespace velkora::ui::blocks
