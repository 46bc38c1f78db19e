// The flush through real HTTP on loopback: the registration's and the
// submissions' status tables, receipts and their cuts, the upload's headers,
// an unreachable service and HTTPS verification.
#include "velkora/net/outbox_sender.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "loopback_server.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/network/outbox_layout.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;
using testing::LoggedRequest;
using testing::LoopbackServer;
using testing::Reply;

// Each test works in its own temporary data folder: it places files in the outbox, runs a flush
// against a local server and then checks which folder each file ended up in. data_ must stay
// declared before outbox_, because outbox_ is built from its path.
class Flush : public ::testing::Test {
 protected:
  Flush() : outbox_(data_.path()) {
    setSetting("terms_accepted", Value(std::string(kTermsVersion)), data_.path());
    setSetting("share_results", true, data_.path());
  }
  // The endpoint travels as the VELKORA_SUBMIT_URL value of a development build, so each test can
  // point the flush at its own server.
  BuildConfig config(const std::string& endpoint) const {
    return BuildConfig(false, BuildEnv::dev, {{"VELKORA_SUBMIT_URL", endpoint}});
  }
  // Pending submissions, oldest first.
  void queue(std::initializer_list<const char*> ids) {
    // Explicit write times make the order certain even when all files are written within one clock
    // tick. For {"a", "b"}, a is dated one hour ago and b one second later.
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
    int age = 0;
    for (const char* id : ids) {
      writeFile(outbox_.pending(id), "{\"record_id\": \"" + std::string(id) + "\"}");
      fs::last_write_time(outbox_.pending(id), t + std::chrono::seconds(age++));
    }
  }
  // The configuration is built for each call because the URL belongs to the server passed in. A
  // null transport leaves the choice to flush.
  FlushResult run(const LoopbackServer& server, std::shared_ptr<HttpTransport> transport = nullptr) {
    return flush(data_.path(), config(server.url("/v1/submissions")), std::move(transport), 30s);
  }
  Value json(const fs::path& p) const { return parseJson(readFile(p)); }

  TempDir data_{"vk_data"};
  OutboxLayout outbox_;
};

TEST_F(Flush, RegistrationFirstWithItsStatusTable) {
  // The sent column counts the submission r1, not the registration, so a row reaches 1 only when
  // the registration was accepted and r1 followed it. Final refusals (409, 400, 403) set the file
  // aside with a receipt and count as neither sent nor failed. The other statuses, a redirect
  // included, leave it pending and count one failure.
  const struct {
    int status;
    const char* becomes;  // the registration file afterwards (nullptr: still pending)
    bool receipt;
    int sent, failed;
    std::optional<std::string> reason;
  } cases[] = {
      {200, "registered.json", false, 1, 0, std::nullopt},
      {201, "registered.json", false, 1, 0, std::nullopt},
      {409, "conflict.json", true, 0, 0, "install key bound to another machine (a new key is made on the next run)"},
      {400, "rejected.json", true, 0, 0, "install registration refused (HTTP 400)"},
      {403, "rejected.json", true, 0, 0, "install registration refused (HTTP 403)"},
      {408, nullptr, false, 0, 1, "install registration not accepted yet (HTTP 408)"},
      {429, nullptr, false, 0, 1, "install registration not accepted yet (HTTP 429)"},
      {503, nullptr, false, 0, 1, "install registration not accepted yet (HTTP 503)"},
      {302, nullptr, false, 0, 1, "install registration not accepted yet (HTTP 302)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The rows share one data folder, so files left by the row before must go, or the existence
    // checks below could pass on old results.
    for (const char* f : {"pending.json", "registered.json", "conflict.json", "conflict.receipt", "rejected.json",
                          "rejected.receipt"}) {
      fs::remove(outbox_.install(f));
    }
    fs::remove_all(outbox_.sentDir());
    queue({"r1"});
    writeFile(outbox_.install("pending.json"), "{\"install_pubkey\": \"k\"}");
    // Submissions are answered 200 in every row, so only the registration's status can hold r1
    // back.
    LoopbackServer server([&](const LoggedRequest& r) {
      return r.path == "/v1/installs" ? Reply{c.status, {}, "registration reply"} : Reply{200, {}, "{}"};
    });
    const FlushResult result = run(server);
    EXPECT_EQ(result.sent, c.sent);
    EXPECT_EQ(result.failed, c.failed);
    EXPECT_EQ(result.reason, c.reason);
    const std::vector<LoggedRequest> log = server.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].path, "/v1/installs");
    EXPECT_EQ(log[0].body, "{\"install_pubkey\": \"k\"}");
    // A row with 200 expects two requests, the registration and r1; a row with 409 expects just
    // the registration.
    EXPECT_EQ(log.size(), 1u + static_cast<std::size_t>(c.sent));  // nothing else while it stands
    EXPECT_EQ(fs::exists(outbox_.install("pending.json")), c.becomes == nullptr);
    if (c.becomes) {
      EXPECT_EQ(readFile(outbox_.install(c.becomes)), "{\"install_pubkey\": \"k\"}");
    }
    if (c.receipt) {
      // In "conflict.json" the suffix is found at position 8 and its five characters are replaced,
      // giving "conflict.receipt".
      const std::string receipt = std::string(c.becomes).replace(std::string(c.becomes).find(".json"), 5, ".receipt");
      // The receipt is compared as text, so its key order and spacing are part of what is checked.
      EXPECT_EQ(readFile(outbox_.install(receipt)),
                "{\"status\": " + std::to_string(c.status) + ", \"response\": \"registration reply\"}");
    }
  }
}

TEST_F(Flush, SubmissionsOldestFirstWithTheirStatusTable) {
  // The ids are not in alphabetical order, so sending by file name instead of by age would fail
  // the order check. "accepted" comes last to show that the three retryable replies before it do
  // not stop the flush.
  queue({"ok", "refused", "later429", "later408", "later503", "accepted"});
  const std::map<std::string, int> statuses{{"ok", 200},       {"refused", 400},  {"later429", 429},
                                            {"later408", 408}, {"later503", 503}, {"accepted", 202}};
  LoopbackServer server([&](const LoggedRequest& r) {
    // The server picks its status by the id in the body; at() throws for an id that was not
    // queued.
    const std::string id = parseJson(r.body)["record_id"].asString();
    return Reply{statuses.at(id), {}, "{\"receipt_sha256\": \"ab12cd34ef56" + id + "\"}"};
  });
  const FlushResult result = run(server);
  // Two were sent (200 and 202), one was refused (400), three were not accepted yet (429, 408 and
  // 503), and those same three still wait.
  EXPECT_EQ(result, (FlushResult{2, 1, 3, 3, std::nullopt}));
  std::vector<std::string> order;
  for (const LoggedRequest& r : server.log()) {
    order.push_back(parseJson(r.body)["record_id"].asString());
    EXPECT_EQ(r.path, "/v1/submissions");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("user-agent"), "Velkora/3.3.0");
    EXPECT_EQ(r.header("x-velkora-schema"), "velkora.submission/1");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ok", "refused", "later429", "later408", "later503", "accepted"}));
  // An accepted record is stored with its receipt added as a key of the same document, whereas a
  // refused one keeps its bytes and gets its receipt in a separate file.
  const Value sent = json(outbox_.sent("ok"));
  EXPECT_EQ(sent["receipt"].asMap().keys(), (std::vector<std::string>{"status", "response", "at", "url"}));
  EXPECT_EQ(sent["receipt"]["status"], Value(200));
  EXPECT_EQ(sent["receipt"]["url"], Value(server.url("/v1/submissions")));
  EXPECT_TRUE(sent["receipt"]["at"].isDouble());
  EXPECT_FALSE(fs::exists(outbox_.pending("ok")));
  EXPECT_TRUE(fs::exists(outbox_.sent("accepted")));
  EXPECT_EQ(readFile(outbox_.rejected("refused")), "{\"record_id\": \"refused\"}");
  EXPECT_EQ(json(outbox_.rejectedReceipt("refused"))["status"], Value(400));
  for (const char* waiting : {"later429", "later408", "later503"}) EXPECT_TRUE(fs::exists(outbox_.pending(waiting)));
}

TEST_F(Flush, AnUnreachableServiceStopsAtTheFirstAndLeavesEverythingPending) {
  queue({"a", "b"});
  const FlushResult result = flush(data_.path(), config("http://127.0.0.1:1/v1/submissions"), nullptr, 30s);
  // One failure but two waiting: the flush gave up after "a" without trying "b". A retryable HTTP
  // status, by contrast, lets the next submission go out.
  EXPECT_EQ(result, (FlushResult{0, 0, 1, 2, std::nullopt}));
  // With a registration pending, the failed connection is met there first, and the result then
  // carries the reason "offline", which the run above left empty.
  writeFile(outbox_.install("pending.json"), "{}");
  const FlushResult offline = flush(data_.path(), config("http://127.0.0.1:1/v1/submissions"), nullptr, 30s);
  EXPECT_EQ(offline.reason, "offline");
  EXPECT_EQ(offline.failed, 1);
  EXPECT_TRUE(fs::exists(outbox_.install("pending.json")));
  // A production build's endpoint lies under .invalid: offline, at once.
  const FlushResult prod = flush(data_.path(), BuildConfig(false, BuildEnv::prod, {}));
  EXPECT_EQ(prod.reason, "offline");
}

TEST_F(Flush, RepliesAreCutBeforeDecodingAndInReceipts) {
  // 5,000 two-byte characters; and a reply over 65,536 bytes whose cut falls
  // inside a character.
  std::string five;
  // This makes 10,000 bytes, well below the reading limit, so the registration receipt must hold
  // all of it.
  for (int i = 0; i < 5000; ++i) five += "\xC3\xA9";
  // The two-byte character starts at byte 65,536, so a cut there keeps its first byte alone.
  // Decoding turns that stray byte into the replacement character U+FFFD, expected below as EF BF
  // BD.
  const std::string huge = std::string(65535, 'h') + "\xC3\xA9" + std::string(1000, 't');
  queue({"r1"});
  // Registration receipts keep the whole reply, as far as it was read.
  for (const std::string* reply : {static_cast<const std::string*>(&five), &huge}) {
    // Each round needs a fresh pending registration and no conflict file from the round before.
    // The 409 ends the flush before r1 is tried, so r1 is still queued for the submission part.
    fs::remove(outbox_.install("conflict.json"));
    writeFile(outbox_.install("pending.json"), "{}");
    LoopbackServer server([&](const LoggedRequest&) { return Reply{409, {}, *reply}; });
    run(server);
    const std::string kept = json(outbox_.install("conflict.receipt"))["response"].asString();
    EXPECT_EQ(kept, reply == &five ? five : std::string(65535, 'h') + "\xEF\xBF\xBD");
  }
  // Submission receipts keep 2,000 characters.
  fs::remove(outbox_.install("conflict.json"));
  // No registration is pending any more, so this server's one reply goes to r1.
  LoopbackServer server([&](const LoggedRequest&) { return Reply{200, {}, five}; });
  run(server);
  std::string twoThousand;
  // The limit counts characters, not bytes: 2,000 of them take 4,000 bytes here. A cut at 2,000
  // bytes would keep only 1,000 and fail.
  for (int i = 0; i < 2000; ++i) twoThousand += "\xC3\xA9";
  EXPECT_EQ(json(outbox_.sent("r1"))["receipt"]["response"], Value(twoThousand));
}

TEST_F(Flush, AnHttpsServiceMustShowACertificateThisMachineTrusts) {
  TempDir dir;
  // The certificate is made for this test and written to ca.pem, so the default transport has no
  // reason to accept it.
  const testing::TestCertificate certificate(dir.path() / "ca.pem");
  LoopbackServer server(
      [](const LoggedRequest& r) {
        return Reply{r.path == "/v1/installs" ? 201 : 200, {}, "{}"};
      },
      &certificate);
  queue({"r1"});
  writeFile(outbox_.install("pending.json"), "{}");
  // The registration goes first, so the failed handshake shows up as "offline" and both files stay
  // queued for the second run.
  const FlushResult refused = run(server);
  EXPECT_EQ(refused.reason, "offline");
  EXPECT_TRUE(server.log().empty());  // no request got through the handshake
  // Server and queue are unchanged; only the transport differs, now given the certificate file.
  // That pins the first refusal on verification.
  const FlushResult trusted = run(server, makeCurlTransport({certificate.pemFile()}));
  EXPECT_EQ(trusted, (FlushResult{1, 0, 0, 0, std::nullopt}));
}

// A post that gets no answer does not throw: the missing status marks the failure and the text
// carries the error message.
TEST(HttpPost, FailuresAnswerNoStatusAndTheirText) {
  const std::shared_ptr<HttpTransport> http = makeCurlTransport();
  const PostReply reply = httpPost(*http, "http://127.0.0.1:1/v1/submissions", "{}", 2s);
  EXPECT_EQ(reply.status, std::nullopt);
  EXPECT_FALSE(reply.text.empty());
  // The literal is split after \xFF because b is a hex digit and would otherwise be read as part
  // of the escape. The byte FF never occurs in valid UTF-8, so the decoded text must show U+FFFD
  // in its place.
  LoopbackServer server([](const LoggedRequest&) {
    return Reply{200,
                 {},
                 std::string("a\xFF"
                             "b")};
  });
  EXPECT_EQ(httpPost(*http, server.url("/x"), "{}", 30s).text,
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace velkora::net
