// The application's single doorway to the benchmark core: run, keep, write
// the report, preview, and the install-key store's description. Calls come
// from the loop thread and every answer comes back on it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velkora/app/logs.hpp"
#include "velkora/app/main_loop.hpp"
#include "velkora/app/services.hpp"
#include "velkora/definitions/events.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/host/engine_host.hpp"

namespace velkora::app {

using host::Preview;

// A record kept: its file, and the failure of queueing, signing or
// registering its submission after the save, if one came.
struct Kept {
  std::filesystem::path record;
  std::exception_ptr notShared;
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;

  // Runs one benchmark. onEvent gets each run event on the loop thread, in
  // the driver's order, before `done` gets the record or the failure.
  // stopRequested is polled from the run's own threads: it must be
  // thread-safe.
  virtual void run(const RunConfig& config, std::function<void(const EngineEvent&)> onEvent,
                   std::function<bool()> stopRequested, Then<Map> done) = 0;
  // Saves the record (a history row unless it is a diagnostics run) and
  // queues its submission. A failed save fails `done`; a failure of the
  // sharing steps after a good save is told in Kept::notShared. A history
  // set aside or left unwritten is told on the error log.
  virtual void keep(const Map& record, Then<Kept> done) = 0;
  // The report's path when a report file was written, else none; a failing
  // writer is logged, never a failure.
  virtual void writeReport(const Map& record, const std::optional<UploadState>& upload,
                           Then<std::optional<std::filesystem::path>> done) = 0;
  // The plan the configuration would run, with its notes and, in slim
  // builds, what the store lacks for it.
  virtual void preview(const RunConfig& config, Then<Preview> done) = 0;
  // Which store answers for the install key.
  virtual void installKeyStore(Then<std::string> done) = 0;
};

// The engine host over velkora_host's LocalEngineHost. Its work runs on one
// thread of its own, one operation after another in the order asked (the
// local host is used from one thread at a time), so a run holds that thread
// for its whole length, its store lock taken and released there.
class LocalEngineHostAdapter final : public EngineHost {
 public:
  // `reports` may be null when the build lacks the report writer.
  LocalEngineHostAdapter(MainLoop& loop, std::unique_ptr<host::LocalEngineHost> host,
                         std::shared_ptr<ReportService> reports, Logs logs);
  ~LocalEngineHostAdapter() override;

  void run(const RunConfig& config, std::function<void(const EngineEvent&)> onEvent,
           std::function<bool()> stopRequested, Then<Map> done) override;
  void keep(const Map& record, Then<Kept> done) override;
  void writeReport(const Map& record, const std::optional<UploadState>& upload,
                   Then<std::optional<std::filesystem::path>> done) override;
  void preview(const RunConfig& config, Then<Preview> done) override;
  void installKeyStore(Then<std::string> done) override;

 private:
  MainLoop& loop_;
  std::unique_ptr<host::LocalEngineHost> host_;
  std::shared_ptr<ReportService> reports_;
  Logs logs_;
  SerialWorker worker_;  // declared last: joined before the rest goes
};

}  // namespace velkora::app
