// The result record ("velkora.result/4") of a finished run, its record file
// in the folder "results" of the data folder, and the run history
// ("history_v2.json", at most 200 rows, newest last).
//
// Runs on the application's main thread. The command line and the
// application may both append to one data folder's history: an append holds
// the history lock (kHistoryLockName) for its read-modify-write.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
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
// Held (flock, exclusive) by every append for its read-modify-write.
inline constexpr const char* kHistoryLockName = "history_v2.json.lock";
inline constexpr std::size_t kHistoryMaxRows = 200;

// A target's record map: {"id", "backend", "role", "name", "vendor", "device"}.
Map targetRecord(const Target& target);

// What a finished run's record is made of, as the run driver has it at the
// end of the run.
struct RecordParts {
  List entries;
  std::chrono::system_clock::time_point startTime;
  std::chrono::system_clock::time_point endTime;
  std::string machineId;
  Map runtimes;               // engine name to its versions document
  std::optional<Map> scores;  // none: no scores (a stopped run)
  bool stopped = false;
  Map system;                   // the system facts
  std::vector<Target> targets;  // every target of the run, in discovery order
  std::optional<Map> box;       // the box stage's result per pool, each with its "score"
  Map timing;                   // RunTiming::toJson
  Map verification;             // the pack verification, with its "verified"
  Value marketedSpec;           // the chip figure the shared scores are made with
};

// The whole result record, laid out in its key order, the one place that
// decides it: "schema", "id" (a fresh uuid4), "app_version",
// "score_version", "machine_id", "suite", "created" (local time of the end),
// "duration_s" (rounded to 2 decimals), "stopped", "system", "runtimes",
// "config", "targets", "entries", "scores" (null without scores); "box" when
// the stage ran (each pool's result without its "score"); "timing",
// "verification", "pack_verified", "comparable", "not_comparable_because";
// and, when some target is local-only and there are scores, "local_only",
// "shared_scores", "shared_comparable" and "shared_not_comparable_because",
// the record then not comparable, with a reason naming the local-only
// engine appended.
Map buildRecord(const RunConfig& config, const Suite& suite, const RecordParts& parts);

// The record text: the cleaned record as Python-compatible JSON, indent 1.
std::string toJson(const Map& record);

// What became of the history file at an append, for the caller to tell.
struct HistoryUpdate {
  // The history was not rewritten (it stays as it was): the file-system error.
  std::optional<std::string> failure;
  // A history that could not be read was first moved here.
  std::optional<std::filesystem::path> setAside;
};

// Writes results/<fileStamp of now>_<id8>.json in the data folder (folders
// made as needed) and, when asked, appends the record's history row. id8 is
// the first 8 characters of "id" (fewer for a shorter id). ArgumentError when
// "id" is not a text, is empty, or its first 8 characters hold anything but
// ASCII letters, digits, "-" and "_"; FileSystemError when the folder or the
// record file cannot be written. History write failures are not thrown: they
// are told in `history` when given. Answers the record file's path, absolute
// (as the history row holds it).
std::filesystem::path saveRecord(const Map& record, const std::filesystem::path& dataFolder, bool addToHistory,
                                 HistoryUpdate* history = nullptr);

// Makes the folder "results" of the data folder and proves that a record can
// be written there (a probe file made and removed again), so that a run never
// measures for nothing. FileSystemError with the path and the system's reason
// otherwise.
void checkRecordFolder(const std::filesystem::path& dataFolder);

// The history row of a record saved at `path` (not cleaned).
Map summarize(const Map& record, const std::filesystem::path& path);

// Appends clean(row) to the history, keeps the newest 200 rows and rewrites
// the file, holding the history lock throughout (it waits for another
// writer's append to end). A history that is not a regular file of sane size (a FIFO, a
// folder, a device, a huge file) or does not hold a JSON list is first
// renamed aside to "history_v2.json.bad-<fileStamp>" so its rows are not lost;
// when that rename fails the file is left alone and not rewritten. File-system
// errors are not thrown; `update`, when given, tells them and where a damaged
// file went. Answers the rows after the append, also when the write failed.
List appendHistory(const Map& row, const std::filesystem::path& dataFolder, HistoryUpdate* update = nullptr);

// The history's rows, oldest first. A missing, unreadable, undecodable or
// non-list file gives an empty list, and so does anything but a regular file
// (which is never opened for a blocking read); items that are not maps are dropped, and
// so are rows whose "npu", "gpu" or "cpu" is present but neither null nor a
// finite number. Never fails.
List loadHistory(const std::filesystem::path& dataFolder);

// The record map of a record file. FileSystemError when it cannot be read,
// FormatError when it is not JSON, TypeError when it is not a JSON object.
Map loadRecord(const std::filesystem::path& path);

}  // namespace velkora
