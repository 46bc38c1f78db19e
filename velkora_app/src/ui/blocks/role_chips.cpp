// Chip row painting.
#include "velkora/ui/blocks/role_chips.hpp"

#include <QPainter>

#include "velkora/app/blocks.hpp"
#include "velkora/theme/text_cache.hpp"
#include "velkora/theme/text_fit.hpp"

namespace velkora::ui::blocks {

using theme::qcolor;
using theme::TextStyle;

// Paints a fixed-height row of chips from the layout and colours the app library derives from the
// motion, with no chip state of its own. A motion change renews the accessible name and asks for a
// repaint, and paintEvent then works out the row for the current width. The constructor calls
// onMotion itself to set the first name.
RoleChips::RoleChips(HomeContext& ctx, QWidget* parent) : HomeBlock(ctx, parent) {
  setObjectName("role-chips");
  setFixedHeight(kHeight);
  onMotion();
}

void RoleChips::onMotion() {
  setAccessibleName(QString::fromStdString(app::chipsLabel(ctx_.motion)));
  update();
}

void RoleChips::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const theme::TextMeasure measure = theme::measureWith(TextStyle::chip);
  const app::ChipLayout row = app::chipLayout(ctx_.motion, width());
  for (const app::ChipLayout::Chip& chip : row.chips) {
    const app::ChipColors colors = app::chipColors(ctx_.motion, chip);
    // The half pixels put the 1 px border on whole pixels: an outline from 4.5 to 29.5 covers rows
    // 4 to 29.
    const QRectF box(chip.x + 0.5, 4.5, row.width - 1, 25);
    p.setPen(QPen(qcolor(colors.border), 1));
    p.setBrush(qcolor(colors.fill));
    p.drawRoundedRect(box, 13, 13);
    const QString label = theme::ellipsize(QString::fromStdString(chip.name), row.width - 8, measure);
    theme::drawText(p, label, TextStyle::chip, qcolor(colors.text), chip.x + row.width / 2, 4 + 13,
                    theme::Align::center);
  }
}

}  // namespace velkora::ui::blocks
