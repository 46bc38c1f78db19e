// Signatures and the installation's registration: every submission carries
// a signature block by the install key (and, in official builds, an HMAC
// under the build key) over its payload digest, and the key's public half is
// registered with the machine identity before any submission is sent. When
// the service binds the key to another machine (409), the key is rotated and
// the queued submissions are signed again.
//
// Every signature is over the ASCII bytes of a 64-character hexadecimal
// digest. Runs on one thread at a time; not guarded against a concurrent
// flush, whose renames are atomic.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/network/install_key.hpp"
#include "velkora/network/install_key_store.hpp"

namespace velkora {

inline constexpr const char* kSignatureScheme = "velkora-sig/v1";

// The host platform's attestation of a digest: a map with "kind" and, for a
// real attestation, "token". Never fails.
class AttestationProvider {
 public:
  virtual ~AttestationProvider() = default;
  virtual Map attest(const std::string& digest) = 0;
};

// {"kind": "none"}: this platform attests nothing.
class NoAttestation final : public AttestationProvider {
 public:
  Map attest(const std::string&) override { return Map{{"kind", "none"}}; }
};

// The store's key pair; a first key is made from the secure random source
// and its seed written to the store before it is used. Store failures pass on.
InstallKeyPair installKeyPair(InstallKeyStore& store);

// A copy of the document with "signature" last: {"scheme", "build_hmac"
// (with a build key only), "install_pubkey", "install_sig", "attestation"}
// over its "payload_sha256", which must be a text (ArgumentError otherwise).
Map signSubmission(const Map& document, AttestationProvider& attestation, const std::optional<BuildKey>& buildKey,
                   InstallKeyStore& store);

// {"machine_id", "machine_id_scheme", "install_pubkey", "registration_sha256"
// (payloadDigest of the first three), "build_hmac" (with a build key only),
// "install_sig", "attestation"}.
Map signRegistration(const Map& identity, AttestationProvider& attestation, const std::optional<BuildKey>& buildKey,
                     InstallKeyStore& store);

// Writes the registration to outbox/installs/pending.json, replacing an
// earlier one.
void queueRegistration(const std::filesystem::path& dataDir, const Map& registration);

// Deletes conflict.json, conflict.receipt, rejected.json and
// rejected.receipt, those that exist.
void clearRefusal(const std::filesystem::path& dataDir);

// Makes sure the current key is registered or waiting to be: nothing when
// registered.json (else pending.json) names it; after a conflict for it, a
// rotated key and its registration; after a refusal of it, a new
// registration only when a build key exists now and the refused one carried
// no "build_hmac"; otherwise a registration of it.
void ensureRegistration(const std::filesystem::path& dataDir, const Map& identity, AttestationProvider& attestation,
                        const std::optional<BuildKey>& buildKey, InstallKeyStore& store);

// A new key written to the store, every pending submission signed again with
// it (a file that cannot be read, parsed or written is left as it was), and
// the refusal files cleared.
void rotateInstallKey(const std::filesystem::path& dataDir, AttestationProvider& attestation,
                      const std::optional<BuildKey>& buildKey, InstallKeyStore& store);

}  // namespace velkora
