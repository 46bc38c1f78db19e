// Update checks and the hand-over of a newer version to the host's native
// updater over "velkora/updater". The controller never downloads or
// installs anything itself; while the updater's session is open, runs are
// refused. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velkora/app/channels.hpp"
#include "velkora/app/main_loop.hpp"
#include "velkora/app/notifier.hpp"
#include "velkora/app/services.hpp"

namespace velkora::app {

enum class UpdatePhase { idle, checking, current, session, failed };

struct UpdateState {
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<UpdateItem> item;      // the offer handed to the native updater
  std::optional<std::string> message;  // what the panel shows for current and failed
  int prompt = 0;                      // each rise shows the update panel

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

inline constexpr const char* kUpdaterChannel = "velkora/updater";

class UpdateController final : public Notifier<UpdateState> {
 public:
  struct Deps {
    MainLoop& loop;
    MethodChannels& channels;
    std::shared_ptr<UpdateService> updates;  // null: this build does not update itself
    BuildConfig config;
    std::function<bool()> termsAccepted;
    std::function<bool()> autoUpdate;  // the setting "auto_update" is not false
    std::function<bool()> busy;        // a run goes on or a download runs
  };

  explicit UpdateController(Deps deps);
  ~UpdateController() override;

  // The automatic check: only when the gate allows it; otherwise nothing
  // changes at all. `done` once the check has settled.
  void checkAtStartup(Then<Done> done = {});
  // The user's check; a refusal fails with "Updates aren’t available: ...".
  void checkManually(Then<Done> done = {});
  // Raises the prompt (the message dropped) so that the panel explains a
  // refused run; answers the new state.
  UpdateState explainBlock();
  // Back to the initial state, unless an updater session is open.
  void dismiss();

  // Threads whose answers have not come back yet.
  std::size_t pendingWork() const { return background_.running(); }

 private:
  std::optional<std::string> refusal(bool manual) const;
  void check(bool manual, Then<Done> done);
  void listen();

  Deps deps_;
  bool listening_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Background background_;  // declared last: its threads are joined first
};

}  // namespace velkora::app
