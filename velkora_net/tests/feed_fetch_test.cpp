// The update feed's fetch on loopback: statuses, the 4 MiB cap, UTF-8.
#include "velkora/net/feed_fetch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "loopback_server.hpp"

namespace velkora::net {
namespace {

using testing::LoggedRequest;
using testing::LoopbackServer;
using testing::Reply;

// Serves small feeds from a loopback server and checks that fetchFeed() gives an item for a sound
// reply and nullopt for the failures tried here, without throwing. The same valid item is in every
// body, so a nullopt comes from the size, encoding or status.
const std::string kItem =
    "<item><enclosure url=\"https://d.example/V.pkg\" length=\"10\" sparkle:shortVersionString=\"3.4.0\"/></item>";

// A feed of exactly `size` bytes: the item, then blanks inside a comment.
std::string feedOf(std::size_t size) {
  const std::string head = "<rss>" + kItem + "<!--";
  const std::string tail = "--></rss>";
  // size must be at least head and tail together, or the unsigned subtraction wraps round to a
  // huge count.
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST(FetchFeed, TheBestItemOfAGoodFeedAndNothingOtherwise) {
  const std::string atCap = feedOf(4 * 1024 * 1024);
  // One byte over, so the two feeds fix the limit as inclusive.
  const std::string overCap = feedOf(4 * 1024 * 1024 + 1);
  LoopbackServer server([&](const LoggedRequest& r) {
    if (r.path == "/ok") return Reply{200, {}, "<rss>" + kItem + "</rss>"};
    if (r.path == "/at-cap") return Reply{200, {}, atCap};
    if (r.path == "/over-cap") return Reply{200, {}, overCap};
    // The byte 0xFF cannot occur in UTF-8.
    if (r.path == "/bad-utf8") return Reply{200, {}, "<rss>\xFF" + kItem + "</rss>"};
    return Reply{404, {}, "<rss>" + kItem + "</rss>"};
  });
  const auto http = makeCurlTransport();
  const std::optional<UpdateItem> item = fetchFeed(*http, server.url("/ok"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->version, "3.4.0");
  EXPECT_EQ(server.log().at(0).header("user-agent"), "Velkora/3.3.0");
  EXPECT_TRUE(fetchFeed(*http, server.url("/at-cap")).has_value());
  EXPECT_EQ(fetchFeed(*http, server.url("/over-cap")), std::nullopt);
  EXPECT_EQ(fetchFeed(*http, server.url("/bad-utf8")), std::nullopt);
  EXPECT_EQ(fetchFeed(*http, server.url("/missing")), std::nullopt);
  // Nothing listens on port 1, so a refused connection gives nullopt too.
  EXPECT_EQ(fetchFeed(*http, "http://127.0.0.1:1/x"), std::nullopt);
  EXPECT_EQ(fetchFeed(*http, updateFeedUrl("macos")), std::nullopt);  // the built-in host lies under .invalid
}

}  // namespace
}  // namespace velkora::net
