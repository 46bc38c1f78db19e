// The run session's flow with a fake engine host on virtual time: the
// 250 ms start, the endings (failed, stopped, nothing measured, complete),
// saving, the report, the upload wait of at most 20 s and the report
// opened afterwards, the events turned into live state, and the preview.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/app_state.hpp"
#include "velkora/app_testing/fake_engine_host.hpp"
#include "velkora/app_testing/fakes.hpp"
#include "velkora/app_testing/utc.hpp"
#include "velkora/app_testing/virtual_loop.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::readFile;
using test_support::TempDir;
using testing::FakeEngineHost;
using testing::FakeReports;
using testing::FakeSharing;
using testing::LogCapture;
using testing::VirtualLoop;

// An entry with a stats map counts as a measurement. One successful entry is enough for a run to
// end as complete, while entries with an error or null stats lead to the failed ending in
// NothingMeasuredListsEveryEntry.
Map measured(const std::string& workload = "resnet") {
  return Map{{"workload", workload}, {"target", "coreml:cpu"}, {"role", "cpu"}, {"stats", Map{{"tops", 1.5}}}};
}
// The record of a finished, comparable run with a headline score. Tests copy it and change single
// fields; the id matters too, because the upload state is later asked for by it.
Map headlined(double tops) {
  return Map{{"id", "abcd1234-0000"},
             {"stopped", false},
             {"comparable", true},
             {"config", Map{{"mode", "benchmark"}}},
             {"entries", List{measured()}},
             {"scores", Map{{"velkora", Map{{"tops", tops}, {"role", "npu"}, {"precision", "int8"}}}}}};
}

// Drives a whole AppState on the virtual loop, with fakes for the engine host, the sharing and the
// reports. A test builds the state with app(), calls startRun(), ends the run through host_ and
// lets settle() bring the results in before it checks anything. The data folder, the fakes and the
// captured log outlive each app(), so their contents add up when a test builds several.
class RunSessionTest : public ::testing::Test {
 protected:
  // The terms are accepted before any app exists, since a press is refused without them. The fake
  // host gets the same data folder as the app, so the report paths it answers with lie under dir_.
  RunSessionTest() {
    setSetting("terms_accepted", std::string(kTermsVersion), dir_.path());
    host_->dataDir = dir_.path();
  }
  ~RunSessionTest() override { app_.reset(); }

  // Builds the state under test. With pack false the environment has no pack path at all; with
  // true it has one, though the folder itself is not created here. The new state is constructed
  // before the assignment destroys the old one, so tests that build several call app_.reset()
  // first to keep two from living on the same loop and data folder.
  AppState& app(Environment knobs = {}, bool pack = true) {
    AppServices services;
    services.env = AppEnv{dir_.path(), pack ? std::optional<fs::path>(dir_.path() / "pack") : std::nullopt,
                          std::nullopt, BuildConfig(false, BuildEnv::prod, std::move(knobs))};
    services.engineHost = host_;
    services.reportOpener = [this](const fs::path& p) { opened_.push_back(p); };
    services.sharing = sharing_;
    services.reports = reports_;
    services.logs = log_.logs();
    app_ = std::make_unique<AppState>(loop_, std::move(services));
    return *app_;
  }

  // Presses run and lets the 250 ms pass; the fake host then holds the run.
  void startRun() {
    // An ASSERT in a helper only leaves the helper, so a test goes on after a failure here. The
    // press answers at once, but the host hears of the run later.
    ASSERT_EQ(app_->runController().press(), PressOutcome::started);
    // Counted afresh so that the helper also works for a second or third run in one test. At 249
    // ms the count must be unchanged, and the next millisecond must add exactly one run.
    const std::size_t before = host_->runs.size();
    loop_.advance(249ms);
    ASSERT_EQ(host_->runs.size(), before);
    loop_.advance(1ms);
    ASSERT_EQ(host_->runs.size(), before + 1);
  }
  // Lets every answer and thread come back.
  void settle() {
    // Both conditions are needed: an idle loop can still receive an answer from work that the app
    // counts as pending. Without the second one, checks could run before the saving or the report
    // has come back.
    ASSERT_TRUE(loop_.runUntil([&] { return loop_.idle() && app_->pendingWork() == 0; }, 10s));
  }
  const HomeState& home() { return app_->home().state(); }
  RunPhase phase() { return app_->runController().state().phase; }
  std::string lastError() { return readFile(dir_.path() / "last_error.txt"); }

  // Log lines carry local time. Fixing the zone to UTC lets a test compare a whole time stamp on
  // every machine.
  testing::LocalTimeIsUtc utc_;
  TempDir dir_{"velkora_app_session"};
  // Declared before the host and the app, which both refer to it, so it is destroyed after them.
  VirtualLoop loop_;
  std::shared_ptr<FakeEngineHost> host_ = std::make_shared<FakeEngineHost>(loop_);
  std::shared_ptr<FakeSharing> sharing_ = std::make_shared<FakeSharing>();
  std::shared_ptr<FakeReports> reports_ = std::make_shared<FakeReports>();
  LogCapture log_;
  std::vector<fs::path> opened_;
  // Declared last, so the state goes before everything its services and callbacks point to, such
  // as opened_.
  std::unique_ptr<AppState> app_;
};

TEST_F(RunSessionTest, FailuresOfTheRunAreToldAndLogged) {
  // "Bad state: " has 11 characters, so 69 times x fills the message to exactly 80, the longest
  // that is shown whole. One more makes 81, and the note then keeps the first 77 characters (the
  // prefix and 66 times x) and adds the ellipsis.
  const std::string eighty(80 - std::string("Bad state: ").size(), 'x');
  const std::string eightyOne = eighty + "y";
  const struct {
    const char* what;
    bool pack;
    std::function<void(FakeEngineHost&)> fail;
    std::string note;
  } cases[] = {
      {"no pack", false,
       [](FakeEngineHost& h) { h.failRun(FileSystemError("no workload pack installed", "workloads", 2)); },
       "No workload pack installed"},
      {"file-system error", true,
       [](FakeEngineHost& h) { h.failRun(FileSystemError("Cannot open file", "/pack/manifest.json", 13)); },
       "Run failed  ·  Cannot open file"},
      {"other error, first line only", true, [](FakeEngineHost& h) { h.failRun(StateError("worker died\ntrace")); },
       "Run failed  ·  Bad state: worker died"},
      {"80 characters stay whole", true, [&](FakeEngineHost& h) { h.failRun(StateError(eighty)); },
       "Run failed  ·  Bad state: " + eighty},
      {"81 become 77 and an ellipsis", true, [&](FakeEngineHost& h) { h.failRun(StateError(eightyOne)); },
       "Run failed  ·  " + ("Bad state: " + eightyOne).substr(0, 77) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app({}, c.pack);
    // Stands for the marker of a run under way. It is written after the app is built, so its
    // absence below shows that the ending of the failed run removed it and not the construction of
    // the state.
    dir_.write("run_in_progress.json", "{}");
    startRun();
    c.fail(*host_);
    settle();
    EXPECT_EQ(phase(), RunPhase::failed);
    EXPECT_EQ(home().progressText, std::optional<std::string>(c.note));
    EXPECT_EQ(home().model, "Idle");
    EXPECT_EQ(home().errorLog, std::optional<fs::path>(dir_.path() / "last_error.txt"));
    EXPECT_NE(lastError().find("  run failed: "), std::string::npos) << lastError();
    // The captured standard error grows over all cases, so only its tail is compared. It must be
    // the very text of last_error.txt, which here holds the full message even where the note on
    // the home page was cut.
    EXPECT_EQ(log_.err().substr(log_.err().size() - lastError().size()), lastError());
    EXPECT_FALSE(fs::exists(dir_.path() / "run_in_progress.json"));
    EXPECT_TRUE(host_->kept.empty());
    app_.reset();
  }
}

// A run is discarded on either of two signs: the record says so, or the user asked for a stop.
// Each is tried without the other.
TEST_F(RunSessionTest, AStoppedRunIsNeitherSavedNorReported) {
  for (const bool byRecord : {true, false}) {
    SCOPED_TRACE(byRecord ? "the record says stopped" : "the user stopped it");
    app();
    startRun();
    if (!byRecord) {
      loop_.advance(1s);
      // Stopping takes two presses. The first only arms, and the host must not see a stop request
      // until the second.
      EXPECT_EQ(app_->runController().press(), PressOutcome::armed);
      EXPECT_FALSE(host_->runs.back().stopRequested());
      EXPECT_EQ(app_->runController().press(), PressOutcome::stopRequested);
      EXPECT_TRUE(host_->runs.back().stopRequested());
    }
    Map record = headlined(5.0);
    // In the user's case the record claims a full run with a score. It is still discarded, because
    // the user's request counts by itself.
    record.set("stopped", byRecord);
    host_->finishRun(record);
    settle();
    EXPECT_EQ(phase(), RunPhase::stopped);
    EXPECT_EQ(home().progressText, std::optional<std::string>("Stopped  ·  partial run discarded"));
    EXPECT_TRUE(host_->kept.empty());
    EXPECT_TRUE(host_->reports.empty());
    EXPECT_FALSE(fs::exists(dir_.path() / "last_error.txt"));
    EXPECT_FALSE(host_->runs.back().stopRequested());  // the phase left stopping
    app_.reset();
  }
}

// Covers the kinds of entry that hold no measurement: one with an error, one with null stats and
// one that is not a map. The first two get a line each in the log, with "no result" where no error
// is given; the last gets none and must not break the listing.
TEST_F(RunSessionTest, NothingMeasuredListsEveryEntry) {
  app();
  startRun();
  host_->finishRun(
      Map{{"stopped", false},
          {"entries", List{Map{{"workload", "resnet"}, {"target", "coreml:ane"}, {"error", "crashed"}},
                           Map{{"workload", "bert"}, {"target", "coreml:cpu"}, {"stats", Value()}}, "not an entry"}}});
  settle();
  EXPECT_EQ(phase(), RunPhase::failed);
  EXPECT_EQ(home().progressText, std::optional<std::string>("No measurement succeeded  ·  see last_error.txt"));
  const std::string log = lastError();
  // A log entry is a time stamp, two spaces and the message, so cutting after the first two spaces
  // leaves the message alone.
  EXPECT_EQ(log.substr(log.find("  ") + 2),
            "no measurement succeeded:\n  resnet on coreml:ane: crashed\n  bert on coreml:cpu: no result\n");
  // The stamp takes 26 characters and a space follows. Virtual time has moved by just the 250 ms
  // of the start, hence the .250000.
  EXPECT_EQ(log.substr(0, 27), "2026-01-01T00:00:00.250000 ");
  EXPECT_TRUE(host_->kept.empty());
}

TEST_F(RunSessionTest, ACompleteRunIsSavedReportedUploadedAndOpened) {
  app();
  startRun();
  // With the 250 ms that startRun() has already passed, this makes 65 s since the press, shown as
  // 01:05.
  loop_.advance(64750ms);
  host_->finishRun(headlined(12.3));
  // Runs only what is ready, without waiting for the upload or the opening. This catches the state
  // in which the record has been kept and the first report asked for.
  loop_.runReady();
  // Saving: the phase is complete, yet presses are ignored until the report.
  EXPECT_EQ(phase(), RunPhase::complete);
  EXPECT_EQ(host_->kept.size(), 1u);
  EXPECT_EQ(host_->reports.size(), 1u);
  settle();
  EXPECT_FALSE(app_->runController().saving());
  EXPECT_EQ(home().progressText, std::optional<std::string>("Complete  ·  01:05"));
  EXPECT_EQ(home().reportPath, std::optional<fs::path>(dir_.path() / "reports" / "local.html"));
  EXPECT_EQ(home().titleScore, std::optional<double>(12.3));
  EXPECT_EQ(home().targetTitle, "VELKORA SCORE");
  EXPECT_EQ(sharing_->flushes(), 1u);
  EXPECT_EQ(opened_, std::vector<fs::path>{dir_.path() / "reports" / "local.html"});
  EXPECT_FALSE(fs::exists(dir_.path() / "last_error.txt"));
}

TEST_F(RunSessionTest, PressesWhileSavingAreIgnored) {
  app();
  startRun();
  host_->finishRun(headlined(1.0));
  bool pressed = false;
  // The press lands between the answer of keep and the report.
  loop_.post([&] {
    pressed = true;
    EXPECT_TRUE(app_->runController().saving());
    EXPECT_EQ(app_->runController().press(), PressOutcome::ignored);
  });
  settle();
  // The expectations in the posted callback would be skipped silently if it never ran, so this
  // proves that it did.
  EXPECT_TRUE(pressed);
  EXPECT_EQ(phase(), RunPhase::complete);
  // Once saving is over, a press from the complete phase starts the next run.
  EXPECT_EQ(app_->runController().press(), PressOutcome::started);
}

// Each case breaks one step after the run and checks that the others still happen. A failed save
// or a failed sharing is logged and named in the progress text, yet the report is written and
// opened. A report that could not be written is named there but not logged, and nothing is opened.
// The last two cases are not failures: the setting or the knob only keeps the report closed.
TEST_F(RunSessionTest, SavingAndReportProblemsAreTold) {
  const struct {
    const char* what;
    bool keepFails, shareFails, reportWritten;
    Environment knobs;
    bool openReportSetting;
    std::string progress;
    std::optional<std::string> logged;
    bool opened;
  } cases[] = {
      {"save failed",
       true,
       false,
       true,
       {},
       true,
       "Complete  ·  00:00  ·  not saved  ·  see last_error.txt",
       "saving the run failed: Cannot create file",
       true},
      {"shared failed after a good save",
       false,
       true,
       true,
       {},
       true,
       "Complete  ·  00:00  ·  saved locally only  ·  see last_error.txt",
       "sharing the run failed: Bad state: the submission could not be signed",
       true},
      {"report failed",
       false,
       false,
       false,
       {},
       true,
       "Complete  ·  00:00  ·  report unavailable",
       std::nullopt,
       false},
      {"open_report off", false, false, true, {}, false, "Complete  ·  00:00", std::nullopt, false},
      {"no browser",
       false,
       false,
       true,
       {{"VELKORA_NO_BROWSER", "1"}},
       true,
       "Complete  ·  00:00",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is shared by all cases, so a log left by an earlier one would fail the check that
    // nothing was logged.
    fs::remove(dir_.path() / "last_error.txt");
    opened_.clear();
    host_->keepFails = c.keepFails;
    host_->shareFails = c.shareFails;
    host_->reportWritten = c.reportWritten;
    app(c.knobs);
    // Set in every case, also where it is true, so that no case depends on what an earlier one
    // stored in the data folder.
    app_->settings().set("open_report", c.openReportSetting);
    startRun();
    host_->finishRun(headlined(2.0));
    settle();
    EXPECT_EQ(home().progressText, std::optional<std::string>(c.progress));
    if (c.logged) {
      EXPECT_NE(lastError().find(*c.logged), std::string::npos) << lastError();
      EXPECT_EQ(home().errorLog, std::optional<fs::path>(dir_.path() / "last_error.txt"));
    } else {
      EXPECT_FALSE(fs::exists(dir_.path() / "last_error.txt"));
    }
    EXPECT_EQ(opened_.size(), c.opened ? 1u : 0u);
    EXPECT_FALSE(app_->runController().saving());
    app_.reset();
  }
}

// The opening waits for the upload, but for 20 s at most. The timeout ends only the waiting: the
// flush is not given up, and its later success still changes the note and the report.
TEST_F(RunSessionTest, ASlowUploadStillOpensTheReportAt20Seconds) {
  app();
  sharing_->hold();
  startRun();
  host_->finishRun(headlined(3.0));
  // The 20 s run from the flush and not from the end of the run, so the test first waits until the
  // flush has been asked for. From there 19999 ms must open nothing and one more millisecond must
  // open the local report.
  loop_.runUntil([&] { return sharing_->flushes() == 1; }, 10s);
  loop_.advance(19999ms);
  EXPECT_TRUE(opened_.empty());
  loop_.advance(1ms);
  EXPECT_EQ(opened_, std::vector<fs::path>{dir_.path() / "reports" / "local.html"});
  EXPECT_NE(lastError().find("the upload before opening the report: the outbox flush: no answer within 20 s"),
            std::string::npos)
      << lastError();
  // The upload goes on; when it sends, the report is written again with it.
  sharing_->upload = UploadState{"sent", "abcdef0123456789"};
  // The new upload state is set before the held flush is let go, because the app asks for it once
  // the flush answers.
  sharing_->release();
  loop_.runUntil([&] { return host_->reports.size() == 2; }, 10s);
  settle();
  // The note shows the first 12 characters of the receipt in upper case, in groups of four:
  // abcdef012345 becomes ABCD-EF01-2345, and the remaining 6789 is left out.
  EXPECT_EQ(home().uploadNote, std::optional<std::string>("sent  ·  ABCD-EF01-2345"));
  EXPECT_EQ(home().reportPath, std::optional<fs::path>(dir_.path() / "reports" / "sent.html"));
  EXPECT_EQ(opened_.size(), 1u);  // opened once, at 20 s
}

// When the upload is sent within the waiting time, the report is written a second time with the
// upload state, and only that second one is opened.
TEST_F(RunSessionTest, ASentUploadOpensTheReportThatShowsIt) {
  app();
  sharing_->upload = UploadState{"sent", "0123456789abcdef"};
  startRun();
  host_->finishRun(headlined(3.0));
  settle();
  ASSERT_EQ(host_->reports.size(), 2u);
  EXPECT_EQ(host_->reports[1], sharing_->upload);
  EXPECT_EQ(opened_, std::vector<fs::path>{dir_.path() / "reports" / "sent.html"});
  // The state is asked for by the id of the record just saved, so another submission in the outbox
  // cannot be mistaken for this run's.
  EXPECT_EQ(sharing_->askedState, std::vector<std::string>{"abcd1234-0000"});

  // The same app runs again with a submission that stays queued. The count of reports goes from 2
  // to 3, as only a sent state causes a rewrite, and the local report is the one opened.
  sharing_->upload = UploadState{"queued", std::nullopt};
  opened_.clear();
  startRun();
  host_->finishRun(headlined(3.0));
  settle();
  EXPECT_EQ(home().uploadNote, std::optional<std::string>("queued"));
  EXPECT_EQ(host_->reports.size(), 3u);  // no second report for a queued submission
  EXPECT_EQ(opened_, std::vector<fs::path>{dir_.path() / "reports" / "local.html"});
}

TEST_F(RunSessionTest, StartNeedsTheTermsAndResetsTheHomeState) {
  app();
  // Changed in the data folder while the app is alive. The press is refused all the same, so the
  // acceptance is read at each press and not remembered from the construction.
  setSetting("terms_accepted", Value(), dir_.path());
  EXPECT_EQ(app_->runController().press(), PressOutcome::ignored);
  // The outcome is the same as for any ignored press, but the phase moves to failed, unlike a
  // press refused for missing pack files, which leaves it idle. A failed phase does not block the
  // next press.
  EXPECT_EQ(phase(), RunPhase::failed);
  // Well past the 250 ms start, so a run that had been scheduled by mistake would have reached the
  // host by now.
  loop_.advance(1s);
  EXPECT_TRUE(host_->runs.empty());

  setSetting("terms_accepted", std::string(kTermsVersion), dir_.path());
  // Fills every field that a previous run can leave behind, so that the checks after the start see
  // a real reset and not values that were empty anyway.
  app_->home().update([](HomeState& s) {
    s.errorLog = "/x/last_error.txt";
    s.uploadNote = "sent";
    s.titleScore = 4.0;
    s.progressText = "Complete";
    s.boxNote = "box";
  });
  startRun();
  const HomeState& s = home();
  EXPECT_FALSE(s.errorLog || s.uploadNote || s.titleScore || s.progressText || s.boxNote);
  EXPECT_EQ(s.targetTitle, "TARGET");
  EXPECT_EQ(s.lastTitle, "LAST RESULT");
  EXPECT_TRUE(s.telemetryLoading);
}

// The queued mode is taken by the next run that starts, even if that run is then stopped. The one
// after it is a benchmark again.
TEST_F(RunSessionTest, AQueuedDiagnosticsRunIsUsedOnce) {
  app();
  app_->runSession().queueDiagnostics();
  startRun();
  EXPECT_EQ(host_->runs.back().config.mode, "diagnostics");
  host_->finishRun(Map{{"stopped", true}});
  settle();
  startRun();
  EXPECT_EQ(host_->runs.back().config.mode, "benchmark");
  EXPECT_FALSE(app_->runSession().diagnosticsQueued());
}

// Feeds the host's events in the order of a real run: plan, step, progress, log, entry, done.
// Lasting facts go to the home state, while progress arrives as a beat that only listeners see.
TEST_F(RunSessionTest, EventsBecomeLiveState) {
  app();
  startRun();
  std::vector<Beat> beats;
  Subscription listen = app_->home().listenBeats([&](const Beat& b) { beats.push_back(b); });
  const Map npu{{"kind", "npu"}, {"model", "Apple M3"}, {"id", "npu0"}};
  const Map step{{"workload", "resnet"},
                 {"target", "coreml:ane"},
                 {"variant_id", "resnet.int8"},
                 {"workload_name", "ResNet-50"},
                 {"kind", "network"},
                 {"target_name", "Apple Neural Engine"},
                 {"role", "npu"},
                 {"unit", "npu0"},
                 {"device", npu}};
  host_->event(PlanEvent(List{step}));
  EXPECT_EQ(home().rows, (std::vector<RowPair>{{"resnet", "resnet"}}));
  ASSERT_EQ(home().units.size(), 1u);
  EXPECT_EQ(home().units[0].id, "npu0");
  // Watched from after the first plan, so the count holds only the changes made by the repeated
  // one. A needless rewrite would show up as a notification.
  int unitChanges = 0;
  Subscription watch = app_->home().watch([&](const HomeState&) { ++unitChanges; });
  host_->event(PlanEvent(List{step}));  // the same plan: nothing rewritten
  EXPECT_EQ(unitChanges, 0);

  host_->event(StepEvent(0, step));
  EXPECT_EQ(home().processor, "Apple Neural Engine");
  EXPECT_EQ(home().model, "ResNet-50");
  EXPECT_EQ(home().activeUnit, std::optional<std::string>("npu0"));
  host_->event(ProgressEvent(0.25));
  host_->event(LogEvent("warming up"));
  EXPECT_EQ(log_.out(), "note: warming up\n");
  Map entry{
      {"workload", "resnet"},
      {"target", "coreml:ane"},
      {"role", "npu"},
      {"variant_id", "resnet.int8"},
      {"precision", "int8"},
      {"kind", "network"},
      {"stats", Map{{"tops", 2.5}, {"ips", 100.0}, {"gate_pass", true}, {"placement", Map{{"accel_pct", 100.0}}}}}};
  // The entry names no unit. Its 2.5 TOPS are still filed under npu0, the unit that the plan gave
  // for this workload and target.
  host_->event(EntryEvent(entry));
  EXPECT_EQ(home().telemetry.front(), "resnet · NPU int8  2.50 TOPS  ·  100% on NPU");
  EXPECT_EQ(home().telemetryLoading, false);
  EXPECT_EQ(*home().stats.find({"resnet", "npu0"}), 2.5);
  host_->event(DoneEvent(Map{}));

  bool sawProgress = false;
  // The fraction 0.25 is passed on as 25 percent. Both are exact in binary, so comparing with ==
  // is sound here.
  for (const Beat& b : beats)
    sawProgress = sawProgress || (std::holds_alternative<ProgressBeat>(b) && std::get<ProgressBeat>(b).percent == 25.0);
  EXPECT_TRUE(sawProgress);
}

TEST_F(RunSessionTest, TheFinishedScoreCountsUpWithItsSettleTexts) {
  // One earlier comparable run with a score of 10.0, in place before the app is built. The new
  // 11.0 is then a gain of (11 − 10) / 10 = 10% and a new best.
  test_support::writeFile(
      dir_.path() / kHistoryFileName,
      pyJsonDumps(Value(List{Map{{"id", "prev"}, {"score_version", "3.3"}, {"comparable", true}, {"score", 10.0}}})));
  app();
  startRun();
  std::vector<Beat> beats;
  Subscription listen = app_->home().listenBeats([&](const Beat& b) { beats.push_back(b); });
  host_->finishRun(headlined(11.0));
  settle();
  // Points into beats, so nothing may be added to the vector while it is in use; settle() has
  // already brought in all the beats. If there were several count-ups, the last would be checked.
  const CountUpBeat* countUp = nullptr;
  for (const Beat& b : beats)
    if (std::holds_alternative<CountUpBeat>(b)) countUp = &std::get<CountUpBeat>(b);
  ASSERT_NE(countUp, nullptr);
  EXPECT_TRUE(countUp->newBest);
  EXPECT_EQ(countUp->settled, "11.0 TOPS");
  // The texts all tell the same result with varying detail: first with the gain and the best mark,
  // then without the gain, then without the unit and precision, and last without the mark. The
  // order is part of the check.
  EXPECT_EQ(countUp->candidates,
            (std::vector<std::string>{"Velkora  11.0 TOPS  ·  NPU INT8  ·  +10.0%  ·  best",
                                      "Velkora  11.0 TOPS  ·  NPU INT8  ·  new best", "Velkora 11.0 TOPS · best",
                                      "Velkora  11.0 TOPS  ·  NPU INT8"}));
  // The trend rises only after the count-up, as the closing beat of the run.
  EXPECT_TRUE(std::holds_alternative<TrendRiseBeat>(beats.back()));
}

TEST_F(RunSessionTest, PreviewFeedsTheHomeModelAndTheDownloadController) {
  app();
  // One file missing from the pack is enough for the download controller to ask for a download.
  // The empty plan independently gives the text about no processor, and the engine's note goes to
  // standard error.
  MissingSet missing;
  missing.unlisted.push_back(dir_.path() / "pack" / "x.npz");
  host_->nextPreview = Preview{List{}, {"mlx: backend library not found"}, missing, false};
  bool done = false;
  app_->runSession().previewAtLaunch([&](Outcome<Done>) { done = true; });
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(log_.err(), "Velkora note: mlx: backend library not found\n");
  EXPECT_EQ(home().readyText, "Ready  ·  no engine found a processor to measure");
  EXPECT_EQ(app_->download().state().phase, DownloadPhase::needed);
  EXPECT_EQ(app_->download().state().prompt, 1);

  host_->previewFailure = std::make_exception_ptr(ManifestError("bad manifest"));
  app_->runSession().previewAtLaunch();
  settle();
  // The note of the first preview is still in the captured text, so the first line is skipped. The
  // error is logged with its type name, while the home page shows only the short text.
  EXPECT_EQ(log_.err().substr(log_.err().find('\n') + 1),
            "Velkora: workload pack unavailable: ManifestError: bad manifest\n");
  EXPECT_EQ(home().readyText, "Ready  ·  workload pack unavailable");
  app_.reset();

  // Without a pack path a file-system error means that nothing is installed, which gets its own
  // text instead of "unavailable".
  app({}, false);
  host_->previewFailure = std::make_exception_ptr(FileSystemError("no workload pack installed", "workloads", 2));
  app_->runSession().previewAtLaunch();
  settle();
  EXPECT_EQ(home().readyText, "Ready  ·  no workload pack installed");
}

// Missing pack files block a run. The prompt is a counter, so a press while the panel is already
// needed still raises it by one and can be noticed as a new request.
TEST_F(RunSessionTest, ARefusedPressShowsTheDownloadPanel) {
  app();
  MissingSet missing;
  missing.unlisted.push_back("/x");
  app_->download().planned(missing, false);
  const int prompt = app_->download().state().prompt;
  EXPECT_EQ(app_->runController().press(), PressOutcome::ignored);
  EXPECT_EQ(app_->download().state().prompt, prompt + 1);
  EXPECT_EQ(phase(), RunPhase::idle);
}

}  // namespace
}  // namespace velkora::app
