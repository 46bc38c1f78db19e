/*
 * Supplies the HTTP side of the outbox flush. The callback that flush gives to flushOutbox runs
 * httpPost over one transport, and httpPost turns a reply or an exception into a PostReply.
 */
#include "velkora/net/outbox_sender.hpp"

#include "velkora/network/submission.hpp"

namespace velkora::net {

PostReply httpPost(HttpTransport& transport, const std::string& url, const std::string& body,
                   std::chrono::milliseconds stepLimit) {
  try {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.limits = {stepLimit, stepLimit, stepLimit};
    request.headers = {
        {"content-type", "application/json"}, {"user-agent", kUserAgent}, {"X-Velkora-Schema", kSubmissionSchema}};
    CollectingHandler reply(kMaxReplyBytes);
    transport.perform(request, reply);
    // An HTTP error status takes this path too; only a request that threw has no status.
    return PostReply{reply.head().status, decodeUtf8Lossy(reply.body())};
  } catch (const std::exception& e) {
    return PostReply{std::nullopt, e.what()};
  }
}

FlushResult flush(const std::filesystem::path& dataDir, const BuildConfig& config,
                  std::shared_ptr<HttpTransport> transport, std::optional<std::chrono::milliseconds> stepLimit) {
  if (!transport) transport = makeCurlTransport();
  return flushOutbox(dataDir, config,
                     [&](const std::string& url, const std::string& body, std::chrono::milliseconds limit) {
                       // The caller's limit wins over the one passed by flushOutbox, and httpPost
                       // applies it to connecting, response and idle time alike.
                       return httpPost(*transport, url, body, stepLimit.value_or(limit));
                     });
}

}  // namespace velkora::net
