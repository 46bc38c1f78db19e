// The upload state of a record, read from the outbox folders.
#include "velkora/network/upload_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velkora/definitions/build_config.hpp"
#include "velkora/network/outbox_layout.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

using test_support::TempDir;

constexpr const char* kId = "0f1e2d3c-aaaa-4bbb-8ccc-123456789abc";

// The whole id must consist of the allowed ASCII characters, with at least one of them. Dots and
// both kinds of slash are out, so an id cannot step into another folder once it becomes part of a
// file name. "%2e" fails on its percent sign and is not decoded.
TEST(RecordIds, OnlyLettersDigitsUnderscoresAndHyphens) {
  for (const char* good : {"a", "0f1e2d3c-aaaa-4bbb-8ccc-123456789abc", "A_b-9"}) EXPECT_TRUE(isRecordId(good)) << good;
  for (const char* bad : {"", "../x", "a/b", "a.b", "a b", "a\\b", "..", "ü", "a\nb", "%2e"})
    EXPECT_FALSE(isRecordId(bad)) << bad;
}

// The code is made of the first twelve characters, upper-cased and cut into groups of four; the
// rest is ignored, so 17 characters still give AB12-CD34-EF56. Hyphens in the input are not
// skipped: "ab12-cd34-ef56" has one among its first twelve characters and gives no code.
TEST(VerificationCode, TwelveHexDigitsInThreeGroups) {
  const struct {
    std::optional<std::string> digest;
    std::optional<std::string> code;
  } cases[] = {
      {"ab12cd34ef56", "AB12-CD34-EF56"}, {"ab12cd34ef5678900", "AB12-CD34-EF56"},
      {"AB12cd34EF56", "AB12-CD34-EF56"}, {"ab12cd34ef5", std::nullopt},  // 11 characters
      {std::nullopt, std::nullopt},       {"", std::nullopt},
      {"ab12cd34ef5g", std::nullopt},  // not hexadecimal
      {"ab12-cd34-ef56", std::nullopt},   {"<script>alert", std::nullopt},
  };
  for (const auto& c : cases) {
    // value_or gives the row without a digest a readable label in a failure message.
    SCOPED_TRACE(c.digest.value_or("(none)"));
    EXPECT_EQ(verificationCodeOf(c.digest), c.code);
  }
}

class OutboxFolders : public ::testing::Test {
 protected:
  // Lays the outbox over the same data folder that the tests hand to the functions, so both sides
  // agree on the paths.
  OutboxLayout outbox() const { return OutboxLayout(data_.path()); }
  void put(const std::filesystem::path& p, const std::string& text) const { test_support::writeFile(p, text); }

  TempDir data_;
};

// The files pile up on purpose: each step adds one to a folder of higher rank and leaves the
// others in place. This proves the order sent, rejected, queued, and not just that a single file
// is found.
TEST_F(OutboxFolders, StatusIsTheFirstFolderThatHoldsTheRecord) {
  // Without a file there is no status at all, which differs from "queued".
  EXPECT_EQ(submissionStatus(kId, data_.path()), std::nullopt);
  EXPECT_EQ(uploadStateOf(kId, data_.path()), std::nullopt);
  put(outbox().pending(kId), "{}");
  EXPECT_EQ(submissionStatus(kId, data_.path()), "queued");
  put(outbox().rejected(kId), "{}");
  EXPECT_EQ(submissionStatus(kId, data_.path()), "rejected");
  // A rejected record has a state but no receipt digest.
  EXPECT_EQ(uploadStateOf(kId, data_.path()), (UploadState{"rejected", std::nullopt}));
  put(outbox().sent(kId), "{}");
  EXPECT_EQ(submissionStatus(kId, data_.path()), "sent");
  // Another record's files say nothing about this one.
  EXPECT_EQ(submissionStatus("other", data_.path()), std::nullopt);
}

TEST_F(OutboxFolders, IdsThatAreNoRecordIdsNeverNameAFile) {
  // A file that an id climbing out of the outbox would reach.
  put(data_.path() / "results" / "x.json", "{}");
  // A readable receipt, so that a lookup which joined "sent/x" to the outbox root would return
  // something and fail the test.
  put(outbox().root() / "sent" / "x.json", R"({"receipt": {"status": 200}})");
  // One id climbs out, one goes down into a subfolder and one is empty; all three functions must
  // turn each of them away.
  for (const char* id : {"../results/x", "sent/x", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(submissionStatus(id, data_.path()), std::nullopt);
    EXPECT_EQ(sentReceipt(id, data_.path()), std::nullopt);
    EXPECT_EQ(uploadStateOf(id, data_.path()), std::nullopt);
  }
}

// Anything other than a JSON map with a map under "receipt" gives none, and broken JSON does not
// throw.
TEST_F(OutboxFolders, SentReceiptIsTheReceiptMapOrNone) {
  const struct {
    const char* file;  // nullptr: no file
    bool hasReceipt;
  } cases[] = {
      {nullptr, false},
      {"not json", false},
      {"[1, 2]", false},
      {R"({"receipt": "text"})", false},
      {R"({"other": {}})", false},
      {R"({"receipt": {"status": 201, "response": "ok"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // Clears the file of the row before, or the row without a file would see it. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(outbox().sent(kId));
    if (c.file) {
      put(outbox().sent(kId), c.file);
    }
    const std::optional<Map> receipt = sentReceipt(kId, data_.path());
    EXPECT_EQ(receipt.has_value(), c.hasReceipt);
    // The check above does not stop the test, so the receipt is looked into only when there is
    // one.
    if (receipt) {
      EXPECT_EQ(receipt->at("status"), Value(201));
    }
  }
}

// The service reply is JSON text inside the JSON file and has to be parsed a second time. When the
// reply is missing, is not a string, does not parse to a map or holds a digest that is not text,
// the digest is none.
TEST_F(OutboxFolders, SentStateTakesItsDigestFromTheServiceReply) {
  const struct {
    const char* receipt;
    std::optional<std::string> digest;
  } cases[] = {
      {R"({"receipt": {"status": 200, "response": "{\"receipt_sha256\": \"ab12cd34ef56ff\"}"}})", "ab12cd34ef56ff"},
      {R"({"receipt": {"status": 200, "response": "{\"receipt_sha256\": 12}"}})", std::nullopt},
      {R"({"receipt": {"status": 200, "response": "[\"receipt_sha256\"]"}})", std::nullopt},
      {R"({"receipt": {"status": 200, "response": "<html>busy</html>"}})", std::nullopt},
      {R"({"receipt": {"status": 200, "response": ""}})", std::nullopt},
      {R"({"receipt": {"status": 200}})", std::nullopt},
      {R"({"receipt": {"status": 200, "response": 5}})", std::nullopt},
      {"broken", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt);
    put(outbox().sent(kId), c.receipt);
    const std::optional<UploadState> state = uploadStateOf(kId, data_.path());
    // Stops the test here if there is no state, since the next lines read through it.
    ASSERT_TRUE(state.has_value());
    // Holds for the "broken" row as well: that the file exists decides the status, and its content
    // only the digest.
    EXPECT_EQ(state->status, "sent");
    // The digest is kept at its full length; it is shortened only when a code is made from it.
    EXPECT_EQ(state->receiptDigest, c.digest);
  }
}

TEST(UploadStateUrl, OnlyASentSubmissionWithACodeHasAPublicPage) {
  // Fourteen digits, of which the code uses the first twelve.
  const UploadState sent{"sent", "ab12cd34ef56aa"};
  EXPECT_EQ(sent.verificationCode(), "AB12-CD34-EF56");
  EXPECT_EQ(sent.url(), std::string(kSiteUrl) + "/verify/AB12-CD34-EF56");
  EXPECT_TRUE(sent.url()->starts_with("https://"));
  // Eleven digits are one too few for a code, and without a code there is no address.
  EXPECT_EQ((UploadState{"sent", "ab12cd34ef5"}).url(), std::nullopt);
  EXPECT_EQ((UploadState{"sent", std::nullopt}).url(), std::nullopt);
  // The digest would give a code here, so the missing address is due to the status alone.
  EXPECT_EQ((UploadState{"queued", "ab12cd34ef56aa"}).url(), std::nullopt);
  EXPECT_EQ((UploadState{"rejected", "ab12cd34ef56aa"}).url(), std::nullopt);
}

}  // namespace
}  // namespace velkora
