// One real window on an X server (Xvfb, see CMakeLists.txt: the test runs
// under xvfb-run on the xcb platform): the window's size with its frame,
// where it opens on the display, that it is shown once, and that what the
// server shows of an open panel is what the window paints. Xvfb has no
// window manager, so the frame is the window's own edge there; the checks
// hold with a frame as well.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QWindow>
#include <cmath>

#include "velkora/app/window.hpp"
#include "velkora/ui_testing/window_fixture.hpp"

namespace velkora::ui {
namespace {

using testing::PastRuns;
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

// The share of pixels of `area` that differ between two pictures of it by
// more than a rounding step in some channel.
double differingShare(const QImage& a, const QImage& b, const QRect& area) {
  int differing = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      if (std::abs(p.red() - q.red()) > 24 || std::abs(p.green() - q.green()) > 24 ||
          std::abs(p.blue() - q.blue()) > 24)
        ++differing;
    }
  }
  return static_cast<double>(differing) / (area.width() * area.height());
}

// What the X server shows of an open panel is what the window paints: the
// Reports list inside the panel is drawn on the screen, not left showing the
// home screen under it.
TEST(XvfbWindowTest, AnOpenPanelsListIsOnTheScreenAsTheWindowPaintsIt) {
  testing::WindowOptions options;
  options.prepare = [](const std::filesystem::path& dir) {
    PastRuns runs(dir);
    runs.add("aaaa0001-0000", 21.4, "2026-02-11T09:10:00");
    runs.add("aaaa0002-0000", 24.9, "2026-02-20T08:00:00");
  };
  WindowFixture f(std::move(options));
  ASSERT_TRUE(f.shown());
  ASSERT_TRUE(waitFor([&] { return f.window().windowHandle() != nullptr && f.window().windowHandle()->isExposed(); }));
  HomeScreen* home = f.shell().home();
  ASSERT_TRUE(waitFor([&] { return home->reportedSize().has_value() && !home->motion().hot(); }));

  f.shell().menuAction("View Reports")->trigger();
  Panel* panel = f.window().panels().top();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(waitFor([&] { return panel->shown(); }));
  auto* list = f.find<QScrollArea>("reports-list");
  ASSERT_NE(list, nullptr);
  QTest::qWait(300);  // the X server's copy of the last paint

  const QRect area(list->viewport()->mapTo(&f.window(), QPoint(0, 0)), list->viewport()->size());
  const QImage painted = f.window().grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QImage onScreen =
      QGuiApplication::primaryScreen()->grabWindow(f.window().winId()).toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(painted.size(), onScreen.size());
  EXPECT_LT(differingShare(painted, onScreen, area), 0.02);
}

}  // namespace
}  // namespace velkora::ui
