// The sharing services over the network services of the host layer: the
// outbox flush and the submissions' states of one data folder, and app
// attestation handed to the signing of submissions.
#pragma once

#include <chrono>
#include <memory>

#include "velkora/app/channels.hpp"
#include "velkora/app/main_loop.hpp"
#include "velkora/app/services.hpp"
#include "velkora/host/sharing.hpp"
#include "velkora/network/registration.hpp"

namespace velkora::app {

class HostSharing final : public SharingService {
 public:
  HostSharing(host::AppEnv env, host::SharingOptions options) : env_(std::move(env)), options_(std::move(options)) {}
  Map flush() override;
  std::optional<UploadState> uploadStateOf(std::string_view recordId) override;

 private:
  host::AppEnv env_;
  host::SharingOptions options_;
};

// App attestation for the signing of a submission, which runs on the engine
// host's thread: the channel's attestation is asked on the loop and waited
// for (it answers within its own 20 s on the loop's clock). Never call it
// on the loop thread. Should the loop stop answering, it gives up after
// `giveUpAfter` of real time with the attestation that proves nothing.
class LoopAttestation final : public AttestationProvider {
 public:
  LoopAttestation(MainLoop& loop, std::shared_ptr<MethodChannels> channels,
                  std::chrono::milliseconds giveUpAfter = std::chrono::seconds(30))
      : loop_(loop), channels_(std::move(channels)), giveUpAfter_(giveUpAfter) {}
  Map attest(const std::string& digest) override;

 private:
  MainLoop& loop_;
  std::shared_ptr<MethodChannels> channels_;
  std::chrono::milliseconds giveUpAfter_;
};

}  // namespace velkora::app
