// The settings, sharing, history, reports and journal controllers over
// temporary data folders.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "velkora/app/history.hpp"
#include "velkora/app/reports.hpp"
#include "velkora/app/settings.hpp"
#include "velkora/app_testing/fakes.hpp"
#include "velkora/app_testing/utc.hpp"
#include "velkora/app_testing/virtual_loop.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::readFile;
using test_support::TempDir;
using testing::FakeReports;
using testing::FakeSharing;
using testing::LogCapture;
using testing::VirtualLoop;

// Local time is UTC in these tests, so creation times read back as written.
class InUtc : public ::testing::Test {
 protected:
  testing::LocalTimeIsUtc utc_;
  TempDir dir_{"velkora_app_controllers"};
};

// The rows go into the history file in the order given, replacing what was there. That order
// matters: the rows stand oldest first, and reportRuns turns a, b, c into c, b, a.
void writeHistory(const fs::path& dataDir, const List& rows) {
  test_support::writeFile(dataDir / kHistoryFileName, pyJsonDumps(Value(rows)));
}

// The defaults give a comparable row of the current score version, so a test names just what it
// varies. The score is a Value because some tests need null, NaN or text there. The creation time
// is the same in all rows, so an expected order comes from the position in the file and not from
// the date.
Map row(std::string id, Value score, std::string version = kScoreVersion, bool comparable = true) {
  return Map{{"id", std::move(id)},
             {"comparable", comparable},
             {"created", "2026-03-01T14:05:09+00:00"},
             {"score_version", std::move(version)},
             {"score", std::move(score)}};
}

using SettingsTest = InUtc;

// A set has to reach both places: the state is read through the store, the file through a separate
// loadSettings.
TEST_F(SettingsTest, SetWritesTheFileAndReplacesTheState) {
  SettingsStore settings(dir_.path());
  int notified = 0;
  Subscription watch = settings.watch([&](const Map&) { ++notified; });
  EXPECT_EQ(settings.state(), defaultSettings());
  settings.set("quick", true);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(settings.state().at("quick"), Value(true));
  EXPECT_EQ(loadSettings(dir_.path())["quick"], Value(true));

  // An unknown key throws before anything changes, which the unchanged count of 1 and the state
  // without the key show.
  EXPECT_EQ(test_support::messageOf<ArgumentError>([&] { settings.set("colour", 1); }),
            "unknown setting (key): \"colour\"");
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(settings.state().contains("colour"));
}

// The two readers differ in what they do with a value that is not a boolean. isTrue wants the
// boolean true, so "yes" and 1 count as off; isNotFalse gives way to the boolean false alone, so
// "no" and null count as on.
TEST_F(SettingsTest, SwitchValuesOfStoredValuesThatAreNoTruthValues) {
  test_support::writeFile(dir_.path() / "settings.json",
                          R"({"quick": "yes", "extras": 1, "open_report": "no", "auto_update": null})");
  const SettingsStore settings(dir_.path());
  EXPECT_FALSE(settings.isTrue("quick"));
  EXPECT_FALSE(settings.isTrue("extras"));
  EXPECT_TRUE(settings.isNotFalse("open_report"));
  EXPECT_TRUE(settings.isNotFalse("auto_update"));
}

class ShareTest : public InUtc {
 protected:
  std::shared_ptr<FakeSharing> sharing_ = std::make_shared<FakeSharing>();
  VirtualLoop loop_;
  LogCapture log_;
  SettingsStore settings_{dir_.path()};
  // Members are built in the order they are declared, so the loop, the settings, the sharing
  // service and the log have to stand above the controller that is given them.
  ShareController share_{loop_, settings_, sharing_, dir_.path(), BuildConfig(false, BuildEnv::prod, {}), log_.logs()};

  // Starts the call with a callback that stores the count, then runs the loop until the count is
  // there, for at most 10 seconds of the loop's time. A call that never answers fails the
  // expectation here.
  std::optional<int> flushAndWait(const std::function<void(Then<int>)>& call) {
    std::optional<int> sent;
    call([&](Outcome<int> o) { sent = o.value(); });
    EXPECT_TRUE(loop_.runUntil([&] { return sent.has_value(); }, 10s));
    return sent;
  }
};

// Turning sharing off must not flush, hence the 0 before accept. Accepting then writes both
// settings and flushes once.
TEST_F(ShareTest, AcceptTurnsSharingOnAndFlushes) {
  share_.setEnabled(false);
  EXPECT_EQ(share_.state(), (ShareState{false, false}));
  EXPECT_EQ(sharing_->flushes(), 0u);
  flushAndWait([&](Then<int> done) { share_.accept(std::move(done)); });
  EXPECT_EQ(share_.state(), (ShareState{true, true}));
  const Map saved = loadSettings(dir_.path());
  // The expected value is a literal, so this line fails as soon as accept stores a different one.
  EXPECT_EQ(saved.at("terms_accepted"), Value("2026-11-04"));
  EXPECT_EQ(saved.at("share_results"), Value(true));
  EXPECT_EQ(sharing_->flushes(), 1u);
}

// A flush that sends 0 still answers its caller but leaves the watchers alone; one that sends 2
// notifies them once.
TEST_F(ShareTest, OnlyAFlushThatSentSomethingReplacesTheState) {
  int rebuilt = 0;
  Subscription watch = share_.watch([&](const ShareState&) { ++rebuilt; });
  EXPECT_EQ(flushAndWait([&](Then<int> done) { share_.flushQueue(std::move(done)); }), 0);
  EXPECT_EQ(rebuilt, 0);
  sharing_->sent = 2;
  EXPECT_EQ(flushAndWait([&](Then<int> done) { share_.flushQueue(std::move(done)); }), 2);
  EXPECT_EQ(rebuilt, 1);
}

// The exception of the service does not reach the caller: the answer is the plain count 0, and the
// failure shows in the log alone.
TEST_F(ShareTest, AFailingFlushIsLoggedAndSendsNothing) {
  sharing_->flushThrows = true;
  EXPECT_EQ(flushAndWait([&](Then<int> done) { share_.setEnabled(true, std::move(done)); }), 0);
  // rfind with position 0 can match at the very start only, so comparing its result with 0 asks
  // whether the log begins with this text. What follows the path is left open.
  EXPECT_EQ(log_.out().rfind("upload: Cannot open file, path = '/data/outbox'", 0), 0u) << log_.out();
  EXPECT_EQ(log_.out().back(), '\n');
}

// The answer has to come even when there is no service, or a caller waiting for it would hang.
// Having no service is not a failure, so nothing is logged.
TEST_F(ShareTest, WithoutASharingServiceNothingIsSent) {
  ShareController none(loop_, settings_, nullptr, dir_.path(), BuildConfig(false, BuildEnv::prod, {}), log_.logs());
  EXPECT_EQ(flushAndWait([&](Then<int> done) { none.flushQueue(std::move(done)); }), 0);
  EXPECT_EQ(log_.out(), "");
}

using HistoryTest = InUtc;

// The history store shows rows of the current score version, here one of two, while AllRuns keeps
// the older version as well.
TEST_F(HistoryTest, CurrentVersionRowsAllRunsAndReload) {
  writeHistory(dir_.path(), {row("aaaaaaaa-1", 1.0, "3.2"), row("bbbbbbbb-1", 2.0)});
  HistoryStore history(dir_.path());
  AllRuns all(history);
  ASSERT_EQ(history.state().size(), 1u);
  EXPECT_EQ(history.state()[0]["id"], Value("bbbbbbbb-1"));
  EXPECT_EQ(all.state().size(), 2u);

  writeHistory(dir_.path(), {row("aaaaaaaa-1", 1.0, "3.2"), row("bbbbbbbb-1", 2.0), row("cccccccc-1", 3.0)});
  EXPECT_EQ(all.state().size(), 2u);  // follows the history store, not the file
  // One reload of the history store refreshes both views: the store goes from 1 to 2 rows, AllRuns
  // from 2 to 3.
  history.reload();
  EXPECT_EQ(history.state().size(), 2u);
  EXPECT_EQ(all.state().size(), 3u);
}

TEST_F(HistoryTest, ScoredRunsKeepTheLast24Scores) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With 30 scores the oldest six must be dropped; 24 is the boundary where nothing may be.
  for (const int n : {30, 24}) {
    SCOPED_TRACE(n);
    List rows;
    // Each real score is followed by three rows without a usable one: null, NaN and the text "12".
    // If these counted towards the 24, the result would hold just six real scores.
    for (int i = 0; i < n; ++i) {
      rows.push_back(row("r" + std::to_string(i), static_cast<double>(i)));
      rows.push_back(row("none" + std::to_string(i), Value()));
      rows.push_back(row("nan" + std::to_string(i), nan));
      rows.push_back(row("text" + std::to_string(i), "12"));
    }
    const List scored = scoredRuns(rows);
    ASSERT_EQ(scored.size(), 24u);
    // For n = 30 the kept runs are r6 to r29, for n = 24 they are r0 to r23, still in the order of
    // the file.
    EXPECT_EQ(scored.front()["id"], Value("r" + std::to_string(n - 24)));
    EXPECT_EQ(scored.back()["id"], Value("r" + std::to_string(n - 1)));
  }
}

TEST_F(HistoryTest, OtherVersionRunsCountOnlyWhenComparable) {
  EXPECT_FALSE(hasOtherVersionRuns(dir_.path()));  // no history
  // The two histories differ in one flag: the 3.2 row is first not comparable, then comparable,
  // and that alone turns the answer to true.
  writeHistory(dir_.path(), {row("a1234567", 1.0, "3.2", false), row("b1234567", 1.0)});
  EXPECT_FALSE(hasOtherVersionRuns(dir_.path()));
  writeHistory(dir_.path(), {row("a1234567", 1.0, "3.2", true), row("b1234567", 1.0)});
  EXPECT_TRUE(hasOtherVersionRuns(dir_.path()));
}

// The constructor does the deleting. A missing file, and even a missing folder, must pass without
// an exception.
TEST_F(HistoryTest, JournalIsDeletedAtCreation) {
  test_support::writeFile(dir_.path() / "run_in_progress.json", "{}");
  JournalController journal(dir_.path());
  EXPECT_FALSE(fs::exists(dir_.path() / "run_in_progress.json"));
  JournalController again(dir_.path());  // nothing to delete
  clearJournal(dir_.path() / "missing");
}

using ReportsTest = InUtc;

// A part without a usable value is left out together with its separator: the precision 16 is no
// text, so only the role shows. 23:30 at offset -01:00 is 00:30 UTC on the next day, hence Jan 01,
// and a time without an offset is taken as local. A score that is no number gives "no score", and
// a missing version prints as None.
TEST_F(ReportsTest, ReportLines) {
  const struct {
    const char* what;
    Map row;
    const char* line;
  } cases[] = {
      {"full",
       {{"created", "2026-03-01T14:05:09+00:00"},
        {"score", 12.345},
        {"score_role", "npu"},
        {"score_precision", "int8"},
        {"score_version", "3.3"}},
       "Mar 01 14:05  ·  Velkora 12.3 TOPS  ·  NPU INT8"},
      {"offset turned into local time",
       {{"created", "2026-12-31T23:30:00-01:00"}, {"score", 1}, {"score_version", "3.3"}},
       "Jan 01 00:30  ·  Velkora 1.0 TOPS"},
      {"quick, older version, role only",
       {{"created", "2026-03-01T14:05:09"},
        {"score", 2.0},
        {"score_role", "gpu"},
        {"score_precision", 16},
        {"quick", true},
        {"score_version", "3.2"}},
       "Mar 01 14:05  ·  Velkora 2.0 TOPS  ·  GPU  ·  quick  ·  score v3.2"},
      {"no score, no date", {{"created", "yesterday"}, {"score", Value()}, {"score_version", "3.3"}}, "no score"},
      {"no version", {{"score", "fast"}}, "no score  ·  score vNone"},
      {"a time the clock cannot hold, late",
       {{"created", "9999-12-31T23:59:00+00:00"}, {"score", 1}, {"score_version", "3.3"}},
       "Velkora 1.0 TOPS"},
      {"a time the clock cannot hold, early",
       {{"created", "0001-01-01T00:00:00"}, {"score", 1}, {"score_version", "3.3"}},
       "Velkora 1.0 TOPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reportLine(Value(c.row)), c.line);
  }
}

// The record exists for each id, so the id alone causes the refusal. "abc1234" has seven
// characters, one too few; the others are long enough but hold a dot, slash, space or non-ASCII
// letter within the first eight.
TEST_F(ReportsTest, OnlyIdsThatCanNameAFileHaveReports) {
  const fs::path record = dir_.write("results/r.json", R"({"id": "x"})");
  for (const char* id : {"abc1234", "../../../x", "ab/cdefghij", "ab cdefgh", "ééééééééé"}) {
    SCOPED_TRACE(id);
    const Value r(Map{{"id", id}, {"path", record.string()}});
    EXPECT_FALSE(reportEnding(r).has_value());
    EXPECT_FALSE(hasReport(r, dir_.path()));
    FakeReports reports;
    EXPECT_FALSE(reportFor(r, dir_.path(), &reports).has_value());
    // A refused id must be turned away before the renderer is asked.
    EXPECT_EQ(reports.renders, 0);
  }
  // The ending uses the first eight characters of the id, so "abcd-12_xyz" gives "abcd-12_";
  // hyphen and underscore are allowed.
  EXPECT_EQ(reportEnding(Value(Map{{"id", "abcd-12_xyz"}})), std::optional<std::string>("_abcd-12_.html"));
}

// The stamps have a fixed width, so their text order is their time order. The file of March 3 is
// later still but ends in another run's id and must not be picked.
TEST_F(ReportsTest, TheNewestReportOfARunIsTheOneWithTheLaterStamp) {
  dir_.write("reports/20260301-140509_abcd1234.html", "old");
  dir_.write("reports/20260302-090000_abcd1234.html", "new");
  dir_.write("reports/20260303-090000_other123.html", "other run");
  const Value r(Map{{"id", "abcd1234-5678"}});
  EXPECT_TRUE(hasReport(r, dir_.path()));
  // No renderer is passed, so the path can only come from a file already in the folder.
  EXPECT_EQ(reportFor(r, dir_.path(), nullptr), dir_.path() / "reports" / "20260302-090000_abcd1234.html");
}

TEST_F(ReportsTest, AMissingReportIsRenderedAgainFromItsRecord) {
  const fs::path record = dir_.write("results/20260301-140509_abcd1234.json", R"({"id": "abcd1234-5678"})");
  writeHistory(dir_.path(), {row("x", 1.0), row("y", 2.0, "3.2")});
  const Value r(Map{{"id", "abcd1234-5678"}, {"created", "2026-03-01T14:05:09+00:00"}, {"path", record.string()}});
  // No report file exists yet; the record is enough for the answer to be true.
  EXPECT_TRUE(hasReport(r, dir_.path()));
  FakeReports reports;
  const auto path = reportFor(r, dir_.path(), &reports);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir_.path() / "reports" / "20260301-140509_abcd1234.html");
  // The count of 2 shows that the renderer is given the 3.2 row too, not just the current version.
  EXPECT_EQ(readFile(*path), "<page of abcd1234-5678 with 2 rows, sharing>");
  // Asked again, the written report is found.
  EXPECT_EQ(reportFor(r, dir_.path(), &reports), path);
  EXPECT_EQ(reports.renders, 1);
}

TEST_F(ReportsTest, ARenderedReportAndItsFolderAreWritableOnlyByTheOwner) {
  const fs::path record = dir_.write("results/r.json", R"({"id": "abcd1234"})");
  const Value r(Map{{"id", "abcd1234"}, {"created", "2026-03-01T14:05:09+00:00"}, {"path", record.string()}});
  FakeReports reports;
  {
    // With a umask of 0 the system takes no permission bits away, so the report and its folder
    // stay closed to others only if the code asks for that itself. The record is written before
    // this block, under the usual umask.
    const test_support::ScopedUmask open(0);
    ASSERT_TRUE(reportFor(r, dir_.path(), &reports).has_value());
  }
  EXPECT_EQ(test_support::writableByOthers(dir_.path()), std::vector<std::string>{});
}

TEST_F(ReportsTest, NoReportWithoutARecordOrWhenRenderingFails) {
  const Value gone(Map{{"id", "abcd1234"}, {"path", (dir_.path() / "results" / "gone.json").string()}});
  EXPECT_FALSE(hasReport(gone, dir_.path()));
  FakeReports reports;
  EXPECT_FALSE(reportFor(gone, dir_.path(), &reports).has_value());

  const fs::path damaged = dir_.write("results/bad.json", "{not json");
  const Value bad(Map{{"id", "abcd1234"}, {"path", damaged.string()}});
  // hasReport looks for the record without parsing it, so true is no promise that reportFor will
  // deliver a page.
  EXPECT_TRUE(hasReport(bad, dir_.path()));
  EXPECT_FALSE(reportFor(bad, dir_.path(), &reports).has_value());
  // From here the renderer throws; reportFor has to turn that into an empty answer.
  reports.renderThrows = true;
  const fs::path good = dir_.write("results/good.json", R"({"id": "abcd1234"})");
  EXPECT_FALSE(reportFor(Value(Map{{"id", "abcd1234"}, {"path", good.string()}}), dir_.path(), &reports));
  // The folder may be absent or empty, but a failed rendering must not leave a file that a later
  // call would take for the report.
  EXPECT_FALSE(fs::exists(dir_.path() / "reports") && !fs::is_empty(dir_.path() / "reports"));
}

// Rows of other score versions are included, so all three come back.
TEST_F(ReportsTest, ReportRunsAreNewestFirst) {
  writeHistory(dir_.path(), {row("a", 1.0), row("b", 2.0, "3.2"), row("c", 3.0)});
  const List runs = reportRuns(dir_.path());
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["id"], Value("c"));
  EXPECT_EQ(runs[2]["id"], Value("a"));
}

}  // namespace
}  // namespace velkora::app
