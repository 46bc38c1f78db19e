// Window options, fit, first show, title and fade.
#include "velkora/ui/app_window.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>

#include "velkora/theme/type.hpp"

namespace velkora::ui {

namespace {

app::Rect rectOf(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

}  // namespace

AppWindow::AppWindow(app::MainLoop& loop, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      loop_(loop),
      gate_(loop, [this] { showFirst(); }),
      title_([this](const std::string& t) { setWindowTitle(QString::fromStdString(t)); }) {
  setObjectName("velkora-window");
  setAttribute(Qt::WA_DeleteOnClose, false);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, theme::qcolor(app::tokens::bg));
  setPalette(p);
  title_.update("Velkora");
  menuBar_ = new QMenuBar(this);
  menuBar_->setNativeMenuBar(false);
  menuBar_->hide();
  panels_ = new PanelHost(this, nullptr);
  const double h = app::fittedHeight(app::kInitialWindowHeight, 0, availableHeight(), 0);
  setFixedSize(static_cast<int>(app::kInitialWindowWidth), static_cast<int>(h));
  winId();  // the platform window now, so that its frame is known where the platform can tell
}

AppWindow::~AppWindow() { *alive_ = false; }

void AppWindow::setMenuBarShown(bool shown) {
  menuBar_->setVisible(shown);
  layOut();
  fit();
}

void AppWindow::setPage(QWidget* screen) {
  if (screen_ == screen) return;
  QPointer<QWidget> old = screen_;
  screen_ = screen;
  screen->setParent(this);
  panels_->setScreen(screen);
  layOut();
  screen->show();
  panels_->raise();
  if (old) old->deleteLater();
}

int AppWindow::screenHeight() const { return height() - (!menuBar_->isHidden() ? menuBar_->sizeHint().height() : 0); }

void AppWindow::layOut() {
  const int top = !menuBar_->isHidden() ? menuBar_->sizeHint().height() : 0;
  if (!menuBar_->isHidden()) menuBar_->setGeometry(0, 0, width(), top);
  const QRect below(0, top, width(), height() - top);
  if (screen_) screen_->setGeometry(below);
  panels_->setGeometry(below);
}

void AppWindow::resizeEvent(QResizeEvent*) { layOut(); }

std::optional<double> AppWindow::availableHeight() const {
  const QScreen* s = screen();
  if (s == nullptr) s = QGuiApplication::primaryScreen();
  if (s == nullptr) return std::nullopt;
  return static_cast<double>(s->availableGeometry().height());
}

void AppWindow::fitToContent(QSizeF content, bool planned) {
  content_ = content;
  fit();
  gate_.sized(planned);
}

void AppWindow::fit() {
  if (!content_) return;
  const double chrome = !menuBar_->isHidden() ? menuBar_->sizeHint().height() : 0;
  // The frame around the window, where the platform knows it already.
  const double frame = std::max(0, frameGeometry().height() - geometry().height());
  const double h = app::fittedHeight(content_->height(), chrome, availableHeight(), frame);
  setFixedSize(static_cast<int>(std::ceil(content_->width())), static_cast<int>(h));
}

void AppWindow::showNow() { gate_.showNow(); }

void AppWindow::showFirst() {
  // The platform window first, so that the bounds include its frame where
  // the platform knows it before the first show.
  winId();
  std::vector<app::Rect> displays;
  for (const QScreen* s : QGuiApplication::screens()) displays.push_back(rectOf(s->availableGeometry()));
  if (const QScreen* primary = QGuiApplication::primaryScreen()) {
    displays = app::primaryFirst(std::move(displays), rectOf(primary->availableGeometry()));
  }
  const app::Point at = app::opticalPosition(rectOf(frameGeometry()), displays);
  move(static_cast<int>(at.x), static_cast<int>(at.y));
  show();
  raise();
  activateWindow();
  // The frame is known now on every platform: the window may need to be
  // shorter to stay on its display.
  fit();
}

void AppWindow::quitWithFade() {
  if (fading_) return;
  fading_ = true;
  fadeStep(0);
}

void AppWindow::fadeStep(std::size_t i) {
  static const std::vector<double> steps = app::fadeSteps();
  if (i >= steps.size()) {
    if (destroy_) {
      destroy_();
    } else {
      hide();
      QCoreApplication::quit();
    }
    return;
  }
  setWindowOpacity(steps[i]);
  loop_.postAfter(app::kFadeStepInterval, [this, alive = alive_, i] {
    if (*alive) fadeStep(i + 1);
  });
}

void AppWindow::closeEvent(QCloseEvent* event) {
  // The close button quits with the fade, like Quit in the menu.
  event->ignore();
  quitWithFade();
}

}  // namespace velkora::ui
