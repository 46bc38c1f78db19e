// The download controller and its download thread.
#include "velkora/app/download_controller.hpp"

#include <mutex>

#include "velkora/formats/scope_guard.hpp"
#include "velkora/host/app_env.hpp"

namespace velkora::app {

namespace fs = std::filesystem;

// The way to the download thread: a stop asked for at any time, before
// the thread has opened its fetch included, cancels that fetch.
struct DownloadController::Port {
  std::mutex mutex;
  bool cancelled = false;
  ComponentFetch* fetch = nullptr;

  // The lock is held across fetch->cancel(), so the thread cannot detach and destroy its fetch
  // while the call runs.
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (fetch != nullptr) fetch->cancel();
  }
  // Called by the download thread with its fetch, and with nullptr before
  // the fetch goes; false when a stop came first.
  bool attach(ComponentFetch* f) {
    std::lock_guard lock(mutex);
    fetch = f;
    return !cancelled;
  }
};

DownloadController::DownloadController(Deps deps)
    : Notifier(DownloadState{}), deps_(std::move(deps)), background_(deps_.loop) {}

// Progress posts waiting in the loop hold a plain this; clearing alive_ turns them into no-ops.
DownloadController::~DownloadController() {
  *alive_ = false;
  if (port_) port_->cancel();
}

// Does nothing during a download. Otherwise a restart outranks missing components, and an absent
// or empty set puts the whole state back to its default.
void DownloadController::planned(const std::optional<MissingSet>& missing, bool restart) {
  const DownloadState& s = state();
  if (s.phase == DownloadPhase::downloading) return;
  if (restart) {
    DownloadState next = s;
    next.phase = DownloadPhase::restart;
    next.message.reset();
    next.prompt += 1;
    replace(std::move(next));
    return;
  }
  if (!missing || missing->isEmpty()) {
    replace(DownloadState{});
    return;
  }
  DownloadState next = s;
  next.phase = DownloadPhase::needed;
  next.missing = missing;
  next.message.reset();
  // Planning again in a later phase leaves prompt alone: a prompt of 3 stays 3 when needed follows
  // needed.
  if (s.phase == DownloadPhase::none) next.prompt += 1;
  replace(std::move(next));
}

// True in every phase but none, and raises prompt each time, so a repeated attempt to run changes
// the state again.
bool DownloadController::blocksRun() {
  if (state().phase == DownloadPhase::none) return false;
  DownloadState next = state();
  next.prompt += 1;
  replace(std::move(next));
  return true;
}

void DownloadController::start() {
  const DownloadState& s = state();
  if (!s.missing || s.phase == DownloadPhase::downloading || deps_.runGoingOn()) return;
  // Copied before replace(), after which s may no longer show this set.
  const MissingSet missing = *s.missing;
  DownloadState next = s;
  next.phase = DownloadPhase::downloading;
  next.done = 0;
  next.total = missing.downloadBytes();
  next.message.reset();
  replace(std::move(next));

  auto port = std::make_shared<Port>();
  port_ = port;
  const std::string baseUrl = deps_.components ? deps_.components->componentsUrl(deps_.config) : std::string();
  MainLoop& loop = deps_.loop;
  auto progress = [this, &loop, alive = alive_, port](std::int64_t done, std::int64_t total) {
    loop.post([this, alive, port, done, total] {
      // Order matters: alive is checked first because port_ must not be read from a destroyed
      // controller. The port check then drops progress that was queued before the download ended
      // but arrives after port_ was reset or replaced.
      if (!*alive || port_ != port) return;
      DownloadState s = state();
      s.done = done;
      s.total = total;
      replace(std::move(s));
    });
  };
  // The thread's answer is its terminal message: a failure text, or none on
  // success. Whatever it throws becomes a text, so the phase never sticks.
  background_.start<std::optional<std::string>>(
      [components = deps_.components, dataDir = deps_.dataDir, baseUrl, missing, port,
       progress]() -> std::optional<std::string> {
        try {
          if (!components) throw StateError("component downloads are not part of this build");
          std::unique_ptr<ComponentFetch> fetch = components->fetcher(dataDir, baseUrl);
          // Declared after fetch, so it runs before fetch is destroyed on every way out, a throw
          // included, and stop() cannot reach a dead pointer.
          ScopeGuard detach([&] { port->attach(nullptr); });
          // An early stop leaves through the same catch blocks as a failed fetch and so ends in
          // phase failed with a text.
          if (!port->attach(fetch.get())) throw FetchCancelled();
          fetch->fetch(missing, progress);
          return std::nullopt;
        } catch (const FetchFailure& e) {
          return std::string(e.what());
        } catch (...) {
          return "The download failed: " + describe(std::current_exception());
        }
      },
      [this, port](Outcome<std::optional<std::string>> outcome) {
        if (port_ == port) port_.reset();
        ended(outcome.ok() ? outcome.value() : "The download failed: " + describe(outcome.error()));
      });
}

// Keeps the missing set, so start() can be called again from failed. Success sets phase none first
// and then asks for a new preview.
void DownloadController::ended(const std::optional<std::string>& failure) {
  DownloadState s = state();
  if (failure) {
    s.phase = DownloadPhase::failed;
    s.message = failure;
    replace(std::move(s));
    return;
  }
  s.phase = DownloadPhase::none;
  s.message.reset();
  replace(std::move(s));
  if (deps_.previewAgain) deps_.previewAgain();
}

void DownloadController::stop() {
  if (port_) port_->cancel();
}

// done gets a text on refusal or failure and an empty optional on success. Refusals are posted, so
// done does not run inside this call.
void DownloadController::removeAll(Then<std::optional<std::string>> done) {
  auto answer = [this, done](std::optional<std::string> text) {
    deps_.loop.post([done, text] {
      if (done) done(text);
    });
  };
  if (deps_.runGoingOn() || state().phase == DownloadPhase::downloading) {
    answer(std::string(kRemoveRefusedText));
    return;
  }
  background_.start<Done>(
      [components = deps_.components, dataDir = deps_.dataDir] {
        if (!components) throw StateError("component downloads are not part of this build");
        components->removeAll(dataDir);
        return Done{};
      },
      [this, done](Outcome<Done> outcome) {
        // The pack's manifest goes back in either way.
        try {
          // Comes before the outcome check, whose early return would otherwise skip it when
          // removal failed.
          host::componentPackStore().ensurePack(deps_.dataDir);
        } catch (...) {
          // A pack that cannot be written shows in the next preview.
        }
        if (!outcome.ok()) {
          if (done) done(std::optional<std::string>(kRemoveFailedText));
          return;
        }
        replace(DownloadState{});
        if (deps_.previewAgain) deps_.previewAgain();
        if (done) done(std::optional<std::string>());
      });
}

}  // namespace velkora::app
