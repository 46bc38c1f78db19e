// The curl transport: one easy handle per request driven by a multi handle,
// so that the step limits are our own (in milliseconds) and an abort wakes
// the wait at once.
#include "velkora/net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

#include "velkora/formats/scope_guard.hpp"
#include "velkora/network/url.hpp"

namespace velkora::net {

namespace {

using Clock = std::chrono::steady_clock;

// The casts matter: tolower is undefined for negative values, which a plain char above 127 can be.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Also turns the bare line break that ends a head into an empty view, which onHeaderLine relies
// on.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Transports may be created on several threads, and the flag lets the process-wide setup of curl
// run once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host curl will connect to, as curl itself reads the URL.
std::optional<std::string> hostOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  ScopeGuard freeUrl([u] { curl_url_cleanup(u); });
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  std::string out(host);
  curl_free(host);
  return out;
}

// One request under way: the state the callbacks share with the loop.
struct Transfer {
  HttpHandler* handler = nullptr;
  int status = 0;
  std::vector<HttpHeader> headers;
  // Set when the handler has been given its head. It also switches the loop from the deadline for
  // the head to the idle limit.
  bool headDone = false;
  bool stoppedByHandler = false;
  // An exception must not pass through curl's C code, so the callbacks park it here and perform
  // throws it again after the loop.
  std::exception_ptr handlerError;
  Clock::time_point lastActivity = Clock::now();

  void deliverHead() {
    if (headDone) return;
    // Set before the call, so a handler that throws from onHead is not given the head a second
    // time.
    headDone = true;
    HttpResponseHead head{status, headers};
    handler->onHead(head);
  }
};

// Collects the head line by line and hands it over at the blank line. After a 100 the blank line
// delivers nothing, and the following status line clears the headers, so the handler sees only the
// final answer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  t->lastActivity = Clock::now();
  try {
    const std::string_view line = trimLine(std::string_view(data, bytes));
    if (line.starts_with("HTTP/")) {
      // A new head: a final one after interim (1xx) answers.
      t->headers.clear();
      const std::size_t space = line.find(' ');
      // Takes the three characters after the first space: "HTTP/1.1 206 Partial Content" gives
      // 206. A line without a space gives 0.
      t->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line.empty()) {
      if (t->status >= 200) t->deliverHead();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.push_back(
          {std::string(trimLine(line.substr(0, colon))), std::string(trimLine(line.substr(colon + 1)))});
    }
  } catch (...) {
    t->handlerError = std::current_exception();
    // Fewer bytes than were offered make curl end the transfer with a write error.
    return 0;
  }
  return bytes;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  t->lastActivity = Clock::now();
  try {
    // Does nothing if the head is already out; otherwise it makes sure that the handler gets
    // onHead before its first onBody.
    t->deliverHead();
    if (!t->handler->onBody(std::string_view(data, bytes))) {
      // Returning 0 looks like a write error to curl; this mark lets perform tell a handler that
      // has had enough from a real failure.
      t->stoppedByHandler = true;
      return 0;
    }
  } catch (...) {
    t->handlerError = std::current_exception();
    return 0;
  }
  return bytes;
}

// Sorts curl's codes into the kinds callers can tell apart; a code not named here counts as a
// transfer error.
HttpError::Kind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpError::Kind::unreachable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return HttpError::Kind::tls;
    default: return HttpError::Kind::transfer;
  }
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportOptions options) : options_(std::move(options)) { globalInit(); }

  // Blocks until the request is over and calls the handler on this same thread. An HTTP error
  // status is not an exception: it reaches the handler as a head like the others. The request and
  // the handler must live until the call returns.
  void perform(const HttpRequest& request, HttpHandler& handler, HttpAbort* abort) override {
    if (abort != nullptr && abort->aborted()) throw HttpError(HttpError::Kind::aborted, kAbortedMessage);
    const std::optional<std::string> host = hostOf(request.url);
    if (!host) throw HttpError(HttpError::Kind::unreachable, "URL using bad/illegal format: " + request.url);
    // Refused before curl starts, so no name lookup is made for such a host.
    if (isReservedInvalidHost(*host)) {
      throw HttpError(HttpError::Kind::unreachable, "Could not resolve host: " + *host + " (a reserved name)");
    }

    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    // The order matters. The waker goes first, since it uses the multi handle and may be called
    // from another thread; setWaker waits for an abort in progress. The easy handle then leaves
    // the multi handle before either is freed, and the header list goes after the handle that
    // refers to it.
    ScopeGuard cleanUp([&] {
      if (abort != nullptr) abort->setWaker(nullptr);
      if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (multi != nullptr) curl_multi_cleanup(multi);
      curl_slist_free_all(headers);
    });
    if (easy == nullptr || multi == nullptr) throw HttpError(HttpError::Kind::transfer, "cannot start an HTTP request");

    Transfer transfer;
    transfer.handler = &handler;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would not work with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed; its 3xx status goes to the handler.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Leaves the body as it was sent, so a handler that finds a content encoding in the head gets
    // the encoded bytes.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The loopback is never reached through a proxy.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    if (options_.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile->c_str());
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      // The size is given explicitly because curl would otherwise measure the body up to its first
      // zero byte. The body itself is not copied and must stay unchanged during the transfer.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    // curl adds "Expect: 100-continue" to larger bodies; the services answer at once.
    headers = curl_slist_append(headers, "Expect:");
    for (const HttpHeader& h : request.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_multi_add_handle(multi, easy);
    if (abort != nullptr) {
      abort->setWaker([multi] { curl_multi_wakeup(multi); });
      // An abort between the first check and setWaker had no waker to call, so the flag is read
      // again.
      if (abort->aborted()) throw HttpError(HttpError::Kind::aborted, kAbortedMessage);
    }

    // One deadline covers connecting and waiting for the head: with 10 s for each, the head must
    // be complete within 20 s. Single header lines do not extend it.
    const Clock::time_point headDeadline = Clock::now() + request.limits.connect + request.limits.response;
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      if (CURLMsg* msg = nullptr; running == 0) {
        int left = 0;
        // Once nothing is running, the outcome of the transfer is in curl's message queue, not in
        // the return value of perform.
        while ((msg = curl_multi_info_read(multi, &left)) != nullptr) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (abort != nullptr && abort->aborted()) throw HttpError(HttpError::Kind::aborted, kAbortedMessage);
      const Clock::time_point now = Clock::now();
      // After the head each chunk moves the deadline on, so a long download may take as long as it
      // likes while data keeps coming.
      const Clock::time_point deadline = transfer.headDone ? transfer.lastActivity + request.limits.idle : headDeadline;
      if (now >= deadline) {
        throw HttpError(HttpError::Kind::timeout,
                        transfer.headDone
                            ? "no data for " + std::to_string(request.limits.idle.count()) + " ms"
                            : "no response within " +
                                  std::to_string((request.limits.connect + request.limits.response).count()) + " ms");
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // A remainder of 0.4 ms is cut to 0 and raised to 1, so the loop does not spin; 1500 ms is
      // capped at 1000 and the deadline is looked at again.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
    }
    // Comes before the result is judged, because curl reports a handler's exception only as a
    // write error and the real cause would be lost.
    if (transfer.handlerError) std::rethrow_exception(transfer.handlerError);
    if (abort != nullptr && abort->aborted()) throw HttpError(HttpError::Kind::aborted, kAbortedMessage);
    // The handler stopped by choice, so the request counts as done and the caller asks the handler
    // what it found.
    if (result == CURLE_WRITE_ERROR && transfer.stoppedByHandler) return;
    if (result != CURLE_OK) {
      const std::string why = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
      throw HttpError(kindOf(result), why);
    }
    // A transfer can succeed without the callbacks having delivered a head; the handler then gets
    // it here, with the status curl recorded.
    if (!transfer.headDone) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      transfer.status = static_cast<int>(code);
      transfer.deliverHead();
    }
  }

 private:
  CurlTransportOptions options_;
};

}  // namespace

// Names are compared without regard to case, and the first of several equal headers wins.
std::optional<std::string> findHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void HttpAbort::abort() {
  std::lock_guard lock(mutex_);
  // Set before the wake, so the loop finds the flag when it comes out of its wait. It stays set,
  // and a later request with the same object is refused at once.
  aborted_.store(true);
  if (wake_) wake_();
}

void HttpAbort::setWaker(std::function<void()> wake) {
  // The same lock as in abort: once this returns, the previous waker is neither running nor able
  // to be called.
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool CollectingHandler::onBody(std::string_view bytes) {
  // With a limit of 65,536 and 65,000 bytes held, a chunk of 1000 adds 536. The rest is read and
  // dropped, so the transfer still ends normally.
  if (body_.size() < max_) body_.append(bytes.substr(0, std::min(bytes.size(), max_ - body_.size())));
  return true;
}

std::shared_ptr<HttpTransport> makeCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace velkora::net
