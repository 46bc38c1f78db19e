// Panel texts.
#include "velkora/app/panels.hpp"

#include "velkora/app/reports.hpp"
#include "velkora/scoring/results.hpp"

namespace velkora::app {

// Turns app state into the short texts and row lists that panels show, such as the version line,
// the settings switches, the report list and the update status. The functions share no state and
// work from their arguments, though reportRows also reads the data folder. settingRows asks
// showsUpdateLinks whether the update row belongs in the list.
std::string aboutVersionLine() { return std::string("Version ") + kAppVersion + "  ·  score v" + kScoreVersion; }

std::string installKeyLine(const std::optional<std::string>& answer) {
  // No answer gives a single space, not an empty string.
  return answer ? "install key: " + *answer : std::string(" ");
}

std::vector<SettingRow> settingRows(const Map& settings, const ShareState& share, const BuildConfig& config) {
  // The share row takes its value from ShareState, while the other rows read the settings map.
  std::vector<SettingRow> rows{
      {"share", "Share results online", "See the Privacy Policy", share.shareResults},
      {"quick", "Quick runs", "~1 s per measurement, no probes; never comparable", settingIsTrue(settings, "quick")},
      {"extras", "Extras", "Also run BERT-base and the LLMs (unscored)", settingIsTrue(settings, "extras")},
      {"open_report", "Open the report", "After every completed run", settingIsNotFalse(settings, "open_report")},
  };
  if (showsUpdateLinks(config)) {
    rows.push_back({"auto_update", "Check for updates", "Asks before downloading or installing anything",
                    settingIsNotFalse(settings, "auto_update")});
  }
  return rows;
}

bool showsUpdateLinks(const BuildConfig& config) { return isSlimBuild(config); }

std::vector<ReportRow> reportRows(const std::filesystem::path& dataDir) {
  std::vector<ReportRow> rows;
  for (const Value& run : reportRuns(dataDir)) {
    // A run without a report stays listed, with opens false and a suffix saying so.
    const bool opens = hasReport(run, dataDir);
    const Value& id = run["id"];
    rows.push_back(ReportRow{run, id.isString() ? id.asString() : std::string(),
                             reportLine(run) + (opens ? "" : "  ·  report unavailable"), opens});
  }
  return rows;
}

std::string updatePanelText(const UpdateState& state) {
  // An open update session wins over any message, because RunSession::blocked refuses runs in this
  // phase.
  if (state.phase == UpdatePhase::session) {
    return "An update is open in its own window. Finish or close it first, then run the benchmark.";
  }
  return state.message ? *state.message : std::string("Velkora ") + kAppVersion + " is current.";
}

}  // namespace velkora::app
