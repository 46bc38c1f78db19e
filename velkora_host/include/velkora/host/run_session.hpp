// What the application's run session decides around a run: the run
// configuration of a benchmark, and what becomes of the record the driver
// answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velkora/definitions/build_config.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/scoring/results.hpp"

namespace velkora::host {

// The configuration of a benchmark run from the settings map and the build's
// knobs: quick when `quick` is asked, the setting "quick" is true or
// VELKORA_QUICK is on; VELKORA_SECONDS replaces "min_seconds";
// VELKORA_BACKENDS names the engines, VELKORA_EXTRAS adds unscored
// workloads and VELKORA_PEAK "0" drops the peak test. Knobs count only in
// development builds (BuildConfig::knob).
RunConfig benchmarkRunConfig(const BuildConfig& config, const Map& settings, bool quick = false);

enum class RecordOutcome {
  keep,     // saved, with a history row unless it is a diagnostics run
  stopped,  // the run was stopped: nothing is kept
  failed,   // no measurement succeeded: nothing is kept
};

// A record whose "stopped" is true, or any record while the run is stopping,
// is stopped; one of whose entries none holds stats has failed.
RecordOutcome recordOutcome(const Map& record, bool stopping);

// The message of a run in which no measurement succeeded.
inline constexpr const char* kNoMeasurementMessage = "No measurement succeeded";

// The lines that tell what became of the history when a record was kept: a
// damaged history set aside ("Velkora note: ..."), a history that could not
// be written ("Velkora warning: ..."); none when it was simply updated.
std::vector<std::string> historyLines(const HistoryUpdate& history);

// The warning that the record's pack verification found files missing or
// changed ("Velkora warning: ..."): the first three in checking order with
// why, how many more, and how to place the pack again; none when every
// checked file was sound.
std::optional<std::string> damagedFilesLine(const Map& record);

}  // namespace velkora::host
