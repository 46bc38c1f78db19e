// The panel layer: barrier, card, keys and fades.
#include "velkora/ui/panel_host.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "velkora/theme/type.hpp"

namespace velkora::ui {

namespace t = app::tokens;
using theme::qcolor;

namespace {

// The least room kept between a card and the window's edges.
constexpr int kCardMargin = 8;

// The card: the bg fill with a hairline border, corner radius 10.
class Card : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(qcolor(t::line), 1));
    p.setBrush(qcolor(t::bg));
    // The inset puts the middle of the 1-pixel pen on pixel centres: on a 340 wide card the border
    // runs from 0.5 to 339.5, so no half of the stroke falls outside the widget and is cut off.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }
};

}  // namespace

PanelHost::PanelHost(QWidget* parent, QWidget* screen) : QWidget(parent), screen_(screen) {
  setObjectName("panels");
  setAttribute(Qt::WA_NoSystemBackground);
  hide();
}

void PanelHost::setScreen(QWidget* screen) {
  // The outgoing screen is enabled before it is let go, since restack() only touches the current
  // one; swapped out under an open panel, it would otherwise stay disabled.
  if (screen_) screen_->setEnabled(true);
  screen_ = screen;
  restack();
}

Panel* PanelHost::show(PanelOptions options) {
  auto* panel = new Panel(*this, std::move(options));
  // The panel must be in the list before restack(), which counts the list to show the host and
  // disable the screen.
  panels_.emplace_back(panel);
  panel->setGeometry(rect());
  restack();
  panel->show();
  panel->raise();
  panel->setFocus(Qt::OtherFocusReason);
  panel->fade(1.0, nullptr);
  return panel;
}

void PanelHost::close(Panel* panel) {
  if (panel == nullptr || panel->closing_) return;
  // Set before restack(), so that top() already skips this panel: the one below gets the focus, or
  // the screen is enabled, as the fade begins. It also turns a second close() into a no-op, so
  // onClosed runs once.
  panel->closing_ = true;
  restack();
  QPointer<Panel> guard(panel);
  panel->fade(0.0, [this, guard] {
    if (!guard) return;
    // The callback is moved out of the panel and called last, when the list and the screen's state
    // are settled, so it may itself show another panel.
    std::function<void()> closed = std::move(guard->options_.onClosed);
    std::erase_if(panels_, [&](const QPointer<Panel>& p) { return p == guard || p.isNull(); });
    // Deleted later because this runs inside the finished signal of an animation that the panel
    // owns.
    guard->deleteLater();
    restack();
    if (closed) closed();
  });
}

std::vector<Panel*> PanelHost::panels() const {
  std::vector<Panel*> out;
  for (const QPointer<Panel>& p : panels_)
    if (p && !p->closing_) out.push_back(p.data());
  return out;
}

Panel* PanelHost::top() const {
  const std::vector<Panel*> open = panels();
  return open.empty() ? nullptr : open.back();
}

void PanelHost::resizeEvent(QResizeEvent*) {
  for (const QPointer<Panel>& p : panels_)
    if (p) p->setGeometry(rect());
}

void PanelHost::restack() {
  // Closing panels count here but not in anyOpen(): the host stays visible until the last fade
  // ends, while the screen is enabled from its start.
  const bool any = std::any_of(panels_.begin(), panels_.end(), [](const QPointer<Panel>& p) { return !p.isNull(); });
  setVisible(any);
  if (any) raise();
  if (screen_) screen_->setEnabled(!anyOpen());
  if (Panel* p = top()) p->setFocus(Qt::OtherFocusReason);
}

Panel::Panel(PanelHost& host, PanelOptions options) : QWidget(&host), host_(host), options_(std::move(options)) {
  setObjectName(options_.name);
  setFocusPolicy(Qt::StrongFocus);
  card_ = new Card(this);
  card_->setObjectName(options_.name + "-card");
  auto* area = new QScrollArea(card_);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidgetResizable(true);
  area->viewport()->setAutoFillBackground(false);
  area->setAutoFillBackground(false);
  options_.content->setParent(nullptr);
  area->setWidget(options_.content);
  // Must follow setWidget(), which turns the content's background fill on; left on, it would cover
  // the card's own fill.
  options_.content->setAutoFillBackground(false);
  options_.content->installEventFilter(this);
  scroll_ = area;
  opacity_ = new QGraphicsOpacityEffect(this);
  opacity_->setOpacity(0.0);
  setGraphicsEffect(opacity_);
}

int Panel::cardWidth() const {
  // With maxWidth 340, a 1000 wide panel gives 340 and a 300 wide one gives 300 - 16 = 284.
  return std::max(0, std::min(static_cast<int>(options_.maxWidth), width() - 2 * kCardMargin));
}

int Panel::wantedCardHeight() const {
  // The height depends on the width when labels wrap, so it is asked for the column's real width:
  // a 340 card with 34 padding leaves 272.
  const int contentWidth = std::max(0, cardWidth() - 2 * static_cast<int>(options_.horizontalPadding));
  const int wanted = options_.content->hasHeightForWidth() ? options_.content->heightForWidth(contentWidth)
                                                           : options_.content->sizeHint().height();
  return wanted + 2 * static_cast<int>(options_.verticalPadding);
}

QRect Panel::cardRect() const {
  const int w = cardWidth();
  const int h = std::min(wantedCardHeight(), height() - 2 * kCardMargin);
  return QRect((width() - w) / 2, (height() - h) / 2, w, std::max(h, 0));
}

void Panel::resizeEvent(QResizeEvent*) { relayout(); }

bool Panel::eventFilter(QObject* watched, QEvent* event) {
  // Qt sends LayoutRequest to the content when its layout changes, so a panel that rebuilds its
  // rows while open gets a card of the new size. The event is passed on, not consumed.
  if (watched == options_.content && event->type() == QEvent::LayoutRequest) relayout();
  return QWidget::eventFilter(watched, event);
}

void Panel::relayout() {
  const QRect r = cardRect();
  card_->setGeometry(r);
  const int padH = static_cast<int>(options_.horizontalPadding);
  const int padV = static_cast<int>(options_.verticalPadding);
  // A card that holds its whole column never scrolls: a scroll bar shown
  // once would narrow the column, make it taller, and so stay.
  scroll_->setVerticalScrollBarPolicy(wantedCardHeight() <= r.height() ? Qt::ScrollBarAlwaysOff
                                                                       : Qt::ScrollBarAsNeeded);
  scroll_->setGeometry(padH, padV, std::max(0, r.width() - 2 * padH), std::max(0, r.height() - 2 * padV));
}

void Panel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 138));  // the barrier
}

void Panel::mousePressEvent(QMouseEvent* event) {
  // A press on a bare part of the card also arrives here from the child, hence the test against
  // the card's rectangle.
  if (options_.dismissible && !card_->geometry().contains(event->position().toPoint())) {
    host_.close(this);
    return;
  }
  event->accept();
}

void Panel::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      // A handler that is set replaces the default, so it has to close the panel itself if it
      // wants that.
      if (options_.onEscape) {
        options_.onEscape();
      } else {
        host_.close(this);
      }
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (options_.onEnter) {
        options_.onEnter();
      } else {
        host_.close(this);
      }
      return;
    default: QWidget::keyPressEvent(event);
  }
}

void Panel::closeWithFade() { host_.close(this); }

void Panel::fade(double to, std::function<void()> done) {
  // Stopping a fade midway emits no finished signal, so its callback is dropped. The new fade
  // starts from the opacity reached: a panel closed at 0.6 goes from 0.6 to 0.
  if (animation_) animation_->stop();
  // An opacity effect paints the panel through an off-screen picture, and on
  // a real window server a scroll area inside it (the Reports list) is then
  // left unpainted; so the effect lives only while a fade runs.
  if (!opacity_) {
    opacity_ = new QGraphicsOpacityEffect(this);
    opacity_->setOpacity(1.0);
    setGraphicsEffect(opacity_);
  }
  auto* a = new QPropertyAnimation(opacity_, "opacity", this);
  a->setDuration(PanelHost::kFadeMs);
  a->setStartValue(opacity_->opacity());
  a->setEndValue(to);
  a->setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(a, &QPropertyAnimation::finished, this, [this, to, done = std::move(done)] {
    if (to >= 1.0 && opacity_) {
      // Cleared before the effect is deleted, so that the member never dangles; from here shown()
      // is true, and the next fade makes a new effect.
      opacity_ = nullptr;
      setGraphicsEffect(nullptr);  // deletes the effect
    }
    if (done) done();
  });
  animation_ = a;
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace velkora::ui
