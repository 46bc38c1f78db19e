// The result record ("velkora.result/4") of a finished run, its record file
// in the folder "results" of the data folder, and the run history
// ("history_v2.json", at most 200 rows, newest last).
//
// Runs on the application's main thread; the history's read-modify-write
// takes no lock (the application is its only writer).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "velkora/definitions/run_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

inline constexpr const char* kResultSchema = "velkora.result/4";
inline constexpr const char* kAppVersion = "3.3.0";
inline constexpr const char* kScoreVersion = "3.3";
inline constexpr const char* kHistoryFileName = "history_v2.json";
inline constexpr std::size_t kHistoryMaxRows = 200;

// A target's record map: {"id", "backend", "role", "name", "vendor", "device"}.
Map targetRecord(const Target& target);

// The record's first fifteen keys, "schema" to "scores". A fresh uuid4 "id";
// "created" is the local time of `endTime`; "duration_s" the run's length in
// seconds rounded to 2 decimals. `scores` is stored as given (null for a
// stopped run).
Map buildRecord(const RunConfig& config, const List& entries, std::chrono::system_clock::time_point endTime,
                const std::string& machineId, const Map& runtimes, const Value& scores,
                std::chrono::system_clock::time_point startTime, bool stopped, const Suite& suite,
                const Map& system, const std::vector<Target>& targets);

// The record text: the cleaned record as Python-compatible JSON, indent 1.
std::string toJson(const Map& record);

// Writes results/<fileStamp of now>_<id8>.json in the data folder (folders
// made as needed) and, when asked, appends the record's history row. id8 is
// the first 8 characters of "id" (fewer for a shorter id). ArgumentError when
// "id" is not a text, is empty, or its first 8 characters hold anything but
// ASCII letters, digits, "-" and "_"; FileSystemError when the folder or the
// record file cannot be written. History write failures are swallowed.
// Answers the record file's path.
std::filesystem::path saveRecord(const Map& record, const std::filesystem::path& dataFolder, bool addToHistory);

// The history row of a record saved at `path` (not cleaned).
Map summarize(const Map& record, const std::filesystem::path& path);

// Appends clean(row) to the history, keeps the newest 200 rows and rewrites
// the file. A history file that exists but does not hold a JSON list is first
// renamed aside to "history_v2.json.bad-<fileStamp>" so its rows are not lost;
// when that rename fails the file is left alone and not rewritten. File-system
// errors are swallowed. Answers the rows after the append, also when the
// write failed.
List appendHistory(const Map& row, const std::filesystem::path& dataFolder);

// The history's rows, oldest first. A missing, unreadable, undecodable or
// non-list file gives an empty list; items that are not maps are dropped, and
// so are rows whose "npu", "gpu" or "cpu" is present but neither null nor a
// finite number. Never fails.
List loadHistory(const std::filesystem::path& dataFolder);

// The record map of a record file. FileSystemError when it cannot be read,
// FormatError when it is not JSON, TypeError when it is not a JSON object.
Map loadRecord(const std::filesystem::path& path);

}  // namespace velkora
