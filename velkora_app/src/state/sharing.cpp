// Sharing services over the host layer's sharing.
#include "velkora/app/sharing.hpp"

#include <future>

namespace velkora::app {

// Passes upload calls to the host layer and fetches attestations through the main loop. attest
// blocks its caller until the answer comes or giveUpAfter_ runs out, so it belongs on another
// thread: on the loop's own, the posted request could not run meanwhile.
Map HostSharing::flush() { return host::uploadPending(env_, options_).toJson(); }

std::optional<UploadState> HostSharing::uploadStateOf(std::string_view recordId) {
  return velkora::uploadStateOf(recordId, env_.dataDir);
}

Map LoopAttestation::attest(const std::string& digest) {
  // Shared with the callback, so an answer that comes after the time limit still finds a promise
  // to fill.
  auto answer = std::make_shared<std::promise<Outcome<Map>>>();
  std::future<Outcome<Map>> waited = answer->get_future();
  loop_.post([this, digest, answer] {
    ChannelAttestation(loop_, *channels_).attest(digest, [answer](Outcome<Map> o) { answer->set_value(std::move(o)); });
  });
  if (waited.wait_for(giveUpAfter_) != std::future_status::ready) return noAttestation();
  return waited.get().value();
}

}  // namespace velkora::app
