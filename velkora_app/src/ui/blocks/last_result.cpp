// Last-result lines.
#include "velkora/ui/blocks/last_result.hpp"

#include <cmath>

#include "velkora/app/blocks.hpp"
#include "velkora/theme/text_fit.hpp"

namespace velkora::ui::blocks {

namespace t = app::tokens;
using theme::qcolor;
using theme::TextStyle;

namespace {

// Between the title and the telemetry line, and above the box note.
constexpr int kLineGap = 4;

}  // namespace

// Stacks a title, a telemetry line and an optional note, placed once in the constructor. Motion
// and home-state notifications both end in refresh(), which reads everything again from the
// context, so it does not matter which of them came.
LastResult::LastResult(HomeContext& ctx, QWidget* parent)
    : HomeBlock(ctx, parent), measure_(theme::utf8MeasureWith(TextStyle::num)) {
  setObjectName("last-result");
  const int w = static_cast<int>(ctx.width());
  title_ = new TextLine(TextStyle::overline, this);
  title_->setObjectName("last-title");
  title_->setColor(qcolor(t::dim));
  title_->setGeometry(0, 0, w, title_->height());
  telemetry_ = new TextLine(TextStyle::num, this);
  telemetry_->setObjectName("telemetry");
  // telemetryText() already receives the width and a measure in this style, so the line must not
  // cut its result again.
  telemetry_->setElide(false);
  telemetry_->setGeometry(0, title_->height() + kLineGap, w, telemetry_->height());
  boxNote_ = new TextLine(TextStyle::num, this);
  boxNote_->setObjectName("box-note");
  boxNote_->setColor(qcolor(t::muted));
  // QRect's bottom() is the last row inside, hence the + 1: a line at y 20 and 16 high has bottom
  // 35, so the note starts at 40.
  boxNote_->setGeometry(0, telemetry_->geometry().bottom() + 1 + kLineGap, w, boxNote_->height());
  refresh();
}

void LastResult::onMotion() { refresh(); }

void LastResult::onHome(const app::HomeState&) { refresh(); }

void LastResult::refresh() {
  const app::HomeState& s = ctx_.home();
  title_->setText(QString::fromStdString(app::lastResultTitle(s)));
  const auto countUp = ctx_.logic.countUpTexts();
  const std::optional<std::string> countUpText = countUp ? std::optional(countUp->longText) : std::nullopt;
  telemetry_->setText(QString::fromStdString(app::telemetryText(s, ctx_.motion, countUpText, width(), measure_)));
  telemetry_->setColor(qcolor(app::telemetryTextColor(s, ctx_.motion, countUpText.has_value())));
  boxNote_->setVisible(s.boxLine);
  boxNote_->setText(QString::fromStdString(s.boxNote.value_or("")));
  // A hidden note takes no room: the block then ends at the telemetry line.
  const int h = s.boxLine ? boxNote_->geometry().bottom() + 1 : telemetry_->geometry().bottom() + 1;
  // Refreshing happens on every motion notification, so the height is set only when it differs.
  if (height() != h) setFixedHeight(h);
}

}  // namespace velkora::ui::blocks
