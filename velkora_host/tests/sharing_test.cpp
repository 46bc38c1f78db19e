// The sharing half of keeping a run: a signed submission and the
// registration queued when the rules allow, nothing otherwise, a failure to
// share that keeps the saved record, and the upload of a production build.
#include "velkora/host/sharing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velkora/definitions/settings.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/host/engine_host.hpp"
#include "velkora/network/outbox_layout.hpp"
#include "velkora/network/submission.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/ed25519.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::host {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;

// The created time carries an offset of one hour on purpose, so that the change to UTC can be seen
// in the submission. The default config is one that may be shared; a test passes its own to break
// a rule.
Map record(const char* id, Map config = Map{{"quick", false}, {"mode", "benchmark"}}) {
  return Map{{"schema", "velkora.result/4"},
             {"id", id},
             {"created", "2026-12-20T10:15:00+01:00"},
             {"config", std::move(config)},
             {"stopped", false},
             {"entries", List{}},
             {"targets", List{}}};
}

// Starts with the terms accepted and sharing on, so a test only has to take away what it is about.
// Hosts made by host() work on the same data folder, and a later one finds what an earlier one
// left there.
class Sharing : public ::testing::Test {
 protected:
  Sharing() {
    setSetting("terms_accepted", Value(std::string(kTermsVersion)), data_.path());
    setSetting("share_results", true, data_.path());
  }
  LocalEngineHost host(BuildConfig config = BuildConfig(false, BuildEnv::dev, {}), SharingOptions sharing = {}) {
    EngineHostOptions options;
    // A fixed machine identity, so the machine id in the documents can be compared with a known
    // hash and does not depend on the computer running the test.
    options.platformUuid = [] { return std::optional<std::string>("4C4C4544-0042-3510-8052-B7C04F4A4E32"); };
    options.sharing = std::move(sharing);
    return LocalEngineHost(AppEnv{data_.path(), std::nullopt, std::nullopt, std::move(config)}, options);
  }
  OutboxLayout outbox() const { return OutboxLayout(data_.path()); }

  TempDir data_{"vk_data"};
};

TEST_F(Sharing, KeepQueuesASignedSubmissionAndTheRegistration) {
  LocalEngineHost h = host();
  // Making a host creates no key. The first shared run does, and the description asked for again
  // further down has changed by then.
  EXPECT_EQ(h.installKeyStore(), "none yet (keychain)");
  const fs::path saved = h.keep(record("r-1"));
  EXPECT_TRUE(fs::is_regular_file(saved));
  EXPECT_EQ(h.uploadState(record("r-1")), (UploadState{"queued", std::nullopt}));

  const Value doc = parseJson(readFile(outbox().pending("r-1")));
  EXPECT_EQ(doc["schema"], Value("velkora.submission/1"));
  EXPECT_EQ(doc["record_id"], Value("r-1"));
  EXPECT_EQ(doc["machine_id"], Value(hashMachineId("4C4C4544-0042-3510-8052-B7C04F4A4E32")));
  // 10:15 at an offset of +01:00 is 09:15 in UTC.
  EXPECT_EQ(doc["created_utc"], Value("2026-12-20T09:15:00Z"));
  const Value& signature = doc["signature"];
  EXPECT_FALSE(signature.contains("build_hmac"));  // an unsigned build
  EXPECT_EQ(signature["attestation"], Value(Map{{"kind", "none"}}));
  // The signature is made over the text of the digest, not over the document itself. Together with
  // the digest check below it covers the whole content: a changed field changes the digest, and a
  // changed digest no longer fits the signature.
  EXPECT_TRUE(test_support::ed25519Verifies(signature["install_pubkey"].asString(), doc["payload_sha256"].asString(),
                                            signature["install_sig"].asString()));
  // The digest is the document's without its signature and digest.
  Map unsigned_ = doc.asMap();
  unsigned_.erase("signature");
  unsigned_.erase("payload_sha256");
  EXPECT_EQ(doc["payload_sha256"], Value(payloadDigest(unsigned_)));

  // The registration has to name the same key and machine as the submission, as that is what ties
  // the two documents together.
  const Value registration = parseJson(readFile(outbox().install("pending.json")));
  EXPECT_EQ(registration["install_pubkey"], signature["install_pubkey"]);
  EXPECT_EQ(registration["machine_id"], doc["machine_id"]);
  // The key lives in the data folder's file, owner-only, as base64.
  EXPECT_EQ(h.installKeyStore(), "file (keychain unavailable)");
  EXPECT_EQ(fs::status(data_.path() / "install_key").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // 32 bytes in base64 take 11 groups of four characters, padding included, which makes 44. A line
  // break at the end would make it 45.
  EXPECT_EQ(readFile(data_.path() / "install_key").size(), 44u);

  // A second kept run uses the same key and leaves the registration alone.
  const std::string before = readFile(outbox().install("pending.json"));
  h.keep(record("r-2"));
  EXPECT_EQ(parseJson(readFile(outbox().pending("r-2")))["signature"]["install_pubkey"], signature["install_pubkey"]);
  EXPECT_EQ(readFile(outbox().install("pending.json")), before);
}

// The quick, diagnostics and stopped rows are refused for the record, the last two for the
// settings. The rows share one data folder, so a file that one of them wrongly leaves behind also
// fails the rows after it.
TEST_F(Sharing, RunsThatAreNotSharedQueueNothingAndRegisterNothing) {
  const struct {
    const char* what;
    Map record;
    bool terms, share;
  } cases[] = {
      {"quick", record("q", Map{{"quick", true}}), true, true},
      {"diagnostics", record("d", Map{{"mode", "diagnostics"}}), true, true},
      {"stopped",
       [] {
         Map r = record("s");
         r.set("stopped", true);
         return r;
       }(),
       true, true},
      {"terms not accepted", record("t"), false, true},
      {"sharing off", record("o"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture has already accepted the terms. Without removing the file, the row without
    // accepted terms would inherit that and its record would be queued.
    fs::remove(data_.path() / "settings.json");
    if (c.terms) setSetting("terms_accepted", Value(std::string(kTermsVersion)), data_.path());
    setSetting("share_results", c.share, data_.path());
    LocalEngineHost h = host();
    // Saving does not depend on sharing: a record that may not be shared is still kept.
    EXPECT_TRUE(fs::is_regular_file(h.keep(c.record)));
    EXPECT_EQ(h.uploadState(c.record), std::nullopt);
    EXPECT_FALSE(fs::exists(outbox().root()));
    EXPECT_FALSE(fs::exists(data_.path() / "install_key"));
  }
}

TEST_F(Sharing, AFailureToShareKeepsTheSavedRecord) {
  // A store whose file cannot be read: neither "none" nor a seed.
  SharingOptions sharing;
  sharing.installKeyStore = [](const fs::path& data) {
    // A link to itself exists but cannot be opened, which differs from a missing file, where a new
    // key would be made. The link is made while the store is opened, and create_symlink fails if
    // it is already there, so this option serves for one opening only.
    fs::create_symlink(data / "install_key", data / "install_key");
    return platformInstallKeyStore(data);
  };
  LocalEngineHost h = host(BuildConfig(false, BuildEnv::dev, {}), sharing);
  try {
    h.keep(record("r-1"));
    FAIL() << "no failure";
  } catch (const SharingFailed& e) {
    EXPECT_TRUE(fs::is_regular_file(e.recordFile()));
    EXPECT_EQ(loadRecord(e.recordFile())["id"], Value("r-1"));
    // The history row is there as well, so both parts of keeping the run were done before sharing
    // was tried. The exception carries the path of the saved file, so the caller can still show
    // the record.
    EXPECT_EQ(loadHistory(data_.path()).size(), 1u);
  }
  EXPECT_EQ(h.uploadState(record("r-1")), std::nullopt);
}

// No transport is given, and the upload reports a reason instead of throwing. The failed
// submission counts as failed and as still pending, and the registration also stays in place, so a
// later upload can send both.
TEST_F(Sharing, AProductionBuildsUploadAnswersOfflineAndKeepsEverything) {
  LocalEngineHost h = host(BuildConfig(false, BuildEnv::prod, {}));
  h.keep(record("r-1"));
  const FlushResult result = h.flush();
  EXPECT_EQ(result.reason, "offline");
  EXPECT_EQ(result.failed, 1);
  EXPECT_EQ(result.pending, 1u);
  EXPECT_TRUE(fs::exists(outbox().install("pending.json")));
  EXPECT_EQ(h.uploadState(record("r-1")), (UploadState{"queued", std::nullopt}));
  // A development build without an endpoint sends nothing at all.
  EXPECT_EQ(host().flush().reason, "results server not available yet");
}

}  // namespace
}  // namespace velkora::host
