// The addresses the network services talk to: a strict reading of absolute
// http(s) URLs, the check a results endpoint must pass, and the registration
// endpoint beside it. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velkora/formats/errors.hpp"

namespace velkora {

// An absolute URL as read by parseUrl: scheme and host in lower case (an
// IPv6 host without its brackets), the port's digits (empty when absent),
// the path (empty when absent), the query and fragment without their "?"
// and "#" (none when absent).
struct Url {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL written back: scheme, "://", the host (bracketed when it holds
  // a ":"), ":" and the port when there is one, path, query and fragment.
  std::string text() const;
};

// "<scheme>://<host>[:<port>][<path>][?<query>][#<fragment>]" with a scheme
// of letters, digits, "+", "-" and "."; a host of letters, digits, "-" and
// "." or a bracketed IPv6 address; a port of at most five digits (1 to
// 65535). None for anything else: user information ("a@b"), percent signs
// or back slashes in the host, blanks or control characters anywhere.
std::optional<Url> parseUrl(std::string_view text);

// A results endpoint that may not be used. Text: the message.
class EndpointRefused : public Error {
 public:
  explicit EndpointRefused(std::string message) : Error(message, message) {}
  const char* className() const noexcept override { return "EndpointRefused"; }
};

// Accepts https, and http only to the loopback hosts "localhost",
// "127.0.0.1" and "::1"; anything else (look-alike hosts, user information,
// what parseUrl refuses) throws EndpointRefused "results endpoint must be
// https: <url>".
void checkUrl(std::string_view url);

// The registration endpoint: the endpoint with its last path segment
// "submissions" replaced by "installs", or "installs" appended to any other
// path; scheme, host, port and query kept, a fragment dropped. A text that
// is no URL is returned with "/installs" appended.
std::string installsUrl(std::string_view endpoint);

// The host names under the reserved top-level domain "invalid" (RFC 2606),
// which never resolve: the HTTP layer answers them as unreachable without a
// name look-up.
bool isReservedInvalidHost(std::string_view host) noexcept;

}  // namespace velkora
