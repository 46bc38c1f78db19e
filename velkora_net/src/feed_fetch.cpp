/*
 * Gets the update feed in one request and parses it into an item. FeedHandler gathers the body
 * during the transfer, and fetchFeed answers nothing for a failed request, a status other than
 * 200, an oversized body or a parser that throws.
 */
#include "velkora/net/feed_fetch.hpp"

#include "velkora/formats/json_utf8.hpp"
#include "velkora/network/outbox.hpp"

namespace velkora::net {

namespace {

// Keeps a 200's body up to the cap; anything else is read to its end and
// dropped.
class FeedHandler final : public HttpHandler {
 public:
  void onHead(const HttpResponseHead& head) override { ok_ = head.status == 200; }
  bool onBody(std::string_view bytes) override {
    if (!ok_) return true;
    // Checked before appending, so the body never grows past the cap; a feed of exactly that size
    // still passes.
    if (body_.size() + bytes.size() > kMaxFeedBytes) {
      tooLarge_ = true;
      return false;
    }
    body_.append(bytes);
    return true;
  }
  std::optional<std::string> feed() const {
    if (!ok_ || tooLarge_) return std::nullopt;
    return body_;
  }

 private:
  bool ok_ = false;
  bool tooLarge_ = false;
  std::string body_;
};

}  // namespace

std::optional<UpdateItem> fetchFeed(HttpTransport& transport, const std::string& url,
                                    std::chrono::milliseconds stepLimit) {
  try {
    HttpRequest request;
    request.url = url;
    request.limits = {stepLimit, stepLimit, stepLimit};
    request.headers = {{"user-agent", kUserAgent}};
    FeedHandler handler;
    transport.perform(request, handler);
    const std::optional<std::string> feed = handler.feed();
    // Broken UTF-8 rejects the whole feed before the parser sees it.
    if (!feed || detail::invalidUtf8At(*feed)) return std::nullopt;
    return parseAppcast(*feed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velkora::net
