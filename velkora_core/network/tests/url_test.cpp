// Results endpoints: the strict URL reading, checkUrl, installsUrl, the
// reserved .invalid names and the addresses built into the program.
#include "velkora/network/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velkora/definitions/build_config.hpp"
#include "velkora/test_support/expect.hpp"

namespace velkora {
namespace {

// Scheme and host are turned to lower case, while path, query and fragment keep theirs. A text
// that breaks a rule is refused as a whole and not repaired.
TEST(ParseUrl, ReadsAbsoluteUrlsStrictly) {
  const std::optional<Url> u = parseUrl("HTTPS://Results.Example.COM:8443/v1/Submissions?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "results.example.com");
  // The port stays text, as it was written in the URL.
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/v1/Submissions");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "top");
  // Putting the parts together again yields the normalized URL, not the input with its capitals.
  EXPECT_EQ(u->text(), "https://results.example.com:8443/v1/Submissions?x=1#top");
  // The host is held without the brackets of an IPv6 address; text() has to add them again, or the
  // port could not be told from the address.
  EXPECT_EQ(parseUrl("http://[::1]:80/x")->host, "::1");
  EXPECT_EQ(parseUrl("http://[::1]:80/x")->text(), "http://[::1]:80/x");
  // A missing path stays empty and is not turned into "/".
  EXPECT_EQ(parseUrl("http://h")->path, "");
  // User names before an "@" are refused outright, as are blanks, backslashes and percent signs in
  // the host. Ports 0 and 65536 lie just outside the accepted range.
  for (const char* bad :
       {"", "results.example.com/v1", "://h/", "https://", "https:///x", "https://a@b/", "https://user:pw@b/",
        "https://h:/x", "https://h:0/", "https://h:65536/", "https://h:8a/", "https://h%2e/", "https://h\\@x/",
        "https://h x/", "https://h/\tx", "https://[::1/", "https://[zz]/", "https://[::1]x/", "1http://h/"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseUrl(bad), std::nullopt);
  }
}

TEST(CheckUrl, HttpsOrPlainHttpToTheLoopbackOnly) {
  for (const char* ok : {"https://results.example.com/v1/submissions", "HTTPS://x.invalid/v1", "http://localhost/v1",
                         "http://LOCALHOST:8080/v1", "http://127.0.0.1:9/v1/submissions", "http://[::1]:5000/v1"}) {
    SCOPED_TRACE(ok);
    EXPECT_NO_THROW(checkUrl(ok));
  }
  for (const char* bad :
       {"http://results.example.com/v1", "http://127.0.0.1@elsewhere/v1", "http://localhost.elsewhere.com/v1",
        "http://localhost@elsewhere.com/", "http://127.0.0.2/v1", "http://127.0.0.1.nip.io/v1", "ftp://localhost/v1",
        "http://[::2]/v1", "http://localhost./v1", "not a url", ""}) {
    SCOPED_TRACE(bad);
    // The message repeats the input as given; for an empty one it ends after the colon and blank.
    EXPECT_EQ(test_support::messageOf<EndpointRefused>([&] { checkUrl(bad); }),
              std::string("results endpoint must be https: ") + bad);
  }
}

// A last segment "submissions", with or without a slash after it, gives way to "installs"; any
// other segment is kept and "installs" is added behind it. The query survives and the fragment is
// dropped: "/v1/submissions?key=a#f" becomes "/v1/installs?key=a".
TEST(InstallsUrl, ReplacesOrAppendsTheLastPathSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://r.example/v1/submissions", "https://r.example/v1/installs"},
      {"https://r.example:8443/v1/submissions?key=a#f", "https://r.example:8443/v1/installs?key=a"},
      {"https://r.example/v1/submissions/", "https://r.example/v1/installs"},
      {"https://r.example/v1/submit", "https://r.example/v1/submit/installs"},
      {"https://r.example/v1/", "https://r.example/v1/installs"},
      {"https://r.example", "https://r.example/installs"},
      {"http://127.0.0.1:9?x=1", "http://127.0.0.1:9/installs?x=1"},
      {"https://r.example/submissions2", "https://r.example/submissions2/installs"},
  };
  for (const auto& [endpoint, installs] : cases) EXPECT_EQ(installsUrl(endpoint), installs) << endpoint;
}

// The top-level name .invalid is reserved and never resolves. It must be the last label in full,
// in any case and with or without a final dot, so "xinvalid" does not count.
TEST(ReservedHosts, EveryNameUnderInvalid) {
  for (const char* h : {"invalid", "results.velkora.invalid", "A.B.INVALID", "x.invalid."})
    EXPECT_TRUE(isReservedInvalidHost(h)) << h;
  for (const char* h : {"invalid.example.com", "xinvalid", "127.0.0.1", "localhost", "example.invalidx", ""})
    EXPECT_FALSE(isReservedInvalidHost(h)) << h;
}

// The expected hosts come from macros set for the tests and not from the constants themselves, so
// a constant that drifts away from the configured host is noticed.
TEST(BuiltInAddresses, HttpsOnTheConfiguredHosts) {
  const std::pair<const char*, std::string> cases[] = {
      {kBuiltInResultsEndpoint, std::string("https://") + VELKORA_TEST_RESULTS_HOST + "/v1/submissions"},
      {kBuiltInComponentsUrl, std::string("https://") + VELKORA_TEST_DOWNLOAD_HOST + "/components"},
      {kUpdatesBaseUrl, std::string("https://") + VELKORA_TEST_DOWNLOAD_HOST + "/updates"},
      {kSiteUrl, std::string("https://") + VELKORA_TEST_SITE_HOST},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(address, expected);
    EXPECT_TRUE(parseUrl(address).has_value()) << address;
    // The built-in addresses must pass the same check as an endpoint given from outside.
    EXPECT_NO_THROW(checkUrl(address));
  }
}

}  // namespace
}  // namespace velkora
