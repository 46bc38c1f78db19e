/*
 * Signs submissions and the install registration with the install key, and keeps the registration
 * files in the outbox in step with that key. The key pair is derived from the stored seed on each
 * use, so replacing the seed is enough to change the key for the signatures that follow. Before
 * queueing a registration, the code compares the current public key with those in the state files,
 * and it moves to a new key when the current one met a conflict.
 */
#include "velkora/network/registration.hpp"

#include <system_error>

#include "files.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/network/outbox.hpp"
#include "velkora/network/outbox_layout.hpp"
#include "velkora/network/submission.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

const Value& member(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v != nullptr ? *v : Value::null();
}

// The text "install_pubkey" of a registration file, or none when the file
// cannot be read as a JSON object holding one.
std::optional<std::string> pubkeyIn(const fs::path& file) {
  const std::optional<Map> doc = network_files::readJsonObject(file);
  if (!doc) return std::nullopt;
  const Value& key = member(*doc, "install_pubkey");
  if (!key.isString()) return std::nullopt;
  return key.asString();
}

}  // namespace

// A new seed is stored before its key pair is handed out, so a failed write throws here and
// nothing gets signed with a key that the next call could not find.
InstallKeyPair installKeyPair(InstallKeyStore& store) {
  if (std::optional<Seed> seed = store.readSeed()) return InstallKeyPair(*seed);
  const Seed seed = Seed::random();
  store.writeSeed(seed);
  return InstallKeyPair(seed);
}

Map signSubmission(const Map& document, AttestationProvider& attestation, const std::optional<BuildKey>& buildKey,
                   InstallKeyStore& store) {
  // The signature covers the text of this digest, which is taken as it stands and not computed
  // again. The other members must therefore be unchanged since payload_sha256 was set.
  const Value& digest = member(document, "payload_sha256");
  if (!digest.isString()) throw ArgumentError("the submission has no payload_sha256 to sign");
  const InstallKeyPair key = installKeyPair(store);
  Map signature;
  signature.set("scheme", kSignatureScheme);
  if (buildKey) signature.set("build_hmac", buildHmac(*buildKey, digest.asString()));
  signature.set("install_pubkey", key.publicKeyBase64());
  signature.set("install_sig", key.signBase64(digest.asString()));
  signature.set("attestation", attestation.attest(digest.asString()));
  Map signedDocument = document;
  signedDocument.erase("signature");
  signedDocument.set("signature", std::move(signature));
  return signedDocument;
}

Map signRegistration(const Map& identity, AttestationProvider& attestation, const std::optional<BuildKey>& buildKey,
                     InstallKeyStore& store) {
  const InstallKeyPair key = installKeyPair(store);
  Map doc{{"machine_id", member(identity, "machine_id")},
          {"machine_id_scheme", member(identity, "scheme")},
          {"install_pubkey", key.publicKeyBase64()}};
  // The digest covers just the three members set above. The members below are added after it, so
  // moving one of them up would change what is signed.
  const std::string digest = payloadDigest(doc);
  doc.set("registration_sha256", digest);
  if (buildKey) doc.set("build_hmac", buildHmac(*buildKey, digest));
  doc.set("install_sig", key.signBase64(digest));
  doc.set("attestation", attestation.attest(digest));
  return doc;
}

void queueRegistration(const fs::path& dataDir, const Map& registration) {
  network_files::writeDocument(OutboxLayout(dataDir).install("pending.json"), Value(registration));
}

// Files that are not there are no error, so this can be called in any state.
void clearRefusal(const fs::path& dataDir) {
  const OutboxLayout outbox(dataDir);
  for (const char* name : {"conflict.json", "conflict.receipt", "rejected.json", "rejected.receipt"}) {
    std::error_code ec;
    fs::remove(outbox.install(name), ec);
    if (ec) throw FileSystemError("Cannot delete file", outbox.install(name).string(), ec.value());
  }
}

void ensureRegistration(const fs::path& dataDir, const Map& identity, AttestationProvider& attestation,
                        const std::optional<BuildKey>& buildKey, InstallKeyStore& store) {
  const std::string pubkey = installKeyPair(store).publicKeyBase64();
  const OutboxLayout outbox(dataDir);
  // The first file with a readable key decides. If it holds the current key there is nothing to
  // do; if it holds another, the second file is not looked at.
  for (const char* name : {"registered.json", "pending.json"}) {
    if (const std::optional<std::string> known = pubkeyIn(outbox.install(name))) {
      if (*known == pubkey) return;
      break;
    }
  }
  // An unreadable file gives none, which never equals a key, so it counts as no conflict and no
  // refusal.
  if (pubkeyIn(outbox.install("conflict.json")) == pubkey) {
    rotateInstallKey(dataDir, attestation, buildKey, store);
  } else if (pubkeyIn(outbox.install("rejected.json")) == pubkey) {
    // A refused registration is tried again only if it went out without a build_hmac and a build
    // key is there now. Otherwise the same key would be offered again with nothing gained.
    if (!buildKey) return;
    const std::optional<Map> refused = network_files::readJsonObject(outbox.install("rejected.json"));
    if (refused && refused->contains("build_hmac")) return;
    clearRefusal(dataDir);
  }
  // After a rotation this reads the store again and so signs with the new key.
  queueRegistration(dataDir, signRegistration(identity, attestation, buildKey, store));
}

void rotateInstallKey(const fs::path& dataDir, AttestationProvider& attestation,
                      const std::optional<BuildKey>& buildKey, InstallKeyStore& store) {
  // The new seed must be stored first, because signSubmission fetches the key from the store. The
  // waiting submissions keep their payload_sha256 and get a new signature over it.
  store.writeSeed(Seed::random());
  for (const fs::path& file : pendingSubmissions(dataDir)) {
    try {
      std::optional<Map> doc = network_files::readJsonObject(file);
      if (!doc) continue;
      doc->erase("signature");
      network_files::writeDocument(file, Value(signSubmission(*doc, attestation, buildKey, store)));
    } catch (const Error&) {
      // Left as it was; the next file is taken.
    }
  }
  clearRefusal(dataDir);
}

}  // namespace velkora
