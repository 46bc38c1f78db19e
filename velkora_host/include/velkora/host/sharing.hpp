// Sharing a kept run: its submission built, signed and queued in the
// outbox, the installation's registration made sure of, the upload of what
// waits, the upload state of a record and which store holds the install key.
// The engine host uses these; the desktop application calls the same.
//
// All run on the calling thread (the application's main thread); the upload
// blocks it for at most a few step limits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/host/app_env.hpp"
#include "velkora/net/http.hpp"
#include "velkora/network/install_key_store.hpp"
#include "velkora/network/outbox.hpp"
#include "velkora/network/registration.hpp"
#include "velkora/network/upload_state.hpp"

namespace velkora::host {

using InstallKeyStoreFactory =
    std::function<std::unique_ptr<FallbackInstallKeyStore>(const std::filesystem::path& dataDir)>;

// What sharing takes from the platform; each empty member means this
// platform's own (platformInstallKeyStore, NoAttestation, the curl
// transport).
struct SharingOptions {
  InstallKeyStoreFactory installKeyStore;
  std::shared_ptr<AttestationProvider> attestation;
  std::shared_ptr<net::HttpTransport> transport;
};

// The record was saved, but sharing it failed. Text: the failure's.
class SharingFailed : public Error {
 public:
  SharingFailed(std::filesystem::path recordFile, std::string message)
      : Error(message, message), recordFile_(std::move(recordFile)) {}
  const char* className() const noexcept override { return "SharingFailed"; }
  const std::filesystem::path& recordFile() const noexcept { return recordFile_; }

 private:
  std::filesystem::path recordFile_;
};

// Unless notQueuedBecause gives a reason: the record's submission (with the
// machine identity `identity`) built, signed with the install key and the
// build's key (official builds only), queued, and then the registration
// made sure of. Answers the queued file. Failures pass on.
std::optional<std::filesystem::path> queueForSharing(const AppEnv& env, const Map& record, const Map& identity,
                                                     const SharingOptions& options = {});

// Uploads what waits in the outbox (net::flush).
FlushResult uploadPending(const AppEnv& env, const SharingOptions& options = {});

// describeInstallKeyStore of the data folder's store.
std::string installKeyStoreDescription(const AppEnv& env, const SharingOptions& options = {});

}  // namespace velkora::host
