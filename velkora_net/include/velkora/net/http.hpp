// The HTTP client the downloader, the outbox and the update feed share: one
// request at a time per call, its response streamed to a handler, custom
// headers, no automatic decompression, TLS verification on, no redirects
// followed, a time limit for each step and an abort from another thread.
//
// HttpTransport is the seam: the curl transport talks to the network, tests
// may put anything in its place. Hosts under the reserved domain .invalid
// are answered as unreachable without a name look-up.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/formats/errors.hpp"

namespace velkora::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The value of the first header of that name (compared ignoring case).
std::optional<std::string> findHeader(const std::vector<HttpHeader>& headers, std::string_view name);

// Each step's limit: connecting (TCP and TLS), the response's head once the
// connection stands, and the silence between two pieces of the body.
struct HttpLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds response{15'000};
  std::chrono::milliseconds idle{15'000};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent with a content length when the method is not GET
  HttpLimits limits;
};

struct HttpResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// Receives one response as it arrives, on the thread that performs the
// request: the head once, then the body piece by piece. A handler that
// answers false stops the reading (the request then ends without error); one
// that throws ends the request and its exception passes on.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void onHead(const HttpResponseHead& head) = 0;
  virtual bool onBody(std::string_view bytes) = 0;
};

// A network failure: no connection, a refused certificate, a time limit, a
// broken transfer or an abort. Its text says which.
class HttpError : public Error {
 public:
  enum class Kind { unreachable, timeout, tls, transfer, aborted };
  HttpError(Kind kind, std::string message) : Error(message, message), kind_(kind) {}
  const char* className() const noexcept override { return "HttpError"; }
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

inline constexpr const char* kAbortedMessage = "Request has been aborted";

// Lets another thread abort a request: once abort() was called, a request
// performed with the token ends with HttpError "Request has been aborted",
// at once when it is under way and before it starts otherwise. Thread-safe.
class HttpAbort {
 public:
  void abort();
  bool aborted() const noexcept { return aborted_.load(); }

  // For transports: `wake` is called (under the token's lock) when abort()
  // comes while a request is under way; cleared with none.
  void setWaker(std::function<void()> wake);

 private:
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Performs the request, feeding the handler. HttpError for network
  // failures; the handler's exceptions pass on. The connection is closed
  // before this returns or throws. May be called from several threads at
  // once, each with its own request.
  virtual void perform(const HttpRequest& request, HttpHandler& handler, HttpAbort* abort = nullptr) = 0;
};

struct CurlTransportOptions {
  // Certificates to trust in place of the system's (tests of TLS only).
  std::optional<std::filesystem::path> caFile;
};

// The transport over libcurl.
std::shared_ptr<HttpTransport> makeCurlTransport(CurlTransportOptions options = {});

// A handler that keeps the head and the first `maxBodyBytes` of the body;
// the rest is read and dropped.
class CollectingHandler final : public HttpHandler {
 public:
  explicit CollectingHandler(std::size_t maxBodyBytes = SIZE_MAX) : max_(maxBodyBytes) {}
  void onHead(const HttpResponseHead& head) override { head_ = head; }
  bool onBody(std::string_view bytes) override;

  const HttpResponseHead& head() const noexcept { return head_; }
  const std::string& body() const noexcept { return body_; }

 private:
  std::size_t max_;
  HttpResponseHead head_;
  std::string body_;
};

}  // namespace velkora::net
