// The settings file as live state, and the sharing state derived from it
// with the outbox flush and the acceptance of the terms. Loop thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "velkora/app/logs.hpp"
#include "velkora/app/main_loop.hpp"
#include "velkora/app/notifier.hpp"
#include "velkora/app/services.hpp"
#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

// A setting is exactly true / is anything but false (a missing key
// included).
bool settingIsTrue(const Map& settings, std::string_view key);
bool settingIsNotFalse(const Map& settings, std::string_view key);

// The eight known settings of settings.json, each the stored value or its
// default. The only writer of the file inside the application.
class SettingsStore final : public Notifier<Map> {
 public:
  explicit SettingsStore(std::filesystem::path dataDir);

  // Writes one setting (ArgumentError "unknown setting" for a key that is
  // not one of the eight; FileSystemError when the file cannot be written)
  // and replaces the state by the map as written.
  void set(std::string_view key, Value value);

  bool isTrue(std::string_view key) const { return settingIsTrue(state(), key); }
  bool isNotFalse(std::string_view key) const { return settingIsNotFalse(state(), key); }

 private:
  std::filesystem::path dataDir_;
};

struct ShareState {
  bool shareResults = false;   // "share_results" is true
  bool termsAccepted = false;  // the current terms are accepted

  friend bool operator==(const ShareState&, const ShareState&) = default;
};

ShareState shareStateOf(const Map& settings);

class ShareController final : public Notifier<ShareState> {
 public:
  // `sharing` null: nothing is ever sent.
  ShareController(MainLoop& loop, SettingsStore& settings, std::shared_ptr<SharingService> sharing,
                  std::filesystem::path dataDir, BuildConfig config, Logs logs);

  // Sends the outbox on a thread of its own and answers how many
  // submissions went; any failure is logged as "upload: ..." and answers 0.
  // When some went, the state is replaced by an equal one so that watchers
  // rebuild.
  void flushQueue(Then<int> done = {});
  // Sets "share_results"; turning it on then flushes.
  void setEnabled(bool on, Then<int> done = {});
  // Accepts the current terms, which also turns sharing on, then flushes.
  void accept(Then<int> done = {});

  // Threads whose answers have not come back yet.
  std::size_t pendingWork() const { return background_.running(); }

 private:
  MainLoop& loop_;
  SettingsStore& settings_;
  std::shared_ptr<SharingService> sharing_;
  std::filesystem::path dataDir_;
  BuildConfig config_;
  Logs logs_;
  Subscription settingsWatch_;
  Background background_;  // declared last: its threads are joined first
};

}  // namespace velkora::app
