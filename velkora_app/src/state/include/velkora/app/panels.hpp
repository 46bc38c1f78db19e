// The texts and rows of the panels, from the states they watch: the About
// panel's lines, the Settings panel's switches, the Reports panel's list
// and the Update panel's message. Pure functions; the window lays them out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/settings.hpp"
#include "velkora/app/update_controller.hpp"
#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

// "Version 3.3.0  ·  score v3.3".
std::string aboutVersionLine();
// A blank while the install-key store has not answered, then
// "install key: " and its answer.
std::string installKeyLine(const std::optional<std::string>& answer);

struct SettingRow {
  std::string key;  // its control is "setting-" + key
  std::string label;
  std::string hint;
  bool on;
};
// The rows in order: share, quick, extras, open_report, and auto_update in
// slim builds only. A stored value that is not a truth value shows quick
// and extras off, open_report and auto_update on.
std::vector<SettingRow> settingRows(const Map& settings, const ShareState& share, const BuildConfig& config);
// The slim builds' "Check for Updates…" and "Remove downloaded files" links.
bool showsUpdateLinks(const BuildConfig& config);

struct ReportRow {
  Value run;         // the history row, for opening its report
  std::string id;    // its control is "report-" + id
  std::string text;  // the report line, with "  ·  report unavailable" when it cannot open
  bool opens;
};
// The whole history, newest first; empty: the panel says "no recorded runs yet".
std::vector<ReportRow> reportRows(const std::filesystem::path& dataDir);

// The Update panel's text.
std::string updatePanelText(const UpdateState& state);

}  // namespace velkora::app
