// Every state of the window rendered offscreen to PNG (into the folder that
// screensDir() names) over the real state library with a scripted engine
// host: consent, ready, running with live bars, stopping, finished with the
// count-up done, each panel, and the compact layout on a short display. The
// assertions are what a picture cannot be trusted with: sizes, which
// widgets are shown, and that nothing lies outside the window.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <cstdio>

#include "velkora/definitions/events.hpp"
#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/live_chart.hpp"
#include "velkora/ui/blocks/pill_button.hpp"
#include "velkora/ui_testing/window_fixture.hpp"

namespace velkora::ui {
namespace {

using testing::PastRuns;
using testing::waitFor;
using testing::WindowFixture;
using testing::WindowOptions;

// A finished benchmark's record as the engine host answers it.
Map finishedRecord(double score, const List& entries, bool stopped = false) {
  return Map{{"id", "feed1234-0000"},
             {"stopped", stopped},
             {"comparable", true},
             {"config", Map{{"mode", "benchmark"}}},
             {"entries", entries},
             {"scores", Map{{"velkora", Map{{"tops", score}, {"role", "npu"}, {"precision", "int8"}}}}}};
}

class ScreensTest : public ::testing::Test {
 protected:
  static void prepare(const std::filesystem::path& dir) {
    PastRuns runs(dir);
    runs.add("aaaa0001-0000", 21.4, "2026-02-11T09:10:00");
    runs.add("aaaa0002-0000", 9.8, "2026-02-14T18:30:00", true);
    runs.add("aaaa0003-0000", 24.9, "2026-02-20T08:00:00");
    test_support::writeFile(dir / "reports" / "20260220-080000_aaaa0003.html", "<html></html>");
  }

  void expectInside(WindowFixture& f, const char* screen) {
    EXPECT_EQ(testing::widgetsOutside(f.window()), std::vector<std::string>{}) << screen;
  }
  std::string pillText(WindowFixture& f) { return f.find<blocks::TextLine>("pill-label")->text().toStdString(); }
  // The motion has come to rest: no bar, flash, count-up or colour moves.
  static bool barsSettled(const app::Motion& m) {
    for (const auto& [key, bar] : m.bars)
      if (bar.current != bar.target) return false;
    return !m.countUp && m.flashes.empty();
  }
  // Waits for a panel's fade-in, renders it, and closes it with Escape.
  void panelShot(WindowFixture& f, const char* name) {
    Panel* p = f.window().panels().top();
    ASSERT_NE(p, nullptr) << name;
    ASSERT_TRUE(waitFor([&] { return p->shown(); })) << name;
    EXPECT_TRUE(QRect(QPoint(0, 0), p->size()).contains(p->cardRect())) << name;
    expectInside(f, name);
    // A card with room for its whole column shows all of it.
    auto* area = p->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr) << name;
    if (p->cardRect().height() < p->height() - 16) {
      EXPECT_LE(area->widget()->height(), area->viewport()->height()) << name;
      EXPECT_EQ(area->viewport()->width(), p->cardRect().width() - 2 * static_cast<int>(p->options().horizontalPadding))
          << name;
    }
    std::printf("screen: %s\n", f.grab(name).c_str());
    const std::size_t open = f.window().panels().panels().size();
    QPointer<Panel> closing(p);
    QTest::keyClick(p, Qt::Key_Escape);
    // Gone once faded out, so that it is in no later picture.
    ASSERT_TRUE(waitFor([&] { return closing.isNull(); })) << name;
    EXPECT_EQ(f.window().panels().panels().size(), open - 1) << name;
    if (open == 1) {
      EXPECT_TRUE(waitFor([&] { return !f.window().panels().isVisible(); })) << name;
    }
  }
};

TEST_F(ScreensTest, ConsentAndItsDocument) {
  WindowFixture f(WindowOptions{.termsAccepted = false});
  ASSERT_TRUE(f.shown());
  for (const char* key : {"consent", "read-terms", "read-privacy", "consent-accept", "consent-decline"}) {
    ASSERT_NE(f.find(key), nullptr) << key;
    EXPECT_TRUE(f.find(key)->isVisible()) << key;
  }
  EXPECT_EQ(f.window().size(), QSize(368, 800));
  // The page fits: no scroll bar narrows it.
  auto* page = f.find("consent-screen")->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->verticalScrollBar()->isVisible());
  expectInside(f, "consent");
  std::printf("screen: %s\n", f.grab("consent").c_str());
  QTest::mouseClick(f.find("read-terms"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return f.find("legal:TERMS OF USE") != nullptr; }));
  auto* text = f.find<QScrollArea>("legal-text");
  ASSERT_NE(text, nullptr);
  QTest::qWait(20);
  // The text scrolls inside at most 60% of the window's height, the Back
  // link stays in view.
  EXPECT_LE(text->height(), f.window().height() * 0.6 + 1);
  EXPECT_GT(text->verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(f.find("legal-close")->isVisible());
  expectInside(f, "consent_terms");
  std::printf("screen: %s\n", f.grab("consent_terms").c_str());
}

TEST_F(ScreensTest, ReadyRunningStoppingFinishedAndThePanels) {
  WindowFixture f(WindowOptions{.prepare = prepare});
  ASSERT_TRUE(f.shown());
  HomeScreen* home = f.shell().home();
  ASSERT_TRUE(waitFor([&] { return f.app().home().state().planned && home->reportedSize(); }));
  app::Motion& motion = home->motion();
  ASSERT_TRUE(waitFor([&] { return !motion.hot(); }));
  EXPECT_EQ(pillText(f), "Run Benchmark");
  for (const char* key : {"status-card", "role-chips", "last-result", "live-chart", "progress-block", "run-button",
                          "trend-strip", "view-report", "quit"}) {
    ASSERT_NE(f.find(key), nullptr) << key;
    EXPECT_TRUE(f.find(key)->isVisible()) << key;
  }
  EXPECT_EQ(f.find("open-log"), nullptr);
  EXPECT_EQ(f.window().height(), std::ceil(home->reportedSize()->height()) + f.window().menuBar()->sizeHint().height());
  expectInside(f, "ready");
  std::printf("screen: %s\n", f.grab("ready").c_str());

  // Running: the plan, a step on each unit and their results; the bars
  // grow to their values.
  QTest::mouseClick(home->runButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return f.host().runs.size() == 1; }));
  const List steps = testing::planSteps(3);
  f.host().event(PlanEvent(steps));
  const double tops[] = {18.2, 3.1, 26.5, 2.2, 0.9, 4.8, 1.1, 0.6, 2.9};
  for (std::size_t i = 0; i < 9; ++i) {
    f.host().event(StepEvent(static_cast<std::int64_t>(i), steps[i].asMap()));
    f.host().event(EntryEvent(testing::entryOf(steps[i].asMap(), tops[i], i % 3 == 2 ? "int8" : "fp16")));
    f.host().event(ProgressEvent(static_cast<double>(i + 1) / 18));
  }
  ASSERT_TRUE(waitFor([&] {
    for (const auto& [key, bar] : motion.bars)
      if (bar.target > 0 && bar.current != bar.target) return false;
    return motion.progressShown == motion.progressTarget;
  }));
  EXPECT_EQ(pillText(f), "Stop Benchmark");
  EXPECT_EQ(f.window().windowTitle(), "Velkora — 50%");
  expectInside(f, "running");
  std::printf("screen: %s\n", f.grab("running").c_str());

  // Stopping: a click arms the stop, a second confirms it.
  f.advanceClock(1.0);
  QTest::mouseClick(home->runButton(), Qt::LeftButton);
  EXPECT_EQ(pillText(f), "Click again to stop");
  f.advanceClock(0.5);
  QTest::mouseClick(home->runButton(), Qt::LeftButton);
  ASSERT_EQ(f.app().runController().state().phase, app::RunPhase::stopping);
  ASSERT_TRUE(waitFor([&] { return pillText(f).rfind("Stopping", 0) == 0; }));
  expectInside(f, "stopping");
  std::printf("screen: %s\n", f.grab("stopping").c_str());
  f.host().finishRun(finishedRecord(0, {}, true));
  ASSERT_TRUE(waitFor([&] { return f.app().runController().state().phase == app::RunPhase::stopped; }));

  // Finished: a whole run, its score counted up and settled.
  f.advanceClock(5.0);
  QTest::mouseClick(home->runButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return f.host().runs.size() == 2; }));
  f.host().event(PlanEvent(steps));
  List entries;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    f.host().event(StepEvent(static_cast<std::int64_t>(i), steps[i].asMap()));
    const Map entry = testing::entryOf(steps[i].asMap(), tops[i % 9] * 1.1, i % 3 == 2 ? "int8" : "fp16");
    f.host().event(EntryEvent(entry));
    f.host().event(ProgressEvent(static_cast<double>(i + 1) / static_cast<double>(steps.size())));
    entries.push_back(entry);
  }
  f.host().finishRun(finishedRecord(29.15, entries));
  ASSERT_TRUE(waitFor([&] { return f.app().home().state().processor == "29.1 TOPS" && barsSettled(motion); }));
  EXPECT_EQ(pillText(f), "Run Benchmark");
  EXPECT_EQ(f.window().windowTitle(), "Velkora — 29.1 TOPS");
  expectInside(f, "finished");
  std::printf("screen: %s\n", f.grab("finished").c_str());

  // The panels.
  f.shell().menuAction("About Velkora")->trigger();
  ASSERT_TRUE(waitFor([&] { return f.find<QLabel>("about-install-key")->text() == "install key: file"; }));
  panelShot(f, "panel_about");
  f.shell().menuAction("About Velkora")->trigger();
  QTest::mouseClick(f.find("about-privacy"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return f.window().panels().panels().size() == 2; }));
  panelShot(f, "panel_legal");
  panelShot(f, "panel_about_again");
  f.shell().menuAction("Settings")->trigger();
  panelShot(f, "panel_settings");
  f.shell().menuAction("View Reports")->trigger();
  {
    // A row longer than the list is cut to it, not clipped by it.
    auto* list = f.find<QScrollArea>("reports-list");
    ASSERT_NE(list, nullptr);
    QTest::qWait(20);
    const QList<QWidget*> rows = list->widget()->findChildren<QWidget*>(QRegularExpression("^report-"));
    EXPECT_EQ(rows.size(), 3);
    for (QWidget* row : rows)
      EXPECT_LE(row->geometry().right(), list->viewport()->width()) << row->objectName().toStdString();
  }
  panelShot(f, "panel_reports");
  f.app().update().explainBlock();
  panelShot(f, "panel_update");
  MissingSet missing;
  missing.unlisted.push_back(f.dataDir() / "pack" / "x.npz");
  f.app().download().planned(missing, false);  // the first need prompts
  panelShot(f, "panel_download");
}

TEST_F(ScreensTest, CompactLayoutOnAShortDisplay) {
  QScreen* shortScreen = QGuiApplication::screens().value(1);
  ASSERT_NE(shortScreen, nullptr);
  theme::VkLayout compact = theme::layoutFor(768);
  ASSERT_TRUE(compact.compact);
  WindowFixture f(
      WindowOptions{.layout = compact, .screen = shortScreen, .plan = testing::planSteps(5), .prepare = prepare});
  ASSERT_TRUE(f.shown());
  HomeScreen* home = f.shell().home();
  ASSERT_TRUE(waitFor([&] { return f.app().home().state().planned && home->reportedSize(); }));
  ASSERT_TRUE(waitFor([&] { return !home->motion().hot(); }));
  EXPECT_EQ(f.find("brand-badge")->width(), 88);
  EXPECT_EQ(home->motion().stripHeight, 20);
  EXPECT_TRUE(shortScreen->availableGeometry().contains(f.window().frameGeometry()));
  expectInside(f, "narrow");
  std::printf("screen: %s\n", f.grab("narrow").c_str());
}

}  // namespace
}  // namespace velkora::ui
