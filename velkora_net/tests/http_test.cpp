// The curl transport against loopback servers: streamed bodies and custom
// headers, no redirects and no decompression, the step limits, aborts from
// another thread, reserved names and TLS verification.
#include "velkora/net/http.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "loopback_server.hpp"
#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::net {
namespace {

using namespace std::chrono_literals;
using testing::LoggedRequest;
using testing::LoopbackServer;
using testing::Reply;

// Runs the curl transport against scripted loopback servers and records what reaches the handler.
// perform() blocks, passing the head and then pieces of the body to the handler on the way. A
// status such as 404 or 302 is an ordinary result, while network failures are thrown as HttpError
// with a kind. Tests that need a failure midway have the server cut or stall its reply, and the
// abort test runs perform() on a second thread.
HttpRequest get(const std::string& url, HttpLimits limits = {}) {
  HttpRequest r;
  r.url = url;
  r.limits = limits;
  return r;
}

// Records how the body arrived.
class PieceHandler final : public HttpHandler {
 public:
  HttpResponseHead head;
  std::string body;
  int heads = 0;
  std::optional<std::size_t> stopAfter;
  void onHead(const HttpResponseHead& h) override {
    head = h;
    ++heads;
  }
  bool onBody(std::string_view bytes) override {
    EXPECT_EQ(heads, 1);  // the head comes first
    body.append(bytes);
    // Returning false stops the transfer. The piece is appended whole first, so body may end up
    // longer than stopAfter.
    return !(stopAfter && body.size() >= *stopAfter);
  }
};

TEST(Http, StreamsTheBodyAndSendsTheRequestsHeaders) {
  const std::string big(300000, 'b');
  LoopbackServer server([&](const LoggedRequest& r) {
    return Reply{r.path == "/big" ? 200 : 404, {{"ETag", "\"v1\""}}, r.path == "/big" ? big : "nope"};
  });
  const std::shared_ptr<HttpTransport> http = makeCurlTransport();
  HttpRequest request = get(server.url("/big"));
  request.headers = {{"accept-encoding", "identity"}, {"user-agent", "Velkora/3.3.0"}, {"range", "bytes=0-"}};
  PieceHandler handler;
  http->perform(request, handler);
  EXPECT_EQ(handler.head.status, 200);
  EXPECT_EQ(handler.head.header("etag"), "\"v1\"");
  // Compared inside EXPECT_TRUE, so a mismatch does not print 300,000 characters.
  EXPECT_TRUE(handler.body == big);
  const LoggedRequest logged = server.log().at(0);
  EXPECT_EQ(logged.header("accept-encoding"), "identity");
  EXPECT_EQ(logged.header("user-agent"), "Velkora/3.3.0");
  EXPECT_EQ(logged.header("range"), "bytes=0-");

  PieceHandler missing;
  http->perform(get(server.url("/other")), missing);
  EXPECT_EQ(missing.head.status, 404);
  EXPECT_EQ(missing.body, "nope");
}

TEST(Http, PostsItsBodyWithItsLength) {
  LoopbackServer server([](const LoggedRequest& r) { return Reply{201, {}, "got " + r.body}; });
  HttpRequest request = get(server.url("/v1/submissions"));
  request.method = "POST";
  request.body = std::string(70000, 'j');  // large enough for curl to want "Expect: 100-continue"
  request.headers = {{"content-type", "application/json"}};
  CollectingHandler handler(10);
  makeCurlTransport()->perform(request, handler);
  EXPECT_EQ(handler.head().status, 201);
  // "got " takes four of the ten bytes, which leaves room for six of the 70,000 letters.
  EXPECT_EQ(handler.body(), "got jjjjjj");  // the first 10 bytes kept, the rest read and dropped
  const LoggedRequest logged = server.log().at(0);
  EXPECT_EQ(logged.method, "POST");
  EXPECT_EQ(logged.body.size(), 70000u);
  EXPECT_EQ(logged.header("content-length"), "70000");
  // The transport has to keep curl from adding this header by itself.
  EXPECT_EQ(logged.header("expect"), std::nullopt);
}

TEST(Http, NeitherFollowsRedirectsNorDecompresses) {
  std::string gz(64, '\0');
  // n goes in as the room available and comes out as the compressed length. Without the resize
  // below, the body would carry trailing zero bytes.
  uLongf n = gz.size();
  // compress2 writes the zlib format, which is what HTTP calls "deflate", so a client that decodes
  // would turn it into "hello".
  compress2(reinterpret_cast<Bytef*>(gz.data()), &n, reinterpret_cast<const Bytef*>("hello"), 5, 9);
  gz.resize(n);
  LoopbackServer server([&](const LoggedRequest& r) {
    if (r.path == "/moved") return Reply{302, {{"Location", "/elsewhere"}}, ""};
    return Reply{200, {{"Content-Encoding", "deflate"}}, gz};
  });
  const auto http = makeCurlTransport();
  PieceHandler moved;
  http->perform(get(server.url("/moved")), moved);
  EXPECT_EQ(moved.head.status, 302);
  // One request in the log means that /elsewhere was not asked for.
  EXPECT_EQ(server.log().size(), 1u);
  PieceHandler raw;
  http->perform(get(server.url("/z")), raw);
  EXPECT_EQ(raw.head.header("content-encoding"), "deflate");
  EXPECT_EQ(raw.body, gz);
}

TEST(Http, AHandlerMayStopTheReadingOrFail) {
  LoopbackServer server([](const LoggedRequest&) { return Reply{200, {}, std::string(500000, 'x')}; });
  PieceHandler stop;
  // The first piece already reaches this limit. Stopping is no error, so perform() returns
  // normally with part of the body.
  stop.stopAfter = 1;
  makeCurlTransport()->perform(get(server.url("/")), stop);
  EXPECT_LT(stop.body.size(), 500000u);
  struct Throwing final : HttpHandler {
    void onHead(const HttpResponseHead&) override {}
    bool onBody(std::string_view) override { throw std::runtime_error("disk gone"); }
  } throwing;
  // The handler's own exception must come out of perform() with its type kept, not turned into an
  // HttpError. The downloader's callers can then tell a disk failure from a network one.
  EXPECT_THROW(makeCurlTransport()->perform(get(server.url("/")), throwing), std::runtime_error);
}

TEST(Http, NetworkFailuresAreHttpErrorsOfTheirKind) {
  const auto http = makeCurlTransport();
  PieceHandler h;
  // A reserved name: refused by the transport itself, before curl would
  // look the name up.
  try {
    http->perform(get("https://results.velkora.invalid/v1/submissions", {60s, 60s, 60s}), h);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::unreachable);
    EXPECT_EQ(std::string(e.what()), "Could not resolve host: results.velkora.invalid (a reserved name)");
  }
  // No head was delivered, so the refusal did not reach the handler.
  EXPECT_EQ(h.heads, 0);
  // Nobody listening: port 1 of the loopback.
  try {
    http->perform(get("http://127.0.0.1:1/"), h);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::unreachable) << e.what();
  }
  // A scheme other than http or https and text that is no URL fail in the same way as a network
  // error.
  EXPECT_THROW(http->perform(get("ftp://127.0.0.1/x"), h), HttpError);
  EXPECT_THROW(http->perform(get("not a url"), h), HttpError);
}

TEST(Http, ACutConnectionAndASilentServerFail) {
  LoopbackServer server([](const LoggedRequest& r) {
    Reply reply{200, {}, std::string(200000, 'c')};
    if (r.path == "/cut") reply.cutAfter = 1000;
    if (r.path == "/stall") reply.stallAfter = 1000;
    return reply;
  });
  const auto http = makeCurlTransport();
  PieceHandler cut;
  try {
    http->perform(get(server.url("/cut")), cut);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::transfer) << e.what();
  }
  // Everything sent before the cut reaches the handler, which is what makes resuming from that
  // point possible.
  EXPECT_EQ(cut.body.size(), 1000u);
  PieceHandler silent;
  try {
    // Connecting is quick here, so the last limit, 200 ms without data, is the one that ends the
    // request.
    http->perform(get(server.url("/stall"), {5s, 5s, 200ms}), silent);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::timeout) << e.what();
  }
  EXPECT_LE(silent.body.size(), 1000u);  // all that came before the silence, if it came in time
}

TEST(Http, AnAbortFromAnotherThreadEndsAStalledRequest) {
  LoopbackServer server([](const LoggedRequest&) {
    Reply reply{200, {}, std::string(10000, 'a')};
    reply.stallAfter = 10;
    return reply;
  });
  HttpAbort abort;
  PieceHandler h;
  auto done = std::async(std::launch::async, [&] {
    try {
      // These limits are longer than the 30 seconds waited below, so the request can end in time
      // only through the abort.
      makeCurlTransport()->perform(get(server.url("/"), {60s, 60s, 60s}), h, &abort);
      return std::string("ended without error");
    } catch (const HttpError& e) {
      return std::string(e.what());
    }
  });
  // Waiting for the stall puts the abort in the middle of a transfer. An earlier one would test
  // the refusal before the start, which comes last.
  ASSERT_TRUE(server.waitForStalled(1));
  abort.abort();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), kAbortedMessage);
  // An aborted token stops a request before it starts.
  EXPECT_THROW(makeCurlTransport()->perform(get(server.url("/")), h, &abort), HttpError);
}

TEST(Https, ASelfSignedServerIsRefusedUnlessItsCertificateIsTrusted) {
  test_support::TempDir dir;
  // Declared before the server built from its certificate and key, so it is destroyed after it.
  const testing::TestCertificate certificate(dir.path() / "ca.pem");
  LoopbackServer server([](const LoggedRequest&) { return Reply{200, {}, "secret"}; }, &certificate);
  ASSERT_TRUE(server.url().starts_with("https://"));
  PieceHandler refused;
  try {
    makeCurlTransport()->perform(get(server.url("/")), refused);
    ADD_FAILURE() << "a certificate nobody vouches for was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::tls) << e.what();
  }
  // The handshake failed before any HTTP was exchanged, so no head arrived.
  EXPECT_EQ(refused.heads, 0);
  PieceHandler trusted;
  makeCurlTransport({certificate.pemFile()})->perform(get(server.url("/")), trusted);
  EXPECT_EQ(trusted.head.status, 200);
  EXPECT_EQ(trusted.body, "secret");
}

}  // namespace
}  // namespace velkora::net
