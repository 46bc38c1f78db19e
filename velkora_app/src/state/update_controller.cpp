// Update checks and the native updater's session.
#include "velkora/app/update_controller.hpp"

#include "velkora/scoring/results.hpp"

namespace velkora::app {

namespace {

// Checks for updates in two stages: the feed is fetched in the background, then a newer item is
// offered to the native updater over its channel. The state's phase follows this from checking to
// session, current, failed or back to the default, and prompt rises when there is something to
// show. Both public checks ask refusal first, because check itself relies on deps_.updates being
// set.
constexpr const char* kNoSelfUpdate = "this build does not update itself";

// Raising prompt makes the same phase and message count as news again, so a repeated check gets a
// visible answer.
UpdateState raised(UpdateState s, UpdatePhase phase, std::optional<std::string> message = std::nullopt) {
  s.phase = phase;
  s.message = std::move(message);
  s.prompt += 1;
  return s;
}

}  // namespace

UpdateController::UpdateController(Deps deps)
    : Notifier(UpdateState{}), deps_(std::move(deps)), background_(deps_.loop) {}

// Channel callbacks hold copies of this shared flag and can outlive the controller; they test it
// before they touch `this`.
UpdateController::~UpdateController() { *alive_ = false; }

std::optional<std::string> UpdateController::refusal(bool manual) const {
  // Has to come first, since the gate below calls publicKey() on the service.
  if (!deps_.updates) return kNoSelfUpdate;
  const UpdateGate gate{&deps_.config, deps_.termsAccepted(),      deps_.autoUpdate(),
                        deps_.busy(),  deps_.updates->publicKey(), manual};
  return deps_.updates->refusal(gate);
}

void UpdateController::checkAtStartup(Then<Done> done) {
  // An automatic check that is refused ends quietly; checkManually shows the reason.
  if (refusal(false)) {
    if (done) deps_.loop.post([done] { done(Done{}); });
    return;
  }
  check(false, std::move(done));
}

void UpdateController::checkManually(Then<Done> done) {
  if (const auto reason = refusal(true)) {
    replace(raised(state(), UpdatePhase::failed, "Updates aren’t available: " + *reason + "."));
    if (done) deps_.loop.post([done] { done(Done{}); });
    return;
  }
  check(true, std::move(done));
}

void UpdateController::check(bool manual, Then<Done> done) {
  // Starts from the current state, so prompt is kept and checking alone does not count as a new
  // prompt.
  UpdateState checking = state();
  checking.phase = UpdatePhase::checking;
  checking.message.reset();
  replace(checking);
  const std::string url = deps_.updates->feedUrl("macos");
  background_.start<std::optional<UpdateItem>>(
      [updates = deps_.updates, url] { return updates->fetchFeed(url); },
      [this, manual, done](Outcome<std::optional<UpdateItem>> outcome) {
        const std::optional<UpdateItem> item = outcome.ok() ? outcome.value() : std::nullopt;
        auto finished = [done] {
          if (done) done(Done{});
        };
        // busy is asked again because work may have begun while the feed was being fetched.
        if (!deps_.updates->isUpdate(item) || deps_.busy()) {
          replace(manual ? raised(state(), UpdatePhase::current) : UpdateState{});
          finished();
          return;
        }
        // Registered before the updater is invoked, so an early sessionClosed finds its handler.
        listen();
        UpdateState session = state();
        session.phase = UpdatePhase::session;
        session.item = item;
        session.message.reset();
        replace(session);
        const Map offer{{"manual", manual},
                        {"feed", deps_.updates->feedUrl("macos-zip")},
                        {"pkgFeed", deps_.updates->feedUrl("macos")},
                        {"key", deps_.updates->publicKey()},
                        {"version", kAppVersion}};
        deps_.channels.invoke(kUpdaterChannel, "check", offer, [this, alive = alive_, finished](Outcome<Value> answer) {
          if (!*alive) return;
          if (!answer.ok()) {
            replace(raised(state(), UpdatePhase::failed, "The updater did not start: " + describe(answer.error())));
          }
          finished();
        });
      });
}

void UpdateController::listen() {
  if (listening_) return;
  listening_ = true;
  deps_.channels.setHandler(kUpdaterChannel, [this, alive = alive_](const std::string& method, const Value&) {
    // Limited to the session phase, so a late close does not wipe out a failure message or a newer
    // check.
    if (*alive && method == "sessionClosed" && state().phase == UpdatePhase::session) replace(UpdateState{});
    return Value();
  });
}

// Raises prompt but keeps the phase, so watchers are prompted again about the present situation.
UpdateState UpdateController::explainBlock() {
  UpdateState next = state();
  next.prompt += 1;
  next.message.reset();
  replace(next);
  return state();
}

void UpdateController::dismiss() {
  // A session is left alone: it ends when the updater reports sessionClosed.
  if (state().phase != UpdatePhase::session) replace(UpdateState{});
}

}  // namespace velkora::app
