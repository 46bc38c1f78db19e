// What the Download panel shows for each phase of the download state: its
// texts, its button and its link, and the progress bar while downloading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/download_controller.hpp"

namespace velkora::app {

enum class DownloadPanelAction { close, start, later, stop };

struct DownloadPanelControl {
  std::string label;
  std::string id;  // the control's identifier
  DownloadPanelAction action;
};

struct DownloadPanelView {
  std::vector<std::string> texts;
  std::optional<DownloadPanelControl> button;  // the panel button
  std::optional<DownloadPanelControl> link;    // the quiet link under it
  bool progress = false;                       // the bar is shown
  std::optional<double> fraction;              // done / total; none: indeterminate
};

DownloadPanelView downloadPanelView(const DownloadState& state);

// Below 1,000,000,000 bytes the whole megabytes rounded up and " MB", else
// the gigabytes with one decimal and " GB" (decimal units).
std::string formatBytes(std::int64_t bytes);

}  // namespace velkora::app
