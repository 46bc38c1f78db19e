/*
 * Splits a URL into its parts, puts it back together and applies the endpoint rules that rest on
 * those parts. parseUrl returns none for text it does not accept, and otherwise gives a lowercased
 * scheme and host and a port without leading zeros. checkUrl relies on that form and compares
 * plain strings, while installsUrl changes the path and joins the parts again through Url::text.
 */
#include "velkora/network/url.hpp"

#include <algorithm>
#include <cctype>

namespace velkora {

namespace {

bool isAlnum(char c) noexcept { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool printable(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // The space and the control characters fail; bytes above 0x7f pass.
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

}  // namespace

std::string Url::text() const {
  // An IPv6 host is stored without its brackets; a colon in the host shows that they must be put
  // back.
  std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (!port.empty()) out += ":" + port;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parseUrl(std::string_view text) {
  if (!printable(text)) return std::nullopt;
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }))
    return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  Url url;
  url.scheme = lower(scheme);
  std::string_view hostPart = authority;
  std::string_view portPart;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
  // gives host "::1" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view v6 = authority.substr(1, close - 1);
    if (v6.empty() || !std::all_of(v6.begin(), v6.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return std::nullopt;
    url.host = lower(v6);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portPart = after.substr(1);
      if (portPart.empty()) return std::nullopt;
    }
  } else {
    const std::size_t portColon = authority.rfind(':');
    if (portColon != std::string_view::npos) {
      hostPart = authority.substr(0, portColon);
      portPart = authority.substr(portColon + 1);
      if (portPart.empty()) return std::nullopt;
    }
    if (hostPart.empty() ||
        !std::all_of(hostPart.begin(), hostPart.end(), [](char c) { return isAlnum(c) || c == '-' || c == '.'; }))
      return std::nullopt;
    url.host = lower(hostPart);
  }
  if (!portPart.empty()) {
    // The limit of five digits keeps stoi in range, and to_string drops leading zeros: "00443"
    // becomes "443".
    if (portPart.size() > 5 || !std::all_of(portPart.begin(), portPart.end(),
                                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    const int port = std::stoi(std::string(portPart));
    if (port < 1 || port > 65535) return std::nullopt;
    url.port = std::to_string(port);
  }
  // The fragment is cut off first because a "?" after the "#" belongs to it: "/a?b#c?d" gives
  // query "b" and fragment "c?d".
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  return url;
}

void checkUrl(std::string_view text) {
  const std::optional<Url> url = parseUrl(text);
  // https is accepted for any host that parses, http only for this machine itself. parseUrl stored
  // the host without brackets, hence the bare "::1".
  const bool ok =
      url && (url->scheme == "https" ||
              (url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "::1")));
  if (!ok) throw EndpointRefused("results endpoint must be https: " + std::string(text));
}

std::string installsUrl(std::string_view endpoint) {
  std::optional<Url> url = parseUrl(endpoint);
  if (!url) return std::string(endpoint) + "/installs";
  // Trailing slashes go first, so "/v1/submissions/" becomes "/v1/installs". "/api" becomes
  // "/api/installs" and an empty path "/installs"; the query is kept and the fragment dropped.
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  // A view into path, so it must not be read once path has changed.
  const std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (last == "submissions") {
    path.replace(path.size() - last.size(), last.size(), "installs");
  } else {
    path += "/installs";
  }
  url->path = path;
  url->fragment.reset();
  return url->text();
}

bool isReservedInvalidHost(std::string_view host) noexcept {
  std::string h = lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // Matches the reserved name invalid and names under it: "x.invalid." counts, "notinvalid" does
  // not.
  return h == "invalid" || h.ends_with(".invalid");
}

}  // namespace velkora
