// LocalEngineHost: pack, engines, store lock, worker and system facts for a
// run; saving the kept record.
#include "velkora/host/engine_host.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>

#include "velkora/definitions/bundles.hpp"
#include "velkora/definitions/chip_figures.hpp"
#include "velkora/definitions/planner.hpp"
#include "velkora/ffi_backend.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/macos_ffi.hpp"
#include "velkora/registry.hpp"
#include "velkora/run/runner.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/store/store_lock.hpp"
#include "velkora/sysinfo.hpp"

namespace velkora::host {

namespace fs = std::filesystem;

namespace {

// Prepares and runs a benchmark, then saves, shares and reports its record. suite() and engines()
// build their result on first use and keep it in the host, and run() calls both before
// runLocked(), which fills a RunContext and hands it to runBenchmark(). The record goes back to
// the caller, who passes it to keep() and writeReport(). preview() uses the same cached suite and
// engines but stops at the plan, without starting a worker or taking the store lock.
bool isFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// These hooks reach abilities that only FfiBackend has through a plain Backend reference. A
// backend of another type counts as not compiling, and a run id meant for it is dropped without an
// error.
BackendHooks engineHooks() {
  BackendHooks hooks;
  hooks.compiles = [](Backend& backend, const Target& target) {
    auto* ffi = dynamic_cast<FfiBackend*>(&backend);
    // compiles() answers a callable that may be empty, so it is tested before being called with
    // the target.
    return ffi != nullptr && ffi->compiles() && ffi->compiles()(target);
  };
  hooks.setRunId = [](Backend& backend, const std::string& runId) {
    if (auto* ffi = dynamic_cast<FfiBackend*>(&backend)) ffi->setRunId(runId);
  };
  return hooks;
}

}  // namespace

std::optional<std::vector<std::string>> workerCommand(const BuildConfig& config, const fs::path& executableDir,
                                                      const fs::path& packFolder, const fs::path& dataDir) {
  std::optional<fs::path> program;
  // Once the knob answers, only its path is tried: if that is not a file the result is none, with
  // no fallback to the programs in executableDir.
  if (const std::optional<std::string> knob = config.knob("VELKORA_WORKER")) {
    if (isFile(*knob)) program = fs::path(*knob);
  } else {
    for (const char* name : {"velkora-worker", "velkora-cli"}) {
      if (isFile(executableDir / name)) {
        program = executableDir / name;
        break;
      }
    }
  }
  if (!program) return std::nullopt;
  return std::vector<std::string>{program->string(), "worker", "--workloads", packFolder.string(), "--data",
                                  dataDir.string()};
}

fs::path executableDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw FileSystemError("Cannot find the running program", "/proc/self/exe", ec.value());
  return self.parent_path();
}

struct LocalEngineHost::Engines {
  // Shared ownership, because runLocked() copies this list into the context of each run while the
  // host keeps its own for the next one.
  std::vector<std::shared_ptr<Backend>> backends;
  std::vector<std::string> notes;
};

LocalEngineHost::LocalEngineHost(AppEnv env, EngineHostOptions options)
    : env_(std::move(env)), options_(std::move(options)) {
  // Filled in once here, so runLocked() can hand the function straight to machineIdentity()
  // without testing for an empty one.
  if (!options_.platformUuid) options_.platformUuid = [] { return velkora::platformUuid(); };
}

// Defined in this file because unique_ptr needs the complete Engines type to delete it, and the
// header only declares that type.
LocalEngineHost::~LocalEngineHost() = default;

const Suite& LocalEngineHost::suite() {
  if (!suite_) {
    if (!env_.workloadsDir) throw FileSystemError(kNoPackMessage, "workloads", ENOENT);
    // A manifest that does not parse is told with its path, so the user
    // knows which file to replace.
    const std::string manifest = (*env_.workloadsDir / "manifest.json").string();
    try {
      // suite_ is set only when loading succeeds, so after a failure the next call reads the pack
      // again.
      suite_ = loadSuiteFor(*env_.workloadsDir, env_.config);
    } catch (const FormatError& e) {
      throw FormatError(manifest + ": " + e.message());
    } catch (const ManifestError& e) {
      // A message that already names the manifest passes unchanged, so the path is not told twice.
      if (e.message().find(manifest) != std::string::npos) throw;
      throw ManifestError(manifest + ": " + e.message());
    }
  }
  return *suite_;
}

LocalEngineHost::Engines& LocalEngineHost::engines(const RunConfig& config) {
  // config.backends counts only on the first call. A later run or preview on the same host gets
  // the engines made then, even if it names others.
  if (!engines_) {
    LibrarySearch search = LibrarySearch::current();
    if (options_.executableDir) search.executable = *options_.executableDir / "velkora";
    registerDesktopEngines(env_.dataDir, suite(), env_.config, search);
    CreatedBackends created = createBackends(config.backends);
    auto e = std::make_unique<Engines>();
    for (auto& b : created.backends) e->backends.emplace_back(std::move(b));
    e->notes = std::move(created.notes);
    // Assigned last, so an exception while registering or creating engines leaves engines_ empty
    // and the next call starts over.
    engines_ = std::move(e);
  }
  return *engines_;
}

Map LocalEngineHost::run(const RunConfig& config, const EventSink& onEvent, const StopRequestedFn& stopRequested) {
  checkRecordFolder(env_.dataDir);  // before anything is measured for nothing
  suite();
  // Must come before runLocked(), which reads engines_ without checking it.
  engines(config);
  if (!isSlimBuild(env_.config)) return runLocked(config, onEvent, stopRequested);
  // Full builds have returned above without a lock. If the lock is not obtained the run ends at
  // once with FetchBusy instead of waiting; if runLocked() throws, release() is skipped and the
  // destruction of this object has to free the lock.
  std::optional<StoreLock> lock = StoreLock::tryAcquire(ComponentStore::lockPathIn(env_.dataDir));
  if (!lock) throw FetchBusy();
  Map record = runLocked(config, onEvent, stopRequested);
  lock->release();
  return record;
}

Map LocalEngineHost::runLocked(const RunConfig& config, const EventSink& onEvent,
                               const StopRequestedFn& stopRequested) {
  const Suite& s = suite();
  const fs::path exeDir = options_.executableDir ? *options_.executableDir : executableDir();
  const std::optional<std::vector<std::string>> command = workerCommand(env_.config, exeDir, s.folder, env_.dataDir);
  if (!command) throw StateError(kNoWorkerMessage);

  RunContext context;
  context.executor = RunExecutor(std::make_shared<ProcessExecutor>(*command, env_.dataDir, options_.executor));
  // Closed on every way out of the run: the driver closes it on its own
  // failures, but not on those before it starts a worker, and a second close
  // does nothing.
  ScopeGuard closeExecutor([executor = context.executor] { executor.close(); });

  // System facts block on system calls and program runs: off this thread.
  context.system = std::async(std::launch::async, [] { return collectSystem(); }).get();
  context.machineId = machineIdentity(env_.dataDir, options_.platformUuid).at("machine_id").asString();
  // Looks the figure up from the system facts, so it has to follow their collection.
  context.marketedSpec = lookupChipFigure(context.system);
  context.suite = s;
  context.backends = engines_->backends;
  context.minAttemptSpacing = 10.0;
  // Captures copies instead of references or this, so the factory does not depend on the locals of
  // this method. Each call makes a separate ProcessExecutor with the same command, folder and
  // options as the first.
  context.executorFactory = [command = *command, dataDir = env_.dataDir, options = options_.executor] {
    return RunExecutor(std::make_shared<ProcessExecutor>(command, dataDir, options));
  };
  context.hooks = engineHooks();
  return runBenchmark(config, context, onEvent, stopRequested);
}

fs::path LocalEngineHost::keep(const Map& record, HistoryUpdate* history) {
  const Value* config = record.find("config");
  // A record without "config" gets a null mode, so it is not taken for a diagnostics run and a
  // history row is asked for.
  const Value& mode = config != nullptr ? (*config)["mode"] : Value::null();
  const bool diagnostics = mode.isString() && mode.asString() == "diagnostics";
  // Stays outside the try block so that a failed save is not reported as a sharing failure. Its
  // path goes into SharingFailed, which tells the caller where the saved record is.
  const fs::path saved = saveRecord(record, env_.dataDir, !diagnostics, history);
  try {
    queueForSharing(env_, record, env_.identity(options_.platformUuid), options_.sharing);
  } catch (const std::exception& e) {
    throw SharingFailed(saved, e.what());
  }
  return saved;
}

std::optional<UploadState> LocalEngineHost::uploadState(const Map& record) const {
  const Value* id = record.find("id");
  if (id == nullptr || !id->isString()) return std::nullopt;
  return uploadStateOf(id->asString(), env_.dataDir);
}

FlushResult LocalEngineHost::flush() { return uploadPending(env_, options_.sharing); }

std::string LocalEngineHost::installKeyStore() { return installKeyStoreDescription(env_, options_.sharing); }

report::UploadState pageUploadState(const UploadState& upload) {
  return report::UploadState{upload.status, upload.verificationCode(), upload.url()};
}

std::optional<fs::path> LocalEngineHost::writeReport(const Map& record) {
  try {
    std::optional<report::UploadState> upload;
    // Inside the try block as well, so a failure to read the upload state is printed and answered
    // with none, like a failure of the writer.
    if (const std::optional<UploadState> state = uploadState(record)) upload = pageUploadState(*state);
    fs::path path = report::writeReport(record, env_.dataDir, upload);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  } catch (const std::exception& e) {
    std::printf("HTML report unavailable: %s\n", e.what());
    std::fflush(stdout);
  }
  return std::nullopt;
}

Preview LocalEngineHost::preview(const RunConfig& config) {
  const Suite& s = suite();
  Engines& e = engines(config);
  std::vector<Backend*> backends;
  // Borrowed pointers: the engines stay owned by engines_, and this list lives only for the call.
  for (const auto& b : e.backends) backends.push_back(b.get());
  Discovery discovery = discover(config, backends);
  Preview out;
  out.notes = e.notes;
  out.notes.insert(out.notes.end(), discovery.notes.begin(), discovery.notes.end());
  std::vector<Step> steps;
  if (isSlimBuild(env_.config)) {
    const ComponentStore store(
        env_.dataDir, options_.componentTable ? *options_.componentTable : ComponentTable::compiled(), "macos");
    const bool nvidiaLoaded = verifiedNvidiaDirFor(env_.config, env_.dataDir).has_value();
    // In slim builds the plan comes from slimStatus together with the missing files and the
    // restart flag. Other builds call plan() directly and leave missing empty and restart false.
    SlimStatus status = slimStatus(store, config, s, discovery.pairs, nvidiaLoaded);
    const std::vector<std::string> problems = nvidiaProblems();
    out.notes.insert(out.notes.end(), problems.begin(), problems.end());
    steps = std::move(status.plan);
    out.missing = std::move(status.missing);
    out.restart = status.restart;
  } else {
    steps = plan(config, s, discovery.pairs);
  }
  for (const Step& step : steps) out.steps.emplace_back(step.toJson());
  return out;
}

}  // namespace velkora::host
