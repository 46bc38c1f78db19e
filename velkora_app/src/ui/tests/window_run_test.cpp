// One benchmark run in the window, end to end: the real engine host with
// the scripted test engine in process and in real worker processes (started
// through the launcher), the generator's tiny pack and the HTML report
// writer. A click on the run button runs it; the results land, the final
// score shows, the report is written and opened, and the Reports panel
// opens it again.
#include <gtest/gtest.h>

#include <QTest>
#include <cmath>
#include <filesystem>
#include <memory>

#include "velkora/app/engine_host.hpp"
#include "velkora/app/report_writer.hpp"
#include "velkora/host/engine_host.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/env.hpp"
#include "velkora/test_support/stage_layout.hpp"
#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/live_chart.hpp"
#include "velkora/ui/blocks/pill_button.hpp"
#include "velkora/ui_testing/window_fixture.hpp"

namespace velkora::ui {
namespace {

namespace fs = std::filesystem;
using testing::waitFor;
using testing::WindowFixture;
using testing::WindowOptions;

TEST(WindowRunTest, AClickRunsTheBenchmarkThroughToTheOpenedReport) {
  const auto layout = test_support::layOutAppStage(VELKORA_TEST_STAGE_DIR, VELKORA_TEST_ENGINES_DIR, "velkora_ui_e2e");
  test_support::ScopedEnv env{
      {"VKTEST_VIRTUAL_CLOCK", "1"}, {"VKTEST_PREDICT_SECONDS", "0.0005"}, {"VKTEST_TARGETS", std::nullopt}};

  WindowOptions options;
  options.workloadsDir = fs::path(VELKORA_BUILT_TINY_PACK);
  options.reports = std::make_shared<app::ReportWriter>();
  options.makeHost = [&](app::MainLoop& loop, const app::AppEnv& appEnv, std::shared_ptr<app::ReportService> reports,
                         const app::Logs& logs) -> std::shared_ptr<app::EngineHost> {
    host::EngineHostOptions hostOptions;
    hostOptions.executableDir = layout->path();
    return std::make_shared<app::LocalEngineHostAdapter>(
        loop, std::make_unique<host::LocalEngineHost>(appEnv, std::move(hostOptions)), std::move(reports), logs);
  };
  WindowFixture f(std::move(options));
  ASSERT_TRUE(f.shown());
  HomeScreen* home = f.shell().home();
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(waitFor([&] { return f.app().home().state().planned; }, 120000)) << f.log().err();
  const app::HomeState& ready = f.app().home().state();
  ASSERT_GT(ready.planSteps, 0) << f.log().err();
  EXPECT_EQ(ready.readyText.rfind("Ready  ·  ", 0), 0u) << ready.readyText;
  EXPECT_FALSE(f.shell().menuAction("View Reports")->isEnabled());

  // The run goes on in the window: the chart holds the plan's rows, the
  // entries land in the last-result line, the progress grows. (The scripted
  // engine echoes its inputs, so no result passes its gate and no bar
  // grows: the bars are the screens test's, over a scripted host.)
  EXPECT_EQ(home->findChild<blocks::LiveChart*>("live-chart")->height(),
            static_cast<int>(std::ceil(app::liveChartHeight(ready))));
  std::size_t landed = 0;
  double progress = 0;
  std::string lastTelemetry;
  const auto watchRun = [&] {
    const app::HomeState& h = f.app().home().state();
    if (h.lastTitle.rfind("LAST RESULT", 0) == 0 && !h.telemetry.empty() && h.telemetry.front() != lastTelemetry) {
      lastTelemetry = h.telemetry.front();
      ++landed;
    }
    progress = std::max(progress, home->motion().progressShown);
  };
  QTest::mouseClick(home->runButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return f.app().runController().state().goingOn(); }));
  EXPECT_EQ(f.find<blocks::TextLine>("pill-label")->text(), "Stop Benchmark");
  ASSERT_TRUE(waitFor(
      [&] {
        watchRun();
        return !f.opened().empty();
      },
      240000))
      << f.log().err() << f.log().out();
  EXPECT_GT(landed, 0u);
  EXPECT_GT(progress, 0);

  const app::HomeState& s = f.app().home().state();
  EXPECT_EQ(f.app().runController().state().phase, app::RunPhase::complete);
  EXPECT_EQ(s.targetTitle, "VELKORA SCORE");
  ASSERT_TRUE(s.progressText.has_value());
  EXPECT_EQ(s.progressText->rfind("Complete  ·  ", 0), 0u) << *s.progressText;
  // The count-up comes to rest on the score the state holds.
  ASSERT_TRUE(waitFor([&] { return !home->motion().countUp; }));
  EXPECT_EQ(f.find<blocks::TextLine>("card-processor")->text().toStdString(), s.processor);
  EXPECT_EQ(f.find<blocks::TextLine>("pill-label")->text(), "Run Benchmark");
  EXPECT_EQ(testing::widgetsOutside(f.window()), std::vector<std::string>{});
  std::printf("screen: %s\n", f.grab("e2e_finished").c_str());

  // The report: written from the saved record and opened once.
  ASSERT_TRUE(s.reportPath.has_value());
  EXPECT_EQ(f.opened(), std::vector<fs::path>{*s.reportPath});
  const std::string page = test_support::readFile(*s.reportPath);
  const List history = loadHistory(f.dataDir());
  ASSERT_EQ(history.size(), 1u);
  const std::string id = history[0]["id"].asString();
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find(id), std::string::npos);

  // View Reports lists the run; its row opens the same report again.
  QAction* reports = f.shell().menuAction("View Reports");
  ASSERT_TRUE(waitFor([&] { return reports->isEnabled(); }));
  reports->trigger();
  QWidget* row = nullptr;
  ASSERT_TRUE(waitFor([&] { return (row = f.find("report-" + QString::fromStdString(id))) != nullptr; }));
  QTest::mouseClick(row, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return f.opened().size() == 2; }));
  EXPECT_EQ(f.opened()[1], *s.reportPath);
}

}  // namespace
}  // namespace velkora::ui
