// The status card's columns, texts and colours.
#include "velkora/ui/blocks/status_card.hpp"

#include <QPainter>
#include <cmath>

#include "velkora/app/blocks.hpp"
#include "velkora/app/home_model.hpp"

namespace velkora::ui::blocks {

namespace t = app::tokens;
using theme::qcolor;
using theme::TextStyle;

// Lays out a card of two columns, each a caption above a value, and keeps the texts and colours in
// step with the home state and the motion. The constructor fixes the geometry from the context's
// width; after that onMotion and onHome both run refresh, which reads everything again. The card's
// paintEvent draws just the background and border, as the texts are child widgets.
StatusCard::StatusCard(HomeContext& ctx, QWidget* parent)
    : HomeBlock(ctx, parent), measure_(theme::utf8MeasureWith(TextStyle::value)) {
  setObjectName("status-card");
  const app::CardColumns cols = app::cardColumns(ctx.width());
  const int captionH = static_cast<int>(std::ceil(theme::lineHeight(TextStyle::overline)));
  const int valueH = static_cast<int>(std::ceil(theme::lineHeight(TextStyle::value)));
  const int leftX = kPadX;
  // The right column starts 6 px after the left one. Its caption may use all the room up to the
  // right padding, while its value keeps to the width from cardColumns.
  const int rightX = kPadX + static_cast<int>(cols.left) + 6;
  const int rightW = static_cast<int>(ctx.width()) - kPadX - rightX;
  const auto place = [&](TextLine* line, int x, int y, int w, const char* key) {
    // The lines are created without a parent; from here the card owns them.
    line->setParent(this);
    line->setGeometry(x, y, w, line->height());
    if (key != nullptr) line->setObjectName(key);
  };
  modelCaption_ = new TextLine(TextStyle::overline);
  modelCaption_->setText("WORKLOAD");
  modelCaption_->setColor(qcolor(t::dim));
  place(modelCaption_, leftX, kPadY, static_cast<int>(cols.left), nullptr);
  model_ = new TextLine(TextStyle::value);
  place(model_, leftX, kPadY + captionH + 2, static_cast<int>(cols.left), "card-model");
  targetCaption_ = new TextLine(TextStyle::overline);
  targetCaption_->setColor(qcolor(t::dim));
  place(targetCaption_, rightX, kPadY, rightW, nullptr);
  processor_ = new TextLine(TextStyle::value);
  // Eliding is off because refresh fits the text to the column before setting it.
  processor_->setElide(false);
  place(processor_, rightX, kPadY + captionH + 2, static_cast<int>(cols.right), "card-processor");
  setFixedHeight(2 * kPadY + captionH + 2 + valueH);
  refresh();
}

void StatusCard::onMotion() { refresh(); }

void StatusCard::onHome(const app::HomeState&) { refresh(); }

void StatusCard::refresh() {
  const app::HomeState& s = ctx_.home();
  model_->setText(QString::fromStdString(s.model));
  model_->setColor(qcolor(app::modelColor(ctx_.motion)));
  targetCaption_->setText(QString::fromStdString(s.targetTitle));
  const double width = app::cardColumns(ctx_.width()).right;
  QString text;
  // Count-up text wins over the processor's name and is shown without fitting. Otherwise the title
  // picks the fitting: "TARGET" goes through fitTargetName, while another title offers fitFirst
  // the whole text as its one candidate.
  if (const auto countUp = ctx_.logic.countUpTexts()) {
    text = QString::fromStdString(countUp->shortText);
  } else if (s.targetTitle == "TARGET") {
    text = QString::fromStdString(app::fitTargetName(s.processor, width, measure_));
  } else {
    text = QString::fromStdString(app::fitFirst({s.processor}, width, measure_));
  }
  processor_->setText(text);
  processor_->setColor(qcolor(app::processorColor(ctx_.motion)));
}

void StatusCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(qcolor(t::line), 1));
  p.setBrush(qcolor(t::surface));
  // Inset by half the pen's width, so the border lies inside the widget and is not clipped.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

}  // namespace velkora::ui::blocks
