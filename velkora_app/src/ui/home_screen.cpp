// The home column, its motion and its size reports.
#include "velkora/ui/home_screen.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "velkora/theme/type.hpp"
#include "velkora/ui/blocks/brand_badge.hpp"
#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/last_result.hpp"
#include "velkora/ui/blocks/live_chart.hpp"
#include "velkora/ui/blocks/progress_block.hpp"
#include "velkora/ui/blocks/role_chips.hpp"
#include "velkora/ui/blocks/status_card.hpp"
#include "velkora/ui/blocks/trend_strip.hpp"

namespace velkora::ui {

namespace t = app::tokens;
using theme::qcolor;

namespace {

// The gaps of the column, regular and compact.
struct Gaps {
  // badge is the size given to BrandBadge; the others are spacings added between the blocks, in
  // the order of the column from top to bottom. The two tables below fill the fields by position,
  // so a new field must go at the same place in both.
  int badge, taglineAbove, taglineBelow, afterCard, afterChips, afterLast, afterChart, afterProgress, afterButton,
      afterTrend;
};
constexpr Gaps kRegular{148, 8, 16, 12, 10, 14, 18, 16, 14, 14};
constexpr Gaps kCompact{88, 4, 8, 8, 6, 14, 10, 10, 8, 8};

}  // namespace

// Sets up the motion, then the logic that refers to it, then the context that refers to both, and
// after that the blocks, which take the context by reference. The destructor relies on this order
// and undoes it.
HomeScreen::HomeScreen(app::AppState& app, theme::VkLayout layout, Hooks hooks, QWidget* parent)
    : QWidget(parent), app_(app), hooks_(std::move(hooks)), ticker_(std::make_shared<QtFrameTicker>()) {
  setObjectName("home");
  motion_ = std::make_unique<app::Motion>(ticker_, layout.energyHeight());
  // The callback holds a plain pointer to the motion, so it must not run once motion_ is gone.
  ticker_->setTick([m = motion_.get()](double elapsed) { m->tick(elapsed); });
  motion_->width = layout.contentWidth;
  logic_ = std::make_unique<app::HomeScreenLogic>(app_, *motion_);
  ctx_ = std::make_unique<blocks::HomeContext>(blocks::HomeContext{app_, *motion_, *logic_, layout});

  const Gaps& gap = layout.compact ? kCompact : kRegular;
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("home-scroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page keeps the size measure gives it instead of being stretched to the viewport.
  scroll_->setWidgetResizable(false);
  scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll_->verticalScrollBar()->setFixedWidth(8);
  page_ = new QWidget;
  page_->setObjectName("home-page");
  column_ = new QWidget(page_);
  column_->setObjectName("home-column");
  column_->setFixedWidth(static_cast<int>(layout.contentWidth));
  auto* col = new QVBoxLayout(column_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  // The layout holds the column at its size hint, so a block that changes height resizes the
  // column, and eventFilter sees it.
  col->setSizeConstraint(QLayout::SetFixedSize);

  col->addWidget(new blocks::BrandBadge(gap.badge), 0, Qt::AlignHCenter);
  col->addSpacing(gap.taglineAbove);
  auto* tagline = new blocks::TextLine(theme::TextStyle::tagline);
  tagline->setObjectName("tagline");
  tagline->setText(theme::tracked("CROSS-PLATFORM NPU BENCHMARK"));
  tagline->setColor(qcolor(t::dim));
  tagline->setAlignment(theme::Align::center);
  tagline->setFixedWidth(static_cast<int>(layout.contentWidth));
  col->addWidget(tagline);
  col->addSpacing(gap.taglineBelow);
  col->addWidget(new blocks::StatusCard(*ctx_));
  col->addSpacing(gap.afterCard);
  col->addWidget(new blocks::RoleChips(*ctx_));
  col->addSpacing(gap.afterChips);
  col->addWidget(new blocks::LastResult(*ctx_));
  col->addSpacing(gap.afterLast);
  col->addWidget(new blocks::LiveChart(*ctx_));
  col->addSpacing(gap.afterChart);
  col->addWidget(new blocks::ProgressBlock(*ctx_));
  col->addSpacing(gap.afterProgress);
  pill_ = new blocks::PillButton(*ctx_);
  pill_->setOnPressDown([this] { logic_->pressBeat(); });
  pill_->setOnPress([this] { logic_->press(); });
  col->addWidget(pill_);
  col->addSpacing(gap.afterButton);
  col->addWidget(new blocks::TrendStrip(*ctx_, [this](const Value& row) {
    if (hooks_.onOpenRun) hooks_.onOpenRun(row);
  }));
  col->addSpacing(gap.afterTrend);
  quiet_ = new blocks::QuietActions(*ctx_, {hooks_.onReports, hooks_.onOpenLog, hooks_.onQuit});
  col->addWidget(quiet_);

  const int vpad = static_cast<int>(layout.verticalPadding());
  column_->move(static_cast<int>(layout.padding), vpad);
  column_->installEventFilter(this);
  scroll_->setWidget(page_);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll_);

  titleWatch_ = motion_->listen([this] {
    if (hooks_.onTitle) hooks_.onTitle(logic_->title());
  });
  // Becoming active clears both flags and pokes the motion. The other states set one flag and
  // leave the other, so going inactive and then hidden leaves both set until the application is
  // active again. The session runs after each change, with the flags already updated.
  appState_ = QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    switch (s) {
      case Qt::ApplicationActive:
        motion_->appInactive = false;
        motion_->appHidden = false;
        motion_->poke();
        break;
      case Qt::ApplicationInactive: motion_->appInactive = true; break;
      case Qt::ApplicationHidden:
      case Qt::ApplicationSuspended: motion_->appHidden = true; break;
    }
    app_.runSession();
  });
  // Hands over the first title now, without waiting for the motion to change.
  if (hooks_.onTitle) hooks_.onTitle(logic_->title());
  measure();
  // The first frame: the column is laid out (the window may still be
  // waiting for its first show), so the plan preview starts now.
  QTimer::singleShot(0, this, [this] { logic_->firstFrameShown(); });
}

// Cuts the callbacks from outside first, then removes the blocks, the logic and the motion. Left
// to the base class, the child widgets would be deleted after the members they refer to.
HomeScreen::~HomeScreen() {
  QObject::disconnect(appState_);
  titleWatch_.reset();
  // The blocks hold the motion and the logic: they go first.
  delete scroll_;
  scroll_ = nullptr;
  logic_.reset();
  motion_->dispose();
}

void HomeScreen::setHasReports(bool has) { quiet_->setShowReports(has); }

// Turns the column's layout and size events into a later measure. Nothing is consumed: the events
// go on to the base class.
bool HomeScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == column_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) {
    // One layout pass can send several such events; the flag folds them into a single queued
    // measure.
    if (!measurePending_) {
      measurePending_ = true;
      // After the layout in progress: the size it ends with.
      QTimer::singleShot(0, this, [this] { measure(); });
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Fits the page around the column and reports the size when it differs from the last one reported.
// A column of 700 with a vertical padding of 20 gives a height of 740.
void HomeScreen::measure() {
  // Cleared before the column is adjusted, so a resize caused below can queue another measure.
  // That one finds the size already reported and returns, which ends the cycle.
  measurePending_ = false;
  column_->adjustSize();
  const theme::VkLayout& l = ctx_->layout;
  const double vpad = l.verticalPadding();
  // The page needs whole pixels, so the padding's fraction is cut here, while the reported size
  // keeps it: a padding of 10.3 adds 20 to the page and 20.6 to the report.
  page_->setFixedSize(static_cast<int>(l.windowWidth()), column_->height() + static_cast<int>(2 * vpad));
  const QSizeF content(l.windowWidth(), column_->height() + 2 * vpad);
  if (reported_ && *reported_ == content) return;
  reported_ = content;
  if (hooks_.onSize) hooks_.onSize(content, app_.home().state().planned);
}

}  // namespace velkora::ui
