// The quiet links' row.
#include "velkora/ui/blocks/quiet_actions.hpp"

#include <cmath>

#include "velkora/app/blocks.hpp"

namespace velkora::ui::blocks {

using theme::qcolor;
using theme::TextStyle;

namespace {

// Builds a centred row of text links from the specs app::quietLinks returns for two inputs:
// whether reports are shown and whether an error log is known. The constructor, setShowReports and
// onHome update those inputs and call rebuild, which replaces the links and ends in layOut. A
// resize runs layOut alone, and a motion change just repaints the links, whose colours are read
// from the motion through a callback.
constexpr double kLinkGap = 18;

}  // namespace

QuietActions::QuietActions(HomeContext& ctx, Actions actions, QWidget* parent)
    : HomeBlock(ctx, parent), actions_(std::move(actions)) {
  setObjectName("quiet-actions");
  setFixedHeight(static_cast<int>(std::ceil(theme::lineHeight(TextStyle::quiet))) + 6);
  const auto& log = ctx.home().errorLog;
  if (log) errorLog_ = log->string();
  rebuild();
}

void QuietActions::setShowReports(bool show) {
  if (show == showReports_) return;
  showReports_ = show;
  rebuild();
}

std::vector<TextLink*> QuietActions::links() const { return links_; }

// A home update that leaves the log path as it was returns early, so the links are not replaced
// for nothing.
void QuietActions::onHome(const app::HomeState& s) {
  std::optional<std::string> log = s.errorLog ? std::optional(s.errorLog->string()) : std::nullopt;
  if (log == errorLog_) return;
  errorLog_ = std::move(log);
  rebuild();
}

void QuietActions::rebuild() {
  // Deletion waits for the event loop, so a link whose click leads here is not destroyed while its
  // signal is still being delivered.
  for (TextLink* l : links_) l->deleteLater();
  links_.clear();
  for (const app::QuietLinkSpec& entry : app::quietLinks(showReports_, errorLog_.has_value())) {
    auto* link = new TextLink(QString::fromStdString(entry.label), TextStyle::quiet, 3, this);
    link->setObjectName(QString::fromStdString(entry.key));
    // The callbacks outlive the loop's entry, so they capture copies of its strings.
    const std::string label = entry.label;
    link->setColorOf([this, label](bool hovered) { return qcolor(app::quietLinkColor(ctx_.motion, label, hovered)); });
    link->setOnHover([this, label](bool entered) { app::quietLinkHover(ctx_.motion, label, entered); });
    const std::string key = entry.key;
    QObject::connect(link, &QAbstractButton::clicked, this, [this, key] {
      if (key == "view-report" && actions_.onReports) actions_.onReports();
      if (key == "open-log" && actions_.onOpenLog && errorLog_) actions_.onOpenLog(*errorLog_);
      if (key == "quit" && actions_.onQuit) actions_.onQuit();
    });
    // A child added to a parent already on screen stays hidden until it is shown.
    link->show();
    links_.push_back(link);
  }
  layOut();
}

void QuietActions::resizeEvent(QResizeEvent*) { layOut(); }

void QuietActions::layOut() {
  double total = 0;
  for (TextLink* l : links_) total += l->sizeHint().width();
  // The empty case is kept apart because size() - 1 would wrap around to a huge unsigned number.
  total += kLinkGap * static_cast<double>(links_.empty() ? 0 : links_.size() - 1);
  // Too wide: links and gaps narrow by one factor (a narrowed link clips its
  // label); the three labels fit a 312-px column with room to spare.
  scale_ = total > width() && total > 0 ? width() / total : 1.0;
  double x = (width() - total * scale_) / 2;
  for (TextLink* l : links_) {
    // Rounding down keeps the links' summed widths within the scaled total.
    const int w = static_cast<int>(std::floor(l->sizeHint().width() * scale_));
    l->setGeometry(static_cast<int>(std::round(x)), (height() - l->height()) / 2, w, l->height());
    x += w + kLinkGap * scale_;
  }
}

void QuietActions::onMotion() {
  for (TextLink* l : links_) l->update();
}

}  // namespace velkora::ui::blocks
