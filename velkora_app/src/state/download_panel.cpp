// The Download panel's texts by phase.
#include "velkora/app/download_panel.hpp"

#include "velkora/app/text.hpp"

namespace velkora::app {

// Sizes and download state become the texts, buttons and progress of one panel. Below 10^9 bytes a
// size is rounded up to whole decimal megabytes, so 1 byte shows as "1 MB" and 999,999,999 bytes
// as "1000 MB"; from there on it is gigabytes with one decimal, such as "1.5 GB". The view is
// built afresh from the state on each call and keeps nothing between calls.
std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1'000'000'000) {
    const std::int64_t mb = bytes <= 0 ? 0 : (bytes + 999'999) / 1'000'000;
    return std::to_string(mb) + " MB";
  }
  return fixed(static_cast<double>(bytes) / 1e9, 1) + " GB";
}

DownloadPanelView downloadPanelView(const DownloadState& s) {
  DownloadPanelView view;
  const DownloadPanelControl close{"Close", "download-close", DownloadPanelAction::close};
  switch (s.phase) {
    case DownloadPhase::none:
      view.texts = {"Everything is here."};
      view.button = close;
      break;
    case DownloadPhase::needed:
    case DownloadPhase::failed: {
      // Both phases offer the same download; a message, when there is one, goes above the offer.
      // Without a missing set both sizes read "0 MB".
      if (s.message) view.texts.push_back(*s.message);
      const bool nvidia = s.missing && s.missing->nvidia;
      const std::int64_t download = s.missing ? s.missing->downloadBytes() : 0;
      const std::int64_t unpacked = s.missing ? s.missing->unpackedBytes() : 0;
      view.texts.push_back(std::string("Velkora needs to download its ") +
                           (nvidia ? "test files and the CUDA libraries for your NVIDIA GPU" : "test files") + ": " +
                           formatBytes(download) + " (" + formatBytes(unpacked) +
                           " on disk). Benchmarks can't run until they are here.");
      view.button = DownloadPanelControl{"Download", "download-start", DownloadPanelAction::start};
      view.link = DownloadPanelControl{"Not now", "download-later", DownloadPanelAction::later};
      break;
    }
    case DownloadPhase::downloading:
      view.texts = {formatBytes(s.done) + " of " + formatBytes(s.total)};
      view.progress = true;
      // Left unset while the total is 0, which also avoids the division; 50 of 200 bytes gives
      // 0.25.
      if (s.total > 0) view.fraction = static_cast<double>(s.done) / static_cast<double>(s.total);
      view.link = DownloadPanelControl{"Stop, and continue later", "download-stop", DownloadPanelAction::stop};
      break;
    case DownloadPhase::restart:
      view.texts = {"The CUDA libraries are ready. Close Velkora and open it again to use them."};
      view.button = close;
      break;
  }
  return view;
}

}  // namespace velkora::app
