// The engine host: the one doorway to the benchmark core for a run. It loads
// the pack, creates the engines, takes the component store's lock in slim
// builds, finds the measuring worker, collects the system facts and hands
// all of it to the run driver; afterwards it saves the kept record.
//
// A host is used from one thread at a time. run() blocks its calling thread
// for the whole run; the suite and the engines are made on first use and kept
// for the life of the host.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/host/app_env.hpp"
#include "velkora/host/sharing.hpp"
#include "velkora/measure/executor_process.hpp"
#include "velkora/report/report.hpp"
#include "velkora/run/run_context.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/store/components.hpp"
#include "velkora/store/identity.hpp"

namespace velkora::host {

inline constexpr const char* kNoWorkerMessage = "measurement worker (velkora-worker or velkora-cli) not found next to the app";
inline constexpr const char* kNoPackMessage = "no workload pack installed";

// The command of the measuring worker: VELKORA_WORKER when it answers
// (development builds), else the first of "velkora-worker" and "velkora-cli"
// that is a file in `executableDir`; then "worker", "--workloads", the pack
// folder, "--data", the data folder. None when no such program exists.
std::optional<std::vector<std::string>> workerCommand(const BuildConfig& config,
                                                      const std::filesystem::path& executableDir,
                                                      const std::filesystem::path& packFolder,
                                                      const std::filesystem::path& dataDir);

// The folder of the running program (/proc/self/exe).
std::filesystem::path executableDir();

struct Preview {
  List steps;                        // step maps, in plan order
  std::vector<std::string> notes;    // engine notes, then discovery notes
  std::optional<MissingSet> missing;  // slim builds only
  bool restart = false;
};

struct EngineHostOptions {
  // Where the worker programs and the engine libraries are looked for; none:
  // executableDir() and the engine libraries' own search.
  std::optional<std::filesystem::path> executableDir;
  // The component table of slim builds; none: ComponentTable::compiled().
  std::optional<ComponentTable> componentTable;
  ProcessExecutorOptions executor;
  // none: the platform's UUID query.
  PlatformUuidFn platformUuid;
  // The install key store, attestation and transport of sharing.
  SharingOptions sharing;
};

// What a report page shows of a submission: its status, and for a sent one
// the verification code and the public result page.
report::UploadState pageUploadState(const UploadState& upload);

class LocalEngineHost {
 public:
  explicit LocalEngineHost(AppEnv env, EngineHostOptions options = {});
  ~LocalEngineHost();
  LocalEngineHost(const LocalEngineHost&) = delete;
  LocalEngineHost& operator=(const LocalEngineHost&) = delete;

  const AppEnv& env() const noexcept { return env_; }

  // Runs one benchmark and answers the driver's record. Fails with
  // FileSystemError when no record could be written to the data folder's
  // "results" (checked first), FileSystemError (path "workloads", "no
  // workload pack installed") without a pack, FetchBusy when the store is
  // locked elsewhere (slim builds),
  // StateError kNoWorkerMessage without a worker program; whatever the
  // driver throws passes unchanged. The store lock is released and every
  // worker process ended before run() returns or throws.
  Map run(const RunConfig& config, const EventSink& onEvent, const StopRequestedFn& stopRequested);

  // Saves the record with a history row unless its "config" "mode" is
  // "diagnostics", then queues its submission for sharing when the rules
  // allow (queueForSharing); answers the record file's path. A failure to
  // save reaches the caller as it is; a failure to share a saved record as
  // SharingFailed. What became of the history is told in `history` when
  // given.
  std::filesystem::path keep(const Map& record, HistoryUpdate* history = nullptr);

  // The record's submission as the outbox holds it; none when never queued.
  std::optional<UploadState> uploadState(const Map& record) const;
  // Uploads what waits in the outbox (the registration first).
  FlushResult flush();
  // Which store answers for the install key, or why none does.
  std::string installKeyStore();

  // Writes the record's HTML report into the data folder (report::writeReport)
  // with the upload state of its submission as the outbox holds it, and
  // answers its path; none when the writer failed, after the line
  // "HTML report unavailable: <error>" on standard output, or when no file
  // exists where it said. Never throws: a kept record stays kept.
  std::optional<std::filesystem::path> writeReport(const Map& record);

  // The plan the configuration would run, with the notes, and in slim builds
  // the files the store lacks for it.
  Preview preview(const RunConfig& config);

  // The pack, loaded once (loadSuiteFor). A manifest that does not parse
  // (FormatError) or does not describe a pack (ManifestError) is told with
  // the manifest's path.
  const Suite& suite();

 private:
  struct Engines;
  Engines& engines(const RunConfig& config);
  Map runLocked(const RunConfig& config, const EventSink& onEvent, const StopRequestedFn& stopRequested);

  AppEnv env_;
  EngineHostOptions options_;
  std::optional<Suite> suite_;
  std::unique_ptr<Engines> engines_;
};

}  // namespace velkora::host
