// The submission document: the golden record against an independent Python
// reading of the rules, UTC times, the box rule and the payload digest.
#include "velkora/network/submission.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/python.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;

// Built from the source folder, so the test does not depend on the directory it is started in.
fs::path fixtures() { return test_support::sourceDir() / "velkora_core" / "network" / "tests" / "fixtures"; }

const Map kIdentity{{"machine_id", "0123456789abcdef0123456789abcdef"}, {"scheme", "random/v1"}};

// The test of what must not leave searches for this same folder and these names, so change both
// together.
std::vector<Scrubber> testScrubbers() { return scrubbersFor("/Users/alice", {"alice", "studio.local"}); }

// The comparison is on text, not on parsed values, so key order, spacing and escapes have to match
// as well.
TEST(Submission, GoldenRecordMatchesThePythonReading) {
  const Map record = parseJson(readFile(fixtures() / "record.json")).asMap();
  const std::string ours = pyJsonDumps(Value(buildSubmission(record, kIdentity, testScrubbers())));
  // The committed page and the script's answer now: both must agree.
  EXPECT_EQ(ours, readFile(fixtures() / "submission.json"));
  test_support::TempDir dir;
  test_support::ChildOptions python;
  python.args = {test_support::kPython, (fixtures() / "make_submission_oracle.py").string(),
                 (dir.path() / "out.json").string()};
  const test_support::ChildResult r = test_support::runChild(python);
  // Stops here on a failed script, since the output file read next may not exist.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ours, readFile(dir.path() / "out.json"));
}

TEST(Submission, LocalOnlyResultsAndScrubbedTextsNeverLeave) {
  const Map record = parseJson(readFile(fixtures() / "record.json")).asMap();
  const Map doc = buildSubmission(record, kIdentity, testScrubbers());
  // Searching the serialised text finds a leak in a key or a value at any depth.
  const std::string text = pyJsonDumps(Value(doc));
  // The log entry ends in a backslash and a quote, which is how JSON writes a quote inside a
  // string. It matches only where the file name stands right before such a quote.
  for (const char* gone : {"trt-rtx", "/Users", "alice", "studio.local", "worker.log\\\"", "hostname", "secret_path"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  EXPECT_EQ(doc.keys().back(), "payload_sha256");
  // The digest cannot cover itself, so it is removed before recomputing.
  Map without = doc;
  without.erase("payload_sha256");
  EXPECT_EQ(doc.at("payload_sha256"), Value(payloadDigest(without)));
}

// An absent or null box gives no key at all, while a box that is not a map gives the key with
// null.
TEST(Submission, BoxKeyOnlyForARecordWithABox) {
  const Map bare{{"id", "r1"}};
  const Map a = buildSubmission(bare, kIdentity, {});
  EXPECT_FALSE(a.contains("box"));
  EXPECT_EQ(buildSubmission(Map{{"id", "r1"}, {"box", nullptr}}, kIdentity, {}).contains("box"), false);
  EXPECT_EQ(buildSubmission(Map{{"id", "r1"}, {"box", "odd"}}, kIdentity, {}).at("box"), Value());
  // Missing parts become nulls, empty maps and lists.
  EXPECT_EQ(a.at("system"), Value(Map{}));
  EXPECT_EQ(a.at("config"), Value(Map{}));
  EXPECT_EQ(a.at("targets"), Value(List{}));
  EXPECT_EQ(a.at("entries"), Value(List{}));
  EXPECT_EQ(a.at("runtimes"), Value());
  EXPECT_EQ(a.at("created_utc"), Value());
  EXPECT_EQ(a.at("comparable"), Value(false));
  EXPECT_EQ(a.at("not_comparable_because"), Value(List{}));
  // Missing targets become an empty list, but targets of the wrong type throw, unlike an odd box.
  EXPECT_THROW(buildSubmission(Map{{"targets", "x"}}, kIdentity, {}), TypeError);
}

// The offset is subtracted and may carry into another day or year: 23:30 at -0130 becomes 01:00
// the next day. The year limits apply to the UTC result, so 00:30 at +00:30 on the first day of
// year 1 is just allowed, and 00:00 at +00:01 is not. Fractions, a Z, a leading space and values
// that are not text give null.
TEST(UtcFromCreated, RealDatesOnly) {
  const struct {
    Value created;
    Value utc;
  } cases[] = {
      {"2026-12-20T10:15:00+01:00", "2026-12-20T09:15:00Z"},
      {"2026-12-20T23:30:00-0130", "2026-12-21T01:00:00Z"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00Z"},
      {"0001-01-01T00:30:00+00:30", "0001-01-01T00:00:00Z"},
      {"2026-12-20T10:15:00.5+01:00", nullptr},
      {"2026-12-20T10:15:00Z", nullptr},
      {"2026-02-29T10:00:00+00:00", nullptr},  // not a leap year
      {"2026-02-30T10:00:00+00:00", nullptr},
      {"2026-13-01T10:00:00+00:00", nullptr},
      {"2026-00-10T10:00:00+00:00", nullptr},
      {"2026-04-31T10:00:00+00:00", nullptr},
      {"2026-04-30T24:00:00+00:00", nullptr},
      {"2026-04-30T10:60:00+00:00", nullptr},
      {"2026-04-30T10:00:60+00:00", nullptr},
      {"2026-04-30T10:00:00+24:00", nullptr},
      {"2026-04-30T10:00:00+01:60", nullptr},
      {"0000-01-01T10:00:00+00:00", nullptr},
      {"0001-01-01T00:00:00+00:01", nullptr},  // before year 1
      {"9999-12-31T23:59:00-00:01", nullptr},  // after 9999
      {" 2026-12-20T10:15:00+01:00", nullptr},
      {12, nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pyJsonDumps(c.created));
    EXPECT_EQ(utcFromCreated(c.created), c.utc);
  }
}

// Both maps hold the same values in a different key order, so equal digests show that the keys are
// sorted first.
TEST(PayloadDigest, CanonicalJsonAsPythonHashesIt) {
  const Map a =
      parseJson(R"({"b": 1, "a": "\u00e9\ud83d\ude00\u007f\u000b", "n": [1.5, null, true, 1e16], "k": {}})").asMap();
  const Map b =
      parseJson(R"({"k": {}, "n": [1.5, null, true, 1e16], "a": "\u00e9\ud83d\ude00\u007f\u000b", "b": 1})").asMap();
  EXPECT_EQ(payloadDigest(a), payloadDigest(b));
  // Python parses the text and serialises it again by its own rules before hashing. This checks
  // number forms, such as 1e16 written as 1e+16, and escapes against a second implementation.
  const test_support::ChildResult r = test_support::runPython(
      "import hashlib,json,sys; d=json.loads(sys.argv[1]); "
      "print(hashlib.sha256(json.dumps(d, sort_keys=True, separators=(',', ':')).encode('ascii')).hexdigest(), end='')",
      {pyJsonDumps(Value(a))});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(payloadDigest(a), r.out);
}

}  // namespace
}  // namespace velkora
