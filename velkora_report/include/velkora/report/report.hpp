// The HTML report of a result record: one self-contained page (inline style
// sheet with a light and a dark colour set, inline SVG charts, no script,
// nothing loaded from anywhere), and the writer that keeps it in the data
// folder's "reports" folder.
//
// Rendering is a pure function of its arguments and may run on any thread.
// A record is read defensively: a map or list of the wrong kind counts as
// empty and a number of the wrong kind prints as "—", except where the page
// needs the number to draw itself (a headline, peak or delivered "tops", a
// charted entry's "tops", a placement "share", an agreement figure, a
// timing "attempts"): there the render throws TypeError and writes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "velkora/definitions/build_config.hpp"  // kSiteUrl, the maker's web site
#include "velkora/formats/value.hpp"

namespace velkora::report {

// What the page shows of the run's submission in the outbox. The caller
// derives it from the network services' upload state; the report only shows
// it. No upload state (std::nullopt) means the run was never queued.
struct UploadState {
  std::string status;                           // "sent", "rejected" or "queued"
  std::optional<std::string> verificationCode;  // "XXXX-XXXX-XXXX" of a sent receipt
  std::optional<std::string> url;               // the public result page of a sent submission

  friend bool operator==(const UploadState&, const UploadState&) = default;
};

struct PageOptions {
  bool shareResults = true;               // chooses the footer's sharing sentence
  std::optional<std::string> sharedName;  // file name of the shared variant, linked from the local-only boxes
  std::optional<UploadState> upload;
};

// The whole page. `history` is loadHistory's rows, oldest first.
std::string renderHtml(const Map& record, const List& history, const PageOptions& options = {});

// Writes reports/<fileStamp of now>_<id8>.html in the data folder (the
// shared variant <name>.shared.html first when the record holds local-only
// results) and replaces latest_report.html with a copy of the main file
// (each written whole through a temporary); answers the main file's path.
// Sharing is on when the settings' "share_results" is exactly true (or
// missing). Throws ArgumentError, before anything is written, when "id" is
// not text of at least 8 characters; render errors and FileSystemError reach
// the caller. A failed latest-report copy is ignored.
std::filesystem::path writeReport(const Map& record, const std::filesystem::path& dataFolder,
                                  const std::optional<UploadState>& upload = std::nullopt);

// "a1b2c3d4-e5f6": the first 8 characters, "-", the next 4; "—" for a value
// that is not text or is empty.
std::string shortMachineId(const Value& value);

}  // namespace velkora::report
