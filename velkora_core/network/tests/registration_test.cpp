// Signatures and registration: the signature block, the registration
// document, and what ensureRegistration leaves for each state of the
// installs folder.
#include "velkora/network/registration.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "velkora/formats/pyjson.hpp"
#include "velkora/network/outbox_layout.hpp"
#include "velkora/network/submission.hpp"
#include "velkora/test_support/ed25519.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;

// An install key store in memory.
class MemoryStore final : public InstallKeyStore {
 public:
  // Empty until a key is first made. Tests set it to start from a known key and read it to learn
  // which key is current.
  std::optional<Seed> seed;
  // Counts stored keys, which tells the reuse of a key from the making of a new one.
  int writes = 0;
  std::optional<Seed> readSeed() override { return seed; }
  void writeSeed(const Seed& s) override {
    seed = s;
    ++writes;
  }
};

const Map kIdentity{{"machine_id", "0123456789abcdef0123456789abcdef"}, {"scheme", "random/v1"}};

BuildKey buildKey() {
  BuildKey k{};
  k.fill(7);
  return k;
}

// A complete submission including its payload_sha256, which signSubmission needs: it throws
// ArgumentError for a map without one.
Map document() {
  Map doc = buildSubmission(Map{{"id", "r1"}}, kIdentity, {});
  return doc;
}

// The signature covers the text of payload_sha256 and is added as the last key. With a build key,
// build_hmac comes second in the block; without one the key is left out.
TEST(SignSubmission, FourKeysWithoutABuildKeyFiveWithOne) {
  MemoryStore store;
  NoAttestation none;
  const Map doc = document();
  // The store is empty, so this call has to make a seed and write it back.
  const Map a = signSubmission(doc, none, std::nullopt, store);
  EXPECT_EQ(store.writes, 1);  // a first key made and kept
  EXPECT_EQ(a.keys().back(), "signature");
  const Map& sig = a.at("signature").asMap();
  EXPECT_EQ(sig.keys(), (std::vector<std::string>{"scheme", "install_pubkey", "install_sig", "attestation"}));
  EXPECT_EQ(sig.at("scheme"), Value("velkora-sig/v1"));
  EXPECT_EQ(sig.at("attestation"), Value(Map{{"kind", "none"}}));
  const std::string digest = doc.at("payload_sha256").asString();
  EXPECT_TRUE(
      test_support::ed25519Verifies(sig.at("install_pubkey").asString(), digest, sig.at("install_sig").asString()));
  // The digest is not recomputed: the signature lies outside it.
  Map unsigned_ = a;
  // The digest covers neither itself nor the signature, so both have to go before it can be
  // recomputed and compared.
  unsigned_.erase("signature");
  unsigned_.erase("payload_sha256");
  EXPECT_EQ(payloadDigest(unsigned_), digest);

  // The input is already signed. Signing it again gives a fresh block over the same digest, which
  // is why the HMAC below is checked against the first document's digest.
  const Map b = signSubmission(a, none, buildKey(), store);
  const Map& sig2 = b.at("signature").asMap();
  EXPECT_EQ(sig2.keys(),
            (std::vector<std::string>{"scheme", "build_hmac", "install_pubkey", "install_sig", "attestation"}));
  EXPECT_EQ(sig2.at("build_hmac"), Value(buildHmac(buildKey(), digest)));
  EXPECT_EQ(sig2.at("install_pubkey"), sig.at("install_pubkey"));  // the same key
  // Still one write: the stored seed was used again.
  EXPECT_EQ(store.writes, 1);
  EXPECT_THROW(signSubmission(Map{{"x", 1}}, none, std::nullopt, store), ArgumentError);
}

// The HMAC, the signature and the attestation lie outside the digest, so a build key can come or
// go without changing registration_sha256 for the same machine and install key.
TEST(SignRegistration, DigestOverTheFirstThreeKeys) {
  MemoryStore store;
  NoAttestation none;
  const Map r = signRegistration(kIdentity, none, buildKey(), store);
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"machine_id", "machine_id_scheme", "install_pubkey",
                                                "registration_sha256", "build_hmac", "install_sig", "attestation"}));
  const Map head{{"machine_id", r.at("machine_id")},
                 {"machine_id_scheme", r.at("machine_id_scheme")},
                 {"install_pubkey", r.at("install_pubkey")}};
  EXPECT_EQ(r.at("registration_sha256"), Value(payloadDigest(head)));
  EXPECT_TRUE(test_support::ed25519Verifies(r.at("install_pubkey").asString(), r.at("registration_sha256").asString(),
                                            r.at("install_sig").asString()));
  // Without a build key the entry is absent, not null.
  EXPECT_FALSE(signRegistration(kIdentity, none, std::nullopt, store).contains("build_hmac"));
}

// Folder, store and attestation last for a whole test, so a second ensure() meets the files and
// the key the first one left.
class EnsureRegistration : public ::testing::Test {
 protected:
  fs::path installs(const char* name) const { return OutboxLayout(data_.path()).install(name); }
  // Needs a seed in the store, since it dereferences the optional. After a rotation it answers
  // with the new key, so call it again rather than keep an old result.
  std::string currentKey() { return InstallKeyPair(*store_.seed).publicKeyBase64(); }
  // Writes just the fields that the decision depends on: which key the file names, and whether
  // build_hmac is there. Its value is a filler.
  void putRegistration(const char* name, const std::string& pubkey, bool withHmac = false) {
    Map doc{{"install_pubkey", pubkey}};
    if (withHmac) doc.set("build_hmac", "x");
    test_support::writeFile(installs(name), pyJsonDumps(Value(doc)));
  }
  void ensure(const std::optional<BuildKey>& key = std::nullopt) {
    ensureRegistration(data_.path(), kIdentity, none_, key, store_);
  }
  // Gives nullopt when nothing is pending. Comparing that with a key then fails as an ordinary
  // mismatch instead of an error while reading the file.
  std::optional<std::string> pendingKey() const {
    if (!fs::exists(installs("pending.json"))) return std::nullopt;
    return parseJson(readFile(installs("pending.json")))["install_pubkey"].asString();
  }

  TempDir data_;
  MemoryStore store_;
  NoAttestation none_;
};

TEST_F(EnsureRegistration, QueuesOnceForTheCurrentKey) {
  ensure();
  ASSERT_TRUE(store_.seed);
  EXPECT_EQ(pendingKey(), currentKey());
  const Value pending = parseJson(readFile(installs("pending.json")));
  EXPECT_EQ(pending["machine_id"], Value("0123456789abcdef0123456789abcdef"));
  // Written in the single-line Python form.
  EXPECT_EQ(readFile(installs("pending.json")), pyJsonDumps(pending));
  // A rewrite renames a new file into place: the same inode means nothing
  // was written.
  const auto inode = [&] {
    struct stat st {};
    ::stat(installs("pending.json").c_str(), &st);
    return st.st_ino;
  };
  const ino_t before = inode();
  // The seed and the pending file are both in place now, so this call must leave the file alone.
  ensure();
  EXPECT_EQ(inode(), before);
}

// A file that names another key stays, and the current key is queued. A conflict of the current
// key makes a new key. A refusal of the current key is tried again only if it was sent without
// build_hmac and a build key is there now; otherwise it stands and nothing is queued.
TEST_F(EnsureRegistration, StateTable) {
  const struct {
    const char* what;
    const char* file;  // the installs file present before (none: a damaged registered.json)
    bool otherKey;     // it names another key than the current one
    bool hmac;         // the refused registration carried build_hmac
    // Whether this call of ensureRegistration gets a build key, as opposed to the earlier
    // registration.
    bool withBuildKey;
    bool queues;  // a pending registration of the (possibly new) key afterwards
    // The seed in the store is replaced by a new one.
    bool rotates;
    bool fileStays;  // the file present before is still there
  } cases[] = {
      {"registered", "registered.json", false, false, false, false, false, true},
      {"registered with another key", "registered.json", true, false, false, true, false, true},
      {"conflict of this key", "conflict.json", false, false, false, true, true, false},
      {"conflict of another key", "conflict.json", true, false, false, true, false, true},
      {"refused, no build key", "rejected.json", false, false, false, false, false, true},
      {"refused unsigned, build key now", "rejected.json", false, false, true, true, false, false},
      {"refused signed, build key now", "rejected.json", false, true, true, false, false, true},
      {"refused, another key", "rejected.json", true, false, false, true, false, true},
      {"damaged registered file", nullptr, false, false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    MemoryStore store;
    // The key is set beforehand because the file below has to name it, or a different one, before
    // ensureRegistration runs.
    store.seed = Seed::random();
    const std::string key = InstallKeyPair(*store.seed).publicKeyBase64();
    const OutboxLayout outbox(data.path());
    if (c.file) {
      Map doc{{"install_pubkey", c.otherKey ? InstallKeyPair(Seed::random()).publicKeyBase64() : key}};
      if (c.hmac) doc.set("build_hmac", "x");
      test_support::writeFile(outbox.install(c.file), pyJsonDumps(Value(doc)));
      // The receipt takes the name of the JSON file with its five-character ending replaced, so
      // conflict.json gets conflict.receipt. All rows use the same status, so it cannot be what
      // makes their outcomes differ.
      test_support::writeFile(
          outbox.install(std::string(c.file).replace(std::string(c.file).find(".json"), 5, ".receipt")),
          "{\"status\": 409, \"response\": \"\"}");
    } else {
      // A file that does not parse counts as no registration: a new one is queued, and the damaged
      // file is left where it is.
      test_support::writeFile(outbox.install("registered.json"), "{not json");
    }
    // A queued submission, to see the rotation sign it again.
    const Map signedDoc = signSubmission(document(), none_, std::nullopt, store);
    test_support::writeFile(outbox.pending("r1"), pyJsonDumps(Value(signedDoc)));

    ensureRegistration(data.path(), kIdentity, none_, c.withBuildKey ? std::optional(buildKey()) : std::nullopt, store);

    const std::string now = InstallKeyPair(*store.seed).publicKeyBase64();
    // The old key was noted before the call, so a difference here means that the store was given a
    // new seed.
    EXPECT_EQ(now != key, c.rotates);
    EXPECT_EQ(fs::exists(outbox.install("pending.json")), c.queues);
    if (c.queues) {
      EXPECT_EQ(parseJson(readFile(outbox.install("pending.json")))["install_pubkey"], Value(now));
    }
    const Value queued = parseJson(readFile(outbox.pending("r1")));
    // This holds for every row. Without a rotation the first signature still names the current
    // key; after one, the queued submission must have been signed again, or it would carry a key
    // that is no longer in use.
    EXPECT_EQ(queued["signature"]["install_pubkey"], Value(now));
    EXPECT_TRUE(test_support::ed25519Verifies(now, queued["payload_sha256"].asString(),
                                              queued["signature"]["install_sig"].asString()));
    // The damaged row has no file name of its own, so registered.json is checked for it.
    EXPECT_EQ(fs::exists(outbox.install(c.file ? c.file : "registered.json")), c.fileStays);
  }
}

// One unreadable submission must not stop a rotation: it stays byte for byte as it was, while the
// new key is still queued and the conflict cleared.
TEST_F(EnsureRegistration, RotationSkipsFilesItCannotRead) {
  store_.seed = Seed::random();
  const OutboxLayout outbox(data_.path());
  test_support::writeFile(outbox.pending("broken"), "{not json");
  // Names the key from before the rotation. The comparison after ensure() asks again and gets the
  // new one.
  putRegistration("conflict.json", currentKey());
  ensure();
  EXPECT_EQ(readFile(outbox.pending("broken")), "{not json");
  EXPECT_EQ(pendingKey(), currentKey());
  EXPECT_FALSE(fs::exists(installs("conflict.json")));
}

}  // namespace
}  // namespace velkora
