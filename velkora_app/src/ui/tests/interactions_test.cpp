// The window's interactions on the offscreen platform over the real state
// library and a scripted engine host: the run button, Enter and Space, the
// double-press stop (a held Escape's repeats never confirm it), Escape on
// every panel, the menus' labels, shortcuts and enablement, the consent
// flow and the clipboard. The run controller's clock is the fixture's, so
// the press rules' 0.6 s and 2.5 s never depend on the machine's speed.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "velkora/definitions/settings.hpp"
#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/pill_button.hpp"
#include "velkora/ui_testing/window_fixture.hpp"

namespace velkora::ui {
namespace {

using testing::waitFor;
using testing::WindowFixture;
using testing::WindowOptions;

class InteractionsTest : public ::testing::Test {
 protected:
  // A shown home screen with its plan.
  static void ready(WindowFixture& f) {
    ASSERT_TRUE(f.shown());
    ASSERT_TRUE(waitFor([&] { return f.app().home().state().planned && f.shell().home() != nullptr; }));
  }
  static app::RunPhase phase(WindowFixture& f) { return f.app().runController().state().phase; }
  static std::string pillText(WindowFixture& f) { return f.find<blocks::TextLine>("pill-label")->text().toStdString(); }
  // A key as the keyboard delivers it to the focused control.
  static void key(QWidget* target, int k, bool autoRepeat = false) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, QString(), autoRepeat);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier, QString(), autoRepeat);
    QCoreApplication::sendEvent(target, &release);
  }
  // Ends the scripted run the way the engine host does when it was stopped.
  static void endRun(WindowFixture& f, bool stopped) {
    f.host().finishRun(Map{{"id", "feed0001-0000"},
                           {"stopped", stopped},
                           {"comparable", true},
                           {"config", Map{{"mode", "benchmark"}}},
                           {"entries", List{}},
                           {"scores", Map{}}});
    ASSERT_TRUE(waitFor([&] { return !f.app().runController().state().goingOn(); }));
  }
};

TEST_F(InteractionsTest, TheRunButtonEnterAndSpaceStartARunAndDoNothingWhileOneGoesOn) {
  for (const int k : {0, int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Space)}) {
    SCOPED_TRACE(k);
    WindowFixture f;
    ready(f);
    HomeScreen* home = f.shell().home();
    // A focused quiet link does not take the key: the shell is nearer.
    QWidget* link = f.find("view-report");
    if (link != nullptr) link->setFocus();
    QWidget* target = link != nullptr ? link : home->runButton();
    if (k == 0) {
      QTest::mouseClick(home->runButton(), Qt::LeftButton);
    } else {
      key(target, k);
    }
    ASSERT_TRUE(waitFor([&] { return f.host().runs.size() == 1; }));
    EXPECT_EQ(phase(f), app::RunPhase::running);
    f.advanceClock(1.0);
    if (k != 0) {
      key(target, k);  // running: nothing
      QTest::qWait(20);
      EXPECT_EQ(f.host().runs.size(), 1u);
      EXPECT_EQ(phase(f), app::RunPhase::running);
    }
    endRun(f, false);
  }
}

TEST_F(InteractionsTest, TheDoublePressStopByEscapeClickAndMenu) {
  WindowFixture f;
  ready(f);
  HomeScreen* home = f.shell().home();
  key(home, Qt::Key_Escape);  // idle: nothing
  EXPECT_EQ(phase(f), app::RunPhase::idle);

  key(home, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return f.host().runs.size() == 1; }));
  key(home, Qt::Key_Escape);  // inside the first 0.6 s: ignored
  EXPECT_FALSE(f.app().runController().state().armedByKey);
  EXPECT_EQ(pillText(f), "Stop Benchmark");

  f.advanceClock(1.0);
  key(home, Qt::Key_Escape);
  EXPECT_EQ(phase(f), app::RunPhase::running);
  EXPECT_TRUE(waitFor([&] { return pillText(f) == "Esc again to stop"; }));
  // A held Escape repeats: the repeats are not the second press.
  for (int i = 0; i < 5; ++i) key(home, Qt::Key_Escape, true);
  EXPECT_EQ(phase(f), app::RunPhase::running);
  f.advanceClock(0.5);
  key(home, Qt::Key_Escape);
  EXPECT_EQ(phase(f), app::RunPhase::stopping);
  EXPECT_TRUE(f.host().runs.back().stopRequested());
  endRun(f, true);

  // The second press too late arms again instead of stopping.
  f.advanceClock(5.0);
  QTest::mouseClick(home->runButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return f.host().runs.size() == 2; }));
  f.advanceClock(1.0);
  QTest::mouseClick(home->runButton(), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return pillText(f) == "Click again to stop"; }));
  f.advanceClock(3.0);
  QTest::mouseClick(home->runButton(), Qt::LeftButton);
  EXPECT_EQ(phase(f), app::RunPhase::running);
  // "Stop Benchmark" from the menu is Escape.
  f.advanceClock(0.5);
  f.shell().menuAction("Stop Benchmark")->trigger();
  EXPECT_EQ(phase(f), app::RunPhase::stopping);
  endRun(f, true);
}

TEST_F(InteractionsTest, MenuLabelsShortcutsAndEnablement) {
  WindowFixture f;
  ready(f);
  QMenuBar* bar = f.window().menuBar();
  ASSERT_TRUE(bar->isVisible());
  struct Item {
    const char* menu;
    const char* label;
    QKeySequence keys;
  };
  const Item items[] = {
      {"Velkora", "About Velkora", {}},
      {"Velkora", "Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma)},
      {"Velkora", "Share Results Online ✓", {}},
      {"Velkora", "Copy Machine ID", {}},
      {"Velkora", "Quit Velkora", QKeySequence(Qt::CTRL | Qt::Key_Q)},
      {"Run", "Run Benchmark", QKeySequence(Qt::CTRL | Qt::Key_R)},
      {"Run", "Stop Benchmark", {}},
      {"Run", "Run Diagnostics", {}},
      {"Run", "View Reports", QKeySequence(Qt::CTRL | Qt::Key_L)},
  };
  std::vector<std::string> seen;
  for (QAction* menu : bar->actions()) {
    for (QAction* a : menu->menu()->actions())
      if (!a->isSeparator()) seen.push_back(menu->text().toStdString() + "/" + a->text().toStdString());
  }
  std::vector<std::string> want;
  for (const Item& item : items) want.push_back(std::string(item.menu) + "/" + item.label);
  EXPECT_EQ(seen, want);
  for (const Item& item : items) {
    QAction* a = f.shell().menuAction(QString::fromUtf8(item.label));
    ASSERT_NE(a, nullptr) << item.label;
    EXPECT_EQ(a->shortcut(), item.keys) << item.label;
  }

  // No history and no report yet: View Reports is disabled until a run
  // has produced one.
  QAction* reports = f.shell().menuAction("View Reports");
  EXPECT_FALSE(reports->isEnabled());
  reports->trigger();
  EXPECT_TRUE(f.window().panels().panels().empty());
  testing::PastRuns(f.dataDir()).add("aaaa0001-0000", 12.5, "2026-02-11T09:10:00");
  f.app().history().reload();
  ASSERT_TRUE(waitFor([&] { return reports->isEnabled(); }));

  // The share item follows the share state.
  f.shell().menuAction("Share Results Online")->trigger();
  QAction* share = f.shell().menuAction("Share Results Online");
  EXPECT_TRUE(waitFor([&] { return share->text() == "Share Results Online"; }));
  EXPECT_FALSE(f.app().share().state().shareResults);

  // Run Diagnostics starts a diagnostics run; the next press a normal one.
  f.shell().menuAction("Run Diagnostics")->trigger();
  ASSERT_TRUE(waitFor([&] { return f.host().runs.size() == 1; }));
  EXPECT_EQ(f.host().runs[0].config.mode, "diagnostics");
  f.advanceClock(1.0);
  endRun(f, false);
  f.advanceClock(5.0);
  QTest::keySequence(&f.window(), QKeySequence(Qt::CTRL | Qt::Key_R));
  ASSERT_TRUE(waitFor([&] { return f.host().runs.size() == 2; }));
  EXPECT_EQ(f.host().runs[1].config.mode, "benchmark");
  f.advanceClock(1.0);
  endRun(f, false);

  // Ctrl+Q and Ctrl+W quit with the fade.
  QTest::keySequence(&f.window(), QKeySequence(Qt::CTRL | Qt::Key_W));
  EXPECT_TRUE(waitFor([&] { return f.destroyed() == 1; }));
}

TEST_F(InteractionsTest, EscapeClosesEveryPanel) {
  WindowFixture f(WindowOptions{.prepare = [](const std::filesystem::path& dir) {
    testing::PastRuns(dir).add("aaaa0001-0000", 12.5, "2026-02-11T09:10:00");
  }});
  ready(f);
  ASSERT_TRUE(waitFor([&] { return f.shell().menuAction("View Reports")->isEnabled(); }));
  const std::vector<std::pair<const char*, std::function<void()>>> openers = {
      {"about", [&] { f.shell().menuAction("About Velkora")->trigger(); }},
      {"settings", [&] { QTest::keySequence(&f.window(), QKeySequence(Qt::CTRL | Qt::Key_Comma)); }},
      {"reports", [&] { QTest::keySequence(&f.window(), QKeySequence(Qt::CTRL | Qt::Key_L)); }},
      {"update", [&] { f.app().update().explainBlock(); }},
      {"download",
       [&] {
         MissingSet missing;
         missing.unlisted.push_back(f.dataDir() / "pack" / "x.npz");
         f.app().download().planned(missing, false);  // the first need prompts
       }},
  };
  for (const auto& [name, open] : openers) {
    open();
    ASSERT_TRUE(waitFor([&] { return f.window().panels().top() != nullptr; })) << name;
    Panel* panel = f.window().panels().top();
    EXPECT_EQ(panel->objectName(), name);
    // The home screen below takes no keys: Enter does not run.
    key(panel, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return f.window().panels().panels().empty(); })) << name;
  }
  EXPECT_TRUE(f.host().runs.empty());
}

TEST_F(InteractionsTest, ConsentAcceptStartsTheHomeAndDeclineQuits) {
  {
    WindowFixture f(WindowOptions{.termsAccepted = false});
    ASSERT_TRUE(f.shown());
    EXPECT_FALSE(f.window().menuBar()->isVisible());
    EXPECT_EQ(f.shell().home(), nullptr);
    key(f.find("consent"), Qt::Key_Return);  // no run key on the consent screen
    EXPECT_TRUE(f.host().runs.empty());
    QTest::mouseClick(f.find("consent-accept"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return f.shell().home() != nullptr && f.app().home().state().planned; }));
    EXPECT_TRUE(f.window().menuBar()->isVisible());
    EXPECT_EQ(f.shell().consent(), nullptr);
    EXPECT_EQ(f.app().share().state().termsAccepted, true);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(loadSettings(f.dataDir()).at("terms_accepted"), Value(std::string(kTermsVersion)));
  }
  {
    WindowFixture f(WindowOptions{.termsAccepted = false});
    ASSERT_TRUE(f.shown());
    QTest::mouseClick(f.find("consent-decline"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return f.destroyed() == 1; }));
    EXPECT_EQ(f.shell().home(), nullptr);
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(termsAccepted(loadSettings(f.dataDir())));
  }
}

TEST_F(InteractionsTest, CopyMachineIdPutsTheIdentityOnTheClipboard) {
  WindowFixture f;
  ready(f);
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText("stale");
  f.shell().menuAction("Copy Machine ID")->trigger();
  const std::string id = f.shell().actions().machineIdText();
  EXPECT_EQ(clipboard->text().toStdString(), id);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(f.find("message-bar"), nullptr);  // no message
}

}  // namespace
}  // namespace velkora::ui
