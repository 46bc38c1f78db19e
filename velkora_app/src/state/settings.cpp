// Settings store and share controller.
#include "velkora/app/settings.hpp"

#include "velkora/definitions/settings.hpp"

namespace velkora::app {

namespace fs = std::filesystem;

// Holds the settings map and derives the sharing state from it. A change goes through
// SettingsStore::set, which replaces the map; the controller's watch then recomputes its
// ShareState, so the controller changes the settings and not its own flags. Uploads run in the
// background and report a count through done. The base is initialised first, so loadSettings reads
// dataDir before it is moved from.
SettingsStore::SettingsStore(fs::path dataDir) : Notifier(loadSettings(dataDir)), dataDir_(std::move(dataDir)) {}

void SettingsStore::set(std::string_view key, Value value) { replace(setSetting(key, std::move(value), dataDir_)); }

// A missing key or a value that is not a bool counts as false.
bool settingIsTrue(const Map& settings, std::string_view key) {
  const Value* v = settings.find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

// The opposite default: a missing key or a non-bool counts as true, and just a stored false gives
// false.
bool settingIsNotFalse(const Map& settings, std::string_view key) {
  const Value* v = settings.find(key);
  return v == nullptr || !v->isBool() || v->asBool();
}

ShareState shareStateOf(const Map& settings) { return ShareState{sharingOn(settings), termsAccepted(settings)}; }

ShareController::ShareController(MainLoop& loop, SettingsStore& settings, std::shared_ptr<SharingService> sharing,
                                 fs::path dataDir, BuildConfig config, Logs logs)
    : Notifier(shareStateOf(settings.state())),
      loop_(loop),
      settings_(settings),
      sharing_(std::move(sharing)),
      dataDir_(std::move(dataDir)),
      config_(std::move(config)),
      logs_(std::move(logs)),
      background_(loop) {
  settingsWatch_ = settings_.watch([this](const Map& map) { replace(shareStateOf(map)); });
}

void ShareController::flushQueue(Then<int> done) {
  if (!sharing_) {
    // Posted rather than called here, so the caller gets its answer after flushQueue has returned,
    // as with a real upload.
    if (done) loop_.post([done] { done(0); });
    return;
  }
  background_.start<Map>([sharing = sharing_] { return sharing->flush(); },
                         [this, done](Outcome<Map> outcome) {
                           // Stays 0 when the upload fails or "sent" is not an integer, so done
                           // cannot tell a failure from an empty queue; the log can.
                           int sent = 0;
                           if (outcome.ok()) {
                             const Value& count = outcome.value()["sent"];
                             if (count.isInt()) sent = static_cast<int>(count.asInt());
                           } else {
                             logs_.out("upload: " + describe(outcome.error()) + "\n");
                           }
                           if (sent > 0) replace(state());
                           if (done) done(sent);
                         });
}

void ShareController::setEnabled(bool on, Then<int> done) {
  settings_.set("share_results", on);
  if (on) {
    flushQueue(std::move(done));
  } else if (done) {
    loop_.post([done] { done(0); });
  }
}

void ShareController::accept(Then<int> done) {
  // The terms go in first: each set is a separate change, and the other order would let watchers
  // see sharing switched on before the terms are recorded.
  settings_.set("terms_accepted", std::string(kTermsVersion));
  settings_.set("share_results", true);
  flushQueue(std::move(done));
}

}  // namespace velkora::app
