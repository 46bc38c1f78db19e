/*
 * Turns a finished run record into a signed submission waiting under the data folder, and sends
 * what waits there as a separate step. Queueing asks the sharing rules first, then signs, then
 * registers the install with the same key store, attestation and build key. The options can
 * replace the key store, the attestation and the transport.
 */
#include "velkora/host/sharing.hpp"

#include "velkora/net/outbox_sender.hpp"
#include "velkora/network/submission.hpp"

namespace velkora::host {

namespace fs = std::filesystem;

namespace {

std::unique_ptr<FallbackInstallKeyStore> keyStoreOf(const AppEnv& env, const SharingOptions& options) {
  return options.installKeyStore ? options.installKeyStore(env.dataDir) : platformInstallKeyStore(env.dataDir);
}

std::shared_ptr<AttestationProvider> attestationOf(const SharingOptions& options) {
  return options.attestation ? options.attestation : std::make_shared<NoAttestation>();
}

}  // namespace

std::optional<fs::path> queueForSharing(const AppEnv& env, const Map& record, const Map& identity,
                                        const SharingOptions& options) {
  // Asked before the key store is opened, so a refused record leaves neither a key nor an outbox
  // behind.
  if (notQueuedBecause(record, env.dataDir)) return std::nullopt;
  const std::unique_ptr<FallbackInstallKeyStore> store = keyStoreOf(env, options);
  const std::shared_ptr<AttestationProvider> attestation = attestationOf(options);
  const std::optional<BuildKey> buildKey = env.config.buildKey();
  const std::optional<fs::path> queued = queueSubmission(record, env.dataDir, [&](const Map& r) {
    return signSubmission(buildSubmission(r, identity), *attestation, buildKey, *store);
  });
  // Only a queued submission leads to a registration.
  if (queued) ensureRegistration(env.dataDir, identity, *attestation, buildKey, *store);
  return queued;
}

FlushResult uploadPending(const AppEnv& env, const SharingOptions& options) {
  return net::flush(env.dataDir, env.config, options.transport);
}

std::string installKeyStoreDescription(const AppEnv& env, const SharingOptions& options) {
  return describeInstallKeyStore(*keyStoreOf(env, options));
}

}  // namespace velkora::host
