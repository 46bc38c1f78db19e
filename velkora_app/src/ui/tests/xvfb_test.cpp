// One real window on an X server (Xvfb, see CMakeLists.txt: the test runs
// under xvfb-run on the xcb platform): the window's size with its frame,
// where it opens on the display, and that it is shown once. Xvfb has no
// window manager, so the frame is the window's own edge there; the checks
// hold with a frame as well.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "velkora/app/window.hpp"
#include "velkora/ui_testing/window_fixture.hpp"

namespace velkora::ui {
namespace {

using testing::waitFor;
using testing::WindowFixture;

// Counts the window's show events.
class ShowCounter : public QObject {
 public:
  int shows = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shows;
    return QObject::eventFilter(watched, event);
  }
};

app::Rect rectOf(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

TEST(XvfbWindowTest, TheWindowOpensOnceAtItsSizeCentredOnTheDisplay) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect available = screen->availableGeometry();
  ASSERT_GE(available.height(), 900);  // room for the whole column

  WindowFixture f;
  ShowCounter counter;
  f.window().installEventFilter(&counter);
  ASSERT_TRUE(f.shown());
  HomeScreen* home = f.shell().home();
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(waitFor([&] { return f.window().windowHandle() != nullptr && f.window().windowHandle()->isExposed(); }));
  ASSERT_TRUE(waitFor([&] { return home->reportedSize().has_value() && !home->motion().hot(); }));
  QTest::qWait(200);  // the X server's answers to the map and the move

  // Its size: the column and the menu bar drawn inside the window.
  const QSizeF content = *home->reportedSize();
  EXPECT_EQ(f.window().width(), static_cast<int>(std::ceil(content.width())));
  EXPECT_EQ(f.window().height(),
            static_cast<int>(std::ceil(content.height())) + f.window().menuBar()->sizeHint().height());
  const QRect frame = f.window().frameGeometry();
  EXPECT_TRUE(frame.contains(f.window().geometry()));

  // Where it opened: centred across the display, optically high, wholly
  // on it.
  EXPECT_TRUE(available.contains(frame)) << frame.x() << "," << frame.y();
  const app::Point at = app::opticalPosition(rectOf(frame), {rectOf(available)});
  EXPECT_NEAR(frame.x(), at.x, 1);
  EXPECT_NEAR(frame.y(), at.y, 1);

  // Shown once: neither the plan's arrival nor the fit shows it again.
  EXPECT_EQ(counter.shows, 1);
  EXPECT_TRUE(f.window().isVisible());
}

}  // namespace
}  // namespace velkora::ui
