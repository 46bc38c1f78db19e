// The panels' texts and rows from their states.
#include <gtest/gtest.h>

#include "velkora/app/panels.hpp"
#include "velkora/app_testing/utc.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

TEST(Panels, SettingRowsFollowTheBuildAndTheValues) {
  // Only real booleans count. "yes" and 1 do not turn on quick and extras, and "no" does not turn
  // off open_report, so each keeps its default: off, off and on.
  const Map odd{{"quick", "yes"}, {"extras", 1}, {"open_report", "no"}, {"auto_update", Value()}};
  // This build has no auto_update row, whatever the settings hold, and shows no update links.
  const BuildConfig notSlim(false, BuildEnv::dev, {});
  const std::vector<SettingRow> four = settingRows(odd, ShareState{true, true}, notSlim);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_FALSE(showsUpdateLinks(notSlim));
  std::vector<std::string> keys;
  std::vector<bool> on;
  for (const SettingRow& r : four) {
    keys.push_back(r.key);
    on.push_back(r.on);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"share", "quick", "extras", "open_report"}));
  EXPECT_EQ(on, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(four[1].hint, "~1 s per measurement, no probes; never comparable");

  const BuildConfig slim(false, BuildEnv::prod, {});
  // A proper false does turn off auto_update in a build that has the row.
  const std::vector<SettingRow> five = settingRows(Map{{"auto_update", false}}, ShareState{}, slim);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[4].key, "auto_update");
  EXPECT_FALSE(five[4].on);
  EXPECT_FALSE(five[0].on);
  EXPECT_TRUE(showsUpdateLinks(slim));
}

TEST(Panels, ReportRowsAndTexts) {
  // Row texts show the time of day, so the zone must be fixed for 14:05 to hold on each machine.
  testing::LocalTimeIsUtc utc;
  test_support::TempDir dir("velkora_app_panels");
  // The name carries the first row's creation time and the part of its id before the dash. The
  // second row has no such file, so it cannot be opened.
  dir.write("reports/20260301-140509_abcd1234.html", "page");
  const List rows{
      Map{{"id", "abcd1234-1"}, {"created", "2026-03-01T14:05:09+00:00"}, {"score", 2.0}, {"score_version", "3.3"}},
      Map{{"id", "zzzz9999-1"}, {"score_version", "3.3"}}};
  test_support::writeFile(dir.path() / kHistoryFileName, pyJsonDumps(Value(rows)));
  const std::vector<ReportRow> list = reportRows(dir.path());
  ASSERT_EQ(list.size(), 2u);
  // The history is written oldest first and listed the other way round, so the last row of the
  // file comes first.
  EXPECT_EQ(list[0].id, "zzzz9999-1");
  EXPECT_FALSE(list[0].opens);
  EXPECT_EQ(list[0].text, "no score  ·  report unavailable");
  EXPECT_TRUE(list[1].opens);
  EXPECT_EQ(list[1].text, "Mar 01 14:05  ·  Velkora 2.0 TOPS");
  EXPECT_EQ(list[1].run["id"], Value(list[1].id));  // the row itself, to open its report
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(reportRows(dir.path() / "none").empty());

  EXPECT_EQ(aboutVersionLine(), "Version 3.3.0  ·  score v3.3");
  // Without a key the line is one space, not an empty text.
  EXPECT_EQ(installKeyLine(std::nullopt), " ");
  EXPECT_EQ(installKeyLine("keychain"), "install key: keychain");
  EXPECT_EQ(updatePanelText(UpdateState{}), "Velkora 3.3.0 is current.");
  // A failed update shows its own message unchanged.
  EXPECT_EQ(updatePanelText(UpdateState{UpdatePhase::failed, std::nullopt, "The updater did not start: x", 1}),
            "The updater did not start: x");
  EXPECT_EQ(updatePanelText(UpdateState{UpdatePhase::session, std::nullopt, std::nullopt, 0}),
            "An update is open in its own window. Finish or close it first, then run the benchmark.");
}

}  // namespace
}  // namespace velkora::app
