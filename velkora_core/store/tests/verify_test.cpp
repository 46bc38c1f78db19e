/*
 * Checks how a benchmark pack is compared with its pinned digests, using a small pack written to a
 * temporary folder. The fixture builds the files and a matching suite; tests pick workload and
 * variant pairs from it, pass them to verifyFiles with a table of manifest pins, and compare the
 * map that comes back. A pack counts as verified only when its manifest is pinned, at least one
 * pair was given, and no file is mismatched or left without a pin. startVerification gives the
 * same answer through a future, and verifyPairs makes the pairs from planned steps.
 */
#include "velkora/store/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velkora/store/embedded_pack.hpp"

#include "velkora/formats/errors.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/stats/clean.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// SHA-256 of the three bytes "abc" and, below, of no bytes at all. They are the true digests of
// the files the fixture writes with that content.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Only has the length of a digest. The manifest digest is compared as text with the pin table, so
// no manifest file has to exist.
const std::string kManifest(64, 'd');

// toupper is undefined for negative values, hence the unsigned char parameter.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// An absent digest and an empty one are different inputs here, but both must end up as unhashed.
Variant variant(std::string id, fs::path path, std::optional<std::string> sha256) {
  Variant v;
  v.format = "coreml";
  v.precision = "fp16";
  v.id = std::move(id);
  v.path = std::move(path);
  v.sha256 = std::move(sha256);
  return v;
}

// A small pack on disk: "net" has a folder model, inputs "abc" and an empty
// reference, all pinned; "lost" names a reference that does not exist.
class Pack : public ::testing::Test {
 protected:
  // Each stream is a temporary that closes at the end of its statement, so the contents are
  // written out before folderDigest reads them further down.
  void SetUp() override {
    fs::create_directories(dir_ / "models" / "net.mlpackage" / "Data");
    std::ofstream(dir_ / "models" / "net.mlpackage" / "Manifest.json") << "{}";
    std::ofstream(dir_ / "models" / "net.mlpackage" / "Data" / "weights.bin") << "weights";
    std::ofstream(dir_ / "models" / "abc.bin") << "abc";
    std::ofstream(dir_ / "inputs.npz") << "abc";
    std::ofstream(dir_ / "reference.npz");  // empty

    suite_.name = "pack";
    suite_.version = "3.3.0";
    suite_.folder = dir_;
    suite_.manifestDigest = kManifest;

    Workload net;
    net.id = "net";
    net.inputsPath = dir_ / "inputs.npz";
    net.inputsSha256 = kAbc;
    net.referencePath = dir_ / "reference.npz";
    net.referenceSha256 = kEmpty;
    // Tests refer to these by position, 0 to 5, and EmptyPathsAreSkipped appends its own at 6.
    // Inserting or reordering entries changes what those tests check.
    net.variants = {variant("net-folder", dir_ / "models" / "net.mlpackage", folderDigest()),
                    variant("net-upper", dir_ / "models" / "abc.bin", upper(kAbc)),
                    variant("net-blank", dir_ / "models" / "abc.bin", ""),
                    variant("net-none", dir_ / "models" / "abc.bin", std::nullopt),
                    variant("net-wrong", dir_ / "reference.npz", kAbc),
                    variant("net-dangling", dir_ / "models" / "dangling.bin", kAbc)};
    // The target is never created, so the link itself exists but leads to no file.
    fs::create_symlink(dir_ / "models" / "gone.bin", dir_ / "models" / "dangling.bin");

    // The copy keeps net's inputs and digests. Pairs from both workloads therefore share
    // inputs.npz, which counts once.
    Workload lost = net;
    lost.id = "lost";
    lost.referencePath = dir_ / "missing_reference.npz";
    lost.variants = {net.variants[0]};
    suite_.workloads = {net, lost};
  }
  std::string folderDigest() const { return sha256Dir(dir_ / "models" / "net.mlpackage"); }
  // Both lookups use the suite as it is at the call, so a variant must be added before its pair is
  // made. An index out of range throws.
  VerifyPair pair(const std::string& workload, std::size_t variantIndex) const {
    return {workload, suite_.get(workload).variants.at(variantIndex)};
  }
  // Only the second entry has the suite's version. The first shows that a foreign version is
  // passed over.
  std::vector<PinnedManifest> pins(std::string_view digest) const { return {{"2.4.1", "x"}, {"3.3.0", digest}}; }

  test_support::TempDir tmp_{"velkora_verify_test"};
  const fs::path dir_ = tmp_.path();
  Suite suite_;
};

// Each pair names a model, the inputs and the reference. Three equal pairs make nine mentions but
// three files. Comparing the JSON text also fixes the order of the keys.
TEST_F(Pack, VerifiedPackChecksEachFileOnce) {
  const std::vector<VerifyPair> pairs = {pair("net", 0), pair("net", 0), pair("net", 0)};
  const Map result = verifyFiles(suite_, pairs, pins(kManifest));
  EXPECT_EQ(pyJsonDumps(result), R"({"verified": true, "manifest": "pinned", "manifest_sha256": ")" + kManifest +
                                     R"(", "files_checked": 3, "mismatched": [], "unhashed": []})");
}

// The version is looked up first, then the digest is compared exactly. A known version with
// another digest is "modified", and a right digest under another version is still "not pinned".
TEST_F(Pack, ManifestPinStatus) {
  struct Case {
    const char* label;
    std::vector<PinnedManifest> pins;
    const char* manifest;
    bool verified;
  };
  // pins takes only a view of the digest, so both texts are locals that live as long as the case
  // table.
  const std::string other(64, 'e');
  const std::string upperManifest = upper(kManifest);
  const Case cases[] = {
      {"pinned", pins(kManifest), "pinned", true},
      {"other digest", pins(other), "modified", false},
      {"upper-case digest", pins(upperManifest), "modified", false},
      {"version absent", {{"3.2.3", kManifest}}, "not pinned", false},
      {"empty table", {}, "not pinned", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Map result = verifyFiles(suite_, {pair("net", 0)}, c.pins);
    EXPECT_EQ(result.at("manifest"), Value(c.manifest));
    EXPECT_EQ(result.at("verified"), Value(c.verified));
    // The files are sound in every case, so the manifest alone decides the verified flag.
    EXPECT_EQ(result.at("mismatched"), Value(List{}));
  }
}

TEST_F(Pack, MismatchedAndUnhashedFiles) {
  struct Case {
    const char* label;
    VerifyPair pair;
    const char* mismatched;  // relative to the pack folder
    const char* why;
    const char* unhashed;
  };
  // Digests are compared with case: the upper-case pin describes the right bytes and still fails.
  // In the third case reference.npz is pinned rightly by the workload and wrongly by the variant.
  // The mismatch shows that the variant's file is taken first.
  const Case cases[] = {
      {"missing reference", pair("lost", 0), "missing_reference.npz", "missing", nullptr},
      {"upper-case pin", pair("net", 1), "models/abc.bin", "hash mismatch", nullptr},
      {"empty file, wrong pin", pair("net", 4), "reference.npz", "hash mismatch", nullptr},
      {"dangling link", pair("net", 5), "models/dangling.bin", "missing", nullptr},
      {"empty pin", pair("net", 2), nullptr, nullptr, "models/abc.bin"},
      {"no pin", pair("net", 3), nullptr, nullptr, "models/abc.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Map result = verifyFiles(suite_, {c.pair}, pins(kManifest));
    EXPECT_EQ(result.at("verified"), Value(false));
    EXPECT_EQ(result.at("manifest"), Value("pinned"));
    List mismatched;
    // Mismatched entries carry the full path, unhashed ones the path relative to the pack folder.
    if (c.mismatched != nullptr) mismatched.push_back(Map{{"path", (dir_ / c.mismatched).string()}, {"why", c.why}});
    EXPECT_EQ(result.at("mismatched"), Value(mismatched));
    EXPECT_EQ(result.at("unhashed"), c.unhashed != nullptr ? Value(List{c.unhashed}) : Value(List{}));
  }
}

TEST_F(Pack, FirstOccurrenceOfAPathDecidesAndMissingFilesCount) {
  // abc.bin is first met unpinned, then with a wrong pin: it stays unhashed.
  const Map result = verifyFiles(suite_, {pair("net", 3), pair("net", 1), pair("lost", 0)}, pins(kManifest));
  EXPECT_EQ(result.at("files_checked"), Value(5));  // abc.bin, inputs, reference, folder model, missing reference
  EXPECT_EQ(pyJsonDumps(result.at("unhashed")), R"(["models/abc.bin"])");
  // Only the missing reference. The wrong pin that the second pair gives for abc.bin is never
  // compared.
  EXPECT_EQ(result.at("mismatched").asList().size(), 1u);
}

TEST_F(Pack, EvalFilesAndFolderModels) {
  Workload& net = suite_.workloads[0];
  std::ofstream(dir_ / "eval_in.npz") << "abc";
  // Only the inputs get a pin and eval_ref.npz is never written. It must be reported as missing
  // although it has no digest, and it still counts: three files plus two makes five.
  net.eval = EvalSpec{dir_ / "eval_in.npz", dir_ / "eval_ref.npz", 1, std::nullopt, Map{{"inputs", kAbc}}};
  const Map result = verifyFiles(suite_, {pair("net", 0)}, pins(kManifest));
  EXPECT_EQ(result.at("files_checked"), Value(5));
  EXPECT_EQ(pyJsonDumps(result.at("mismatched")),
            R"([{"path": ")" + (dir_ / "eval_ref.npz").string() + R"(", "why": "missing"}])");

  // A changed file inside the model folder changes the folder's digest.
  std::ofstream(dir_ / "models" / "net.mlpackage" / "Data" / "weights.bin") << "other weights";
  // Without this the missing eval_ref.npz would be listed again beside the changed folder.
  net.eval.reset();
  const Map changed = verifyFiles(suite_, {pair("net", 0)}, pins(kManifest));
  EXPECT_EQ(pyJsonDumps(changed.at("mismatched")),
            R"([{"path": ")" + (dir_ / "models" / "net.mlpackage").string() + R"(", "why": "hash mismatch"}])");
}

// Nothing is wrong with the manifest or any file, yet checking nothing must not pass as verified.
TEST_F(Pack, NoStepsIsNotVerified) {
  EXPECT_EQ(pyJsonDumps(verifyFiles(suite_, {}, pins(kManifest))),
            R"({"verified": false, "manifest": "pinned", "manifest_sha256": ")" + kManifest +
                R"(", "files_checked": 0, "mismatched": [], "unhashed": []})");
}

TEST_F(Pack, EmptyPathsAreSkipped) {
  suite_.workloads[0].variants.push_back(variant("net-empty", "", kAbc));
  const Map result = verifyFiles(suite_, {pair("net", 6)}, pins(kManifest));
  // Inputs and reference only. The pin given with the empty path is ignored and does not spoil the
  // result.
  EXPECT_EQ(result.at("files_checked"), Value(2));
  EXPECT_EQ(result.at("verified"), Value(true));
}

TEST_F(Pack, BuiltInTableLeavesUnknownManifestsNotPinned) {
  // Pins are compared with case, so an upper-case entry in the built-in table could never match a
  // lower-case digest.
  for (const PinnedManifest& pin : pinnedManifests()) {
    SCOPED_TRACE(std::string(pin.version));
    ASSERT_EQ(pin.sha256.size(), 64u);
    EXPECT_TRUE(std::all_of(pin.sha256.begin(), pin.sha256.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  }
  suite_.version = "0.0.0-test";
  // Without a third argument the built-in table is used.
  const Map result = verifyFiles(suite_, {pair("net", 0)});
  EXPECT_EQ(result.at("manifest"), Value("not pinned"));
  EXPECT_EQ(result.at("verified"), Value(false));
}

TEST_F(Pack, BuiltInTablePinsTheCompiledPack) {
  // The pack this build carries is a released pack: its manifest digest is
  // pinned under its suite version.
  ASSERT_FALSE(pinnedManifests().empty());
  suite_.version = "3.3.0";
  suite_.manifestDigest = std::string(embeddedManifestSha256());
  EXPECT_EQ(verifyFiles(suite_, {pair("net", 0)}).at("manifest"), Value("pinned"));
  // Another digest under a version the table knows is a modified manifest, not an unknown one.
  suite_.manifestDigest = std::string(64, '0');
  EXPECT_EQ(verifyFiles(suite_, {pair("net", 0)}).at("manifest"), Value("modified"));
}

TEST_F(Pack, ReadFailuresWhileHashingReachTheCaller) {
  // A link back to its own folder makes the folder unhashable.
  fs::create_directory_symlink(dir_ / "models" / "net.mlpackage", dir_ / "models" / "net.mlpackage" / "Data" / "loop");
  // A folder that cannot be hashed is an error, not a mismatch entry. In the background run the
  // exception waits in the future and comes out of get.
  EXPECT_THROW(verifyFiles(suite_, {pair("net", 0)}, pins(kManifest)), FileSystemError);
  std::future<Map> running = startVerification(suite_, {pair("net", 0)});
  EXPECT_THROW(running.get(), FileSystemError);
}

TEST_F(Pack, BackgroundVerificationAnswersTheSameMap) {
  const std::vector<VerifyPair> pairs = {pair("net", 0), pair("lost", 0), pair("net", 2)};
  std::future<Map> running = startVerification(suite_, pairs);
  // The thread works on its own copies: changing the caller's suite does not reach it.
  Suite changed = suite_;
  suite_.workloads.clear();
  EXPECT_EQ(running.get(), verifyFiles(changed, pairs));

  // Starting with an unknown workload must not throw here; the error is delivered by get.
  std::future<Map> unknown = startVerification(changed, {VerifyPair{"no-such-workload", Variant{}}});
  EXPECT_THROW(unknown.get(), StateError);
}

TEST_F(Pack, PairsFromPlannedSteps) {
  Step a;
  // Steps point into the suite's vector, so it must not grow or be cleared while they are in use.
  a.workload = &suite_.workloads[0];
  a.variant = suite_.workloads[0].variants[1];
  Step b;
  b.workload = &suite_.workloads[1];
  b.variant = suite_.workloads[1].variants[0];
  // Order and repeats are kept, so a, b, a gives three pairs. Dropping repeated files is left to
  // verifyFiles.
  const std::vector<VerifyPair> pairs = verifyPairs({a, b, a});
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].workloadId, "net");
  EXPECT_EQ(pairs[0].variant.id, "net-upper");
  EXPECT_EQ(pairs[1].workloadId, "lost");
  EXPECT_EQ(pairs[2].variant.id, "net-upper");
}

}  // namespace
}  // namespace velkora
