// The list of recorded runs and their HTML reports (the Reports panel).
// Reads the disk on every call; loop thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "velkora/app/services.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

// Every history row, newest first.
List reportRuns(const std::filesystem::path& dataDir);
// "Mar 01 14:05  ·  Velkora 12.3 TOPS  ·  NPU INT8  ·  quick  ·  score v3.2":
// the local creation time, the score (or "no score") with its role and
// precision, "quick" for a quick run, and the score version when it is not
// the current one.
std::string reportLine(const Value& row);
// The file-name ending of the row's reports, "_" + the first 8 characters
// of its id + ".html"; none unless the id is a text whose first 8
// characters are ASCII letters, digits, "-" or "_", so that no history row
// can name a file elsewhere.
std::optional<std::string> reportEnding(const Value& row);
// A report of the row exists, or its record file does (so one can be
// written).
bool hasReport(const Value& row, const std::filesystem::path& dataDir);
// The row's newest report; when there is none but its record file exists,
// a new report rendered from the record and the whole history, named with
// the stamp of the row's creation time. None when neither exists, when the
// renderer is null, or when writing the new one fails.
std::optional<std::filesystem::path> reportFor(const Value& row, const std::filesystem::path& dataDir,
                                               ReportService* renderer);

}  // namespace velkora::app
