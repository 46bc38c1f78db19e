// The engine host over LocalEngineHost, on a thread of its own.
#include "velkora/app/engine_host.hpp"

#include <system_error>

#include "velkora/host/run_session.hpp"
#include "velkora/run/runner.hpp"

namespace velkora::app {

namespace fs = std::filesystem;

// Calls from the loop's side become jobs on worker_, which run the blocking engine host and hand
// their outcome to done. Jobs take copies of their arguments, because the caller's references may
// be gone by the time the job runs. During a run, events travel separately through a queue and the
// loop, and so reach the caller before the final result.
LocalEngineHostAdapter::LocalEngineHostAdapter(MainLoop& loop, std::unique_ptr<host::LocalEngineHost> host,
                                               std::shared_ptr<ReportService> reports, Logs logs)
    : loop_(loop), host_(std::move(host)), reports_(std::move(reports)), logs_(std::move(logs)), worker_(loop) {}

LocalEngineHostAdapter::~LocalEngineHostAdapter() = default;

void LocalEngineHostAdapter::run(const RunConfig& config, std::function<void(const EngineEvent&)> onEvent,
                                 std::function<bool()> stopRequested, Then<Map> done) {
  // Events cross to the loop through a queue; each post drains what has
  // arrived, so they keep the driver's order and all come before `done`,
  // which is posted after the driver returned.
  auto queue = std::make_shared<EventQueue>();
  // Pushing two events before the loop gets a turn makes the first drain deliver both and the
  // second find the queue empty.
  auto drain = [queue, onEvent = std::move(onEvent)] {
    while (auto event = queue->tryPop()) onEvent(**event);
  };
  EventSink sink = [this, queue, drain](const EngineEvent& event) {
    queue->push(event);
    loop_.post(drain);
  };
  // The stop callback is passed to the host inside the job, so it must bear being called from the
  // worker thread.
  worker_.submit<Map>([this, config, sink = std::move(sink),
                       stop = std::move(stopRequested)] { return host_->run(config, sink, stop); },
                      std::move(done));
}

void LocalEngineHostAdapter::keep(const Map& record, Then<Kept> done) {
  worker_.submit<Kept>(
      [this, record] {
        HistoryUpdate history;
        Kept kept;
        try {
          kept = Kept{host_->keep(record, &history), nullptr};
        } catch (const host::SharingFailed& e) {
          // Sharing failed but the record was saved: the file and the exception go back together
          // as a successful outcome. Other exceptions skip the history lines and fail the job.
          kept = Kept{e.recordFile(), std::current_exception()};
        }
        // After a save, whether or not sharing went well.
        for (const std::string& line : host::historyLines(history)) logs_.err(line + "\n");
        return kept;
      },
      std::move(done));
}

void LocalEngineHostAdapter::writeReport(const Map& record, const std::optional<UploadState>& upload,
                                         Then<std::optional<fs::path>> done) {
  worker_.submit<std::optional<fs::path>>(
      [this, record, upload]() -> std::optional<fs::path> {
        try {
          if (!reports_) throw StateError("the report writer is not part of this build");
          const fs::path path = reports_->writeReport(record, host_->env().dataDir, upload);
          // With an error code the check does not throw; a path that cannot be examined counts as
          // no report.
          std::error_code ec;
          if (!fs::is_regular_file(path, ec)) return std::nullopt;
          return path;
        } catch (...) {
          // A failed report is logged and answered with an empty optional, so done sees no error
          // for it.
          logs_.out("HTML report unavailable: " + describe(std::current_exception()) + "\n");
          return std::nullopt;
        }
      },
      std::move(done));
}

void LocalEngineHostAdapter::preview(const RunConfig& config, Then<Preview> done) {
  worker_.submit<Preview>([this, config] { return host_->preview(config); }, std::move(done));
}

void LocalEngineHostAdapter::installKeyStore(Then<std::string> done) {
  worker_.submit<std::string>([this] { return host_->installKeyStore(); }, std::move(done));
}

}  // namespace velkora::app
