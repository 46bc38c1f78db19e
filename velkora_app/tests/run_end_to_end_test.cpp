// One run of the application's state over the real engine host: the
// scripted test engine in process and in real worker processes (started
// through the launcher), the generator's tiny pack, sharing with app
// attestation over the host channels, our own event loop; from the preview
// through the press of run to the saved record, the queued submission, the
// report and its opening.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "velkora/app/app_state.hpp"
#include "velkora/app/report_writer.hpp"
#include "velkora/app/sharing.hpp"
#include "velkora/app_testing/fakes.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/env.hpp"
#include "velkora/test_support/stage_layout.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using testing::LogCapture;

TEST(RunEndToEnd, APressRunsTheBenchmarkThroughToTheOpenedReport) {
  const auto layout = test_support::layOutAppStage(VELKORA_TEST_STAGE_DIR, VELKORA_TEST_ENGINES_DIR, "velkora_app_e2e");
  test_support::ScopedEnv env{
      {"VKTEST_VIRTUAL_CLOCK", "1"}, {"VKTEST_PREDICT_SECONDS", std::nullopt}, {"VKTEST_TARGETS", std::nullopt}};
  TempDir data("velkora_app_e2e_data");
  setSetting("terms_accepted", std::string(kTermsVersion), data.path());

  EventLoop loop;
  LogCapture log;
  auto reports = std::make_shared<ReportWriter>();
  const AppEnv appEnv{data.path(), fs::path(VELKORA_BUILT_TINY_PACK), std::nullopt,
                      BuildConfig(false, BuildEnv::prod, {})};
  auto channels = std::make_shared<MethodChannels>(loop);
  host::EngineHostOptions options;
  options.executableDir = layout->path();
  options.sharing.attestation = std::make_shared<LoopAttestation>(loop, channels);
  std::vector<fs::path> opened;
  AppServices services;
  services.env = appEnv;
  services.channels = channels;
  services.sharing = std::make_shared<HostSharing>(appEnv, options.sharing);
  services.engineHost = std::make_shared<LocalEngineHostAdapter>(
      loop, std::make_unique<host::LocalEngineHost>(appEnv, options), reports, log.logs());
  services.reports = reports;
  services.reportOpener = [&](const fs::path& p) { opened.push_back(p); };
  services.logs = log.logs();
  AppState app(loop, std::move(services));

  bool previewed = false;
  app.runSession().previewAtLaunch([&](Outcome<Done>) { previewed = true; });
  ASSERT_TRUE(loop.runUntil([&] { return previewed; }, 120s));
  const HomeState& planned = app.home().state();
  EXPECT_TRUE(planned.planned);
  EXPECT_GT(planned.planSteps, 0) << log.err();
  EXPECT_EQ(planned.readyText.rfind("Ready  ·  ", 0), 0u);
  EXPECT_NE(planned.readyText.find("workload"), std::string::npos) << planned.readyText;
  EXPECT_EQ(app.download().state().phase, DownloadPhase::none) << log.err();

  std::vector<RunPhase> phases;
  Subscription watch = app.runController().watch([&](const RunLifecycle& s) { phases.push_back(s.phase); });
  std::vector<std::string> landed;  // the last-result titles the entries wrote
  Subscription live = app.home().watch([&](const HomeState& h) {
    if (h.lastTitle.rfind("LAST RESULT", 0) == 0 && !h.telemetryLoading &&
        (landed.empty() || landed.back() != h.telemetry.front())) {
      landed.push_back(h.telemetry.front());
    }
  });
  ASSERT_EQ(app.runController().press(), PressOutcome::started);
  ASSERT_TRUE(loop.runUntil([&] { return !opened.empty(); }, 240s)) << log.err() << log.out();

  EXPECT_EQ(phases.front(), RunPhase::running);
  EXPECT_EQ(phases.back(), RunPhase::complete);
  EXPECT_FALSE(app.runController().saving());
  const HomeState& s = app.home().state();
  EXPECT_EQ(s.progressText->rfind("Complete  ·  ", 0), 0u) << *s.progressText;
  EXPECT_EQ(s.progressText->find("report unavailable"), std::string::npos) << *s.progressText;
  EXPECT_EQ(s.targetTitle, "VELKORA SCORE");
  EXPECT_FALSE(landed.empty());  // entries landed during the run
  // The test engine echoes its inputs, so no peak passes its gate.
  EXPECT_EQ(s.telemetry.front().rfind("Velkora  —  ·  ", 0), 0u) << s.telemetry.front();
  EXPECT_FALSE(s.errorLog.has_value()) << test_support::readFile(data.path() / "last_error.txt");

  // The saved record and its history row; the report written from it and
  // opened.
  const List history = loadHistory(data.path());
  ASSERT_EQ(history.size(), 1u);
  const Map record = loadRecord(history[0]["path"].asString());
  EXPECT_EQ(record.at("config")["quick"], Value(false));
  EXPECT_EQ(record.at("stopped"), Value(false));
  // Its submission waits in the outbox, signed with the attestation that
  // proves nothing (this host has no attestation service), behind the
  // installation's registration; no results service answers here.
  const std::string id = record.at("id").asString();
  const Value submission = parseJson(test_support::readFile(data.path() / "outbox" / (id + ".json")));
  EXPECT_EQ(submission["signature"]["attestation"], Value(Map{{"kind", "none"}}));
  EXPECT_TRUE(fs::is_regular_file(data.path() / "outbox" / "installs" / "pending.json"));
  EXPECT_EQ(s.uploadNote, std::optional<std::string>("queued"));
  EXPECT_EQ(app.history().state().size(), 1u);
  ASSERT_TRUE(s.reportPath.has_value());
  EXPECT_EQ(s.reportPath->parent_path(), data.path() / "reports");
  EXPECT_TRUE(s.reportPath->filename().string().ends_with("_" + id.substr(0, 8) + ".html"));
  EXPECT_EQ(opened, std::vector<fs::path>{*s.reportPath});
  const std::string page = test_support::readFile(*s.reportPath);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << page.substr(0, 80);
  EXPECT_EQ(test_support::readFile(data.path() / "latest_report.html"), page);
  EXPECT_NE(log.out().find("note: "), std::string::npos);  // the driver's log events
}

}  // namespace
}  // namespace velkora::app
