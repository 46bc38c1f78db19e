// The window on the offscreen platform: the consent screen shown at once at
// the first size, the home screen's fit and first show, the height capped
// by a short display (the column then scrolls), the title and the fade-out;
// the panel layer's keys, barrier and stacking.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScrollBar>
#include <QTest>

#include "velkora/theme/layout.hpp"
#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/panel_button.hpp"
#include "velkora/ui_testing/window_fixture.hpp"

namespace velkora::ui {
namespace {

using testing::waitFor;
using testing::WindowFixture;
using testing::WindowOptions;

TEST(AppWindowTest, TheConsentScreenShowsAtOnceAtTheFirstSize) {
  WindowFixture f(WindowOptions{.termsAccepted = false});
  ASSERT_TRUE(f.shown());
  EXPECT_EQ(f.window().size(), QSize(368, 800));
  EXPECT_FALSE(f.window().menuBar()->isVisible());
  EXPECT_NE(f.shell().consent(), nullptr);
  EXPECT_EQ(f.shell().home(), nullptr);
  EXPECT_EQ(f.window().windowTitle(), "Velkora");
  // Neither resizable nor maximisable.
  EXPECT_EQ(f.window().minimumSize(), f.window().maximumSize());
  EXPECT_FALSE(f.window().windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST(AppWindowTest, TheHomeScreenFitsTheWindowAndShowsItOnceWithThePlan) {
  WindowFixture f;
  ASSERT_TRUE(f.shown());
  HomeScreen* home = f.shell().home();
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(waitFor([&] { return f.app().home().state().planned; }));
  ASSERT_TRUE(waitFor([&] { return home->reportedSize().has_value() && !home->scrollArea()->isHidden(); }));
  QTest::qWait(50);  // the size report after the plan's rows
  const QSizeF content = *home->reportedSize();
  EXPECT_EQ(content.width(), 368);
  EXPECT_EQ(content.height(), home->column()->height() + 40);
  EXPECT_EQ(f.window().width(), 368);
  EXPECT_EQ(f.window().height(), std::ceil(content.height()) + f.window().menuBar()->sizeHint().height());
  // Placed on the primary display: centred, two fifths of the free height
  // above it (the offscreen frame adds 2 px on each side).
  const QRect frame = f.window().frameGeometry();
  EXPECT_EQ(frame.x(), (1920 - frame.width()) / 2);
  EXPECT_EQ(frame.y(), (1080 - frame.height()) * 2 / 5);
  // Not scrolled: the whole column fits.
  EXPECT_EQ(home->scrollArea()->verticalScrollBar()->maximum(), 0);
}

TEST(AppWindowTest, OnAShortDisplayTheWindowIsCappedAndTheColumnScrolls) {
  QScreen* shortScreen = QGuiApplication::screens().value(1);
  ASSERT_NE(shortScreen, nullptr);
  theme::VkLayout regular;  // the regular gaps and a long plan: taller than 768 px
  WindowFixture f(WindowOptions{.layout = regular, .screen = shortScreen, .plan = testing::planSteps(12)});
  ASSERT_TRUE(f.shown());
  HomeScreen* home = f.shell().home();
  ASSERT_TRUE(waitFor([&] { return home->reportedSize() && home->reportedSize()->height() > 768; }));
  EXPECT_LE(f.window().frameGeometry().height(), 768);
  EXPECT_TRUE(shortScreen->availableGeometry().contains(f.window().frameGeometry()));
  ASSERT_TRUE(waitFor([&] { return home->scrollArea()->verticalScrollBar()->maximum() > 0; }));
}

TEST(AppWindowTest, QuitFadesOutOnceThenDestroys) {
  WindowFixture f;
  ASSERT_TRUE(f.shown());
  f.window().quitWithFade();
  f.window().quitWithFade();  // a second quit while fading does nothing
  EXPECT_TRUE(f.window().fading());
  ASSERT_TRUE(waitFor([&] { return f.destroyed() > 0; }));
  QTest::qWait(100);
  EXPECT_EQ(f.destroyed(), 1);
  EXPECT_NEAR(f.window().windowOpacity(), 0.09, 0.01);  // the last of the eight steps
}

TEST(AppWindowTest, TheCloseButtonQuitsWithTheFade) {
  WindowFixture f;
  ASSERT_TRUE(f.shown());
  f.window().close();
  EXPECT_TRUE(f.window().fading());
  ASSERT_TRUE(waitFor([&] { return f.destroyed() == 1; }));
}

// ---- panels ----

// A panel with one link in it.
PanelOptions options(const QString& name, bool dismissible, std::function<void()> onEscape = {},
                     std::function<void()> onEnter = {}) {
  auto* content = new QWidget;
  auto* link = new blocks::TextLink("a link", theme::TextStyle::quiet, 3, content);
  link->setObjectName(name + "-link");
  content->setMinimumSize(200, 60);
  return PanelOptions{name, content, dismissible, 34, 26, 340, std::move(onEscape), std::move(onEnter), {}};
}

TEST(PanelHostTest, EscapeAndEnterCloseByDefault) {
  WindowFixture f;
  ASSERT_TRUE(f.shown());
  PanelHost& host = f.window().panels();
  for (const int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    Panel* p = host.show(options("p", true));
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == p; }));
    EXPECT_FALSE(f.shell().home()->isEnabled());  // the screen below takes no input
    QTest::keyClick(p, static_cast<Qt::Key>(key));
    EXPECT_TRUE(p->closing());
    ASSERT_TRUE(waitFor([&] { return !host.isVisible(); }));
    EXPECT_TRUE(f.shell().home()->isEnabled());
  }
}

TEST(PanelHostTest, KeysGoToTheirCallbacksAndAFocusedLinkPassesThemOn) {
  WindowFixture f;
  ASSERT_TRUE(f.shown());
  PanelHost& host = f.window().panels();
  int escapes = 0;
  Panel* p = host.show(options(
      "p", false, [&] { ++escapes; }, [] {}));
  auto* link = testing::named(*p, "p-link");
  ASSERT_NE(link, nullptr);
  link->setFocus(Qt::TabFocusReason);
  QTest::keyClick(link, Qt::Key_Return);  // onEnter does nothing
  QTest::keyClick(link, Qt::Key_Escape);
  EXPECT_EQ(escapes, 1);
  EXPECT_FALSE(p->closing());
  host.close(p);
  ASSERT_TRUE(waitFor([&] { return !host.isVisible(); }));
}

TEST(PanelHostTest, AClickOutsideClosesOnlyADismissiblePanel) {
  WindowFixture f;
  ASSERT_TRUE(f.shown());
  PanelHost& host = f.window().panels();
  Panel* fixed = host.show(options("fixed", false));
  ASSERT_TRUE(waitFor([&] { return fixed->isVisible(); }));
  QTest::mouseClick(fixed, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_FALSE(fixed->closing());
  Panel* loose = host.show(options("loose", true));
  ASSERT_EQ(host.top(), loose);                                              // the newer panel is above the first
  QTest::mouseClick(loose, Qt::LeftButton, {}, loose->cardRect().center());  // inside the card: stays
  EXPECT_FALSE(loose->closing());
  QTest::mouseClick(loose, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_TRUE(loose->closing());
  EXPECT_EQ(host.top(), fixed);
  host.close(fixed);
  ASSERT_TRUE(waitFor([&] { return host.panels().empty() && !host.isVisible(); }));
}

}  // namespace
}  // namespace velkora::ui
