/*
 * Reads an appcast feed, picks the newest item in it and tells whether that item and the current
 * settings call for an update. parseAppcast searches the text for literal tags and does not parse
 * XML: an item's body goes through enclosureTag, shortVersionElement and attribute, and an item
 * without a version, a URL or a usable length is passed over. compareVersions orders the items and
 * also serves isUpdate, reading each dotted part as an integer of any length. UpdateGate::refusal
 * stands apart and looks only at its own fields.
 */
#include "velkora/network/update_feed.hpp"

#include <algorithm>
#include <vector>

#include "velkora/formats/text.hpp"

namespace velkora {

namespace {

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Python's regex word characters, near enough: ASCII letters, digits, "_"
// and any byte of a non-ASCII character.
bool isWordByte(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
}

// An integer as Python's int() reads a text: its sign and its digits without
// leading zeros (the digits "0" for zero), or none.
struct BigInt {
  bool negative = false;
  std::string digits;
};

// "1_000" gives "1000", "007" gives "7" and "-0" gives plain "0". lastDigit allows an underscore
// only between two digits, so "_1", "1__0" and "1_" give none.
std::optional<BigInt> parseInteger(std::string_view text) {
  text = trimBlanks(text);
  BigInt out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  bool lastDigit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out.digits += c;
      lastDigit = true;
    } else if (c == '_' && lastDigit) {
      lastDigit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!lastDigit) return std::nullopt;
  const auto first = out.digits.find_first_not_of('0');
  out.digits = first == std::string::npos ? "0" : out.digits.substr(first);
  if (out.digits == "0") out.negative = false;
  return out;
}

int compareInts(const BigInt& a, const BigInt& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  // Without leading zeros the longer number is the larger, and equal lengths compare as text: "10"
  // beats "9" by its length.
  int magnitude = a.digits.size() != b.digits.size() ? (a.digits.size() < b.digits.size() ? -1 : 1)
                  : a.digits.compare(b.digits) < 0   ? -1
                  : a.digits.compare(b.digits) > 0   ? 1
                                                     : 0;
  return a.negative ? -magnitude : magnitude;
}

std::vector<BigInt> versionParts(std::string_view version) {
  std::vector<BigInt> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = version.find('.', at);
    const std::optional<BigInt> part = parseInteger(version.substr(at, dot == std::string_view::npos ? dot : dot - at));
    // One bad part turns the whole version into -1, which sorts below versions made of numbers
    // from 0 up: "1.2b" loses to "0". An empty part, as in "1..2" or "1.", is bad too.
    if (!part) return {BigInt{true, "1"}};
    parts.push_back(*part);
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

// The value of `name="..."` in a tag where the name follows a blank.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  for (std::size_t at = tag.find(needle); at != std::string_view::npos; at = tag.find(needle, at + 1)) {
    // Without this check a search for url would also match the end of a longer name such as
    // baseurl.
    if (at != 0 && !isBlank(tag[at - 1])) continue;
    const std::size_t start = at + needle.size();
    const std::size_t end = tag.find('"', start);
    if (end == std::string_view::npos) continue;
    return std::string(tag.substr(start, end - start));
  }
  return std::nullopt;
}

// The first "<enclosure" tag (a whole word) up to its ">".
std::optional<std::string_view> enclosureTag(std::string_view body) {
  constexpr std::string_view open = "<enclosure";
  for (std::size_t at = body.find(open); at != std::string_view::npos; at = body.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    // Passes over longer names such as "<enclosures".
    if (after < body.size() && isWordByte(body[after])) continue;
    const std::size_t close = body.find('>', after);
    if (close == std::string_view::npos) return std::nullopt;
    return body.substr(at, close - at + 1);
  }
  return std::nullopt;
}

std::optional<std::string> shortVersionElement(std::string_view body) {
  constexpr std::string_view open = "<sparkle:shortVersionString>";
  constexpr std::string_view close = "</sparkle:shortVersionString>";
  for (std::size_t at = body.find(open); at != std::string_view::npos; at = body.find(open, at + 1)) {
    const std::size_t start = at + open.size();
    const std::size_t lt = body.find('<', start);
    // An empty element, or one with another tag before its closing tag, is passed over and the
    // search goes on.
    if (lt == std::string_view::npos || lt == start) continue;
    if (body.substr(lt, close.size()) != close) continue;
    return std::string(body.substr(start, lt - start));
  }
  return std::nullopt;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement is not itself replaced within the
  // same call.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string updateFeedUrl(std::string_view channel) {
  return std::string(kUpdatesBaseUrl) + "/" + std::string(channel) + "/appcast.xml";
}

std::optional<UpdateItem> parseAppcast(std::string_view feed) {
  std::optional<UpdateItem> best;
  constexpr std::string_view open = "<item>", close = "</item>";
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = feed.find(open, at);
    if (start == std::string_view::npos) break;
    const std::size_t end = feed.find(close, start + open.size());
    if (end == std::string_view::npos) break;
    const std::string_view body = feed.substr(start + open.size(), end - start - open.size());
    at = end + close.size();

    const std::optional<std::string_view> tag = enclosureTag(body);
    if (!tag) continue;
    // The element wins over the enclosure's attribute, which counts only when no usable element is
    // found.
    std::string version =
        shortVersionElement(body).value_or(attribute(*tag, "sparkle:shortVersionString").value_or(""));
    std::string url = attribute(*tag, "url").value_or("");
    // The ampersand comes last, so that "&amp;lt;" ends as the text "&lt;" and is not decoded
    // twice into "<".
    for (const auto& [entity, text] :
         {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
      replaceAll(url, entity, text);
    }
    const std::optional<std::string> lengthText = attribute(*tag, "length");
    const std::optional<BigInt> length = lengthText ? parseInteger(*lengthText) : std::nullopt;
    // A length beyond 64 bits names no real package.
    const bool lengthFits = length && length->digits.size() <= 18;
    if (version.empty() || url.empty() || !lengthFits) continue;
    UpdateItem item{std::string(trimBlanks(version)), url,
                    (length->negative ? -1 : 1) * static_cast<std::int64_t>(std::stoll(length->digits)),
                    attribute(*tag, "sparkle:edSignature").value_or("")};
    // Only a strictly newer item replaces the best one, so among equal versions the first in the
    // feed is kept.
    if (!best || compareVersions(item.version, best->version) == 1) best = std::move(item);
  }
  return best;
}

int compareVersions(std::string_view a, std::string_view b) {
  const std::vector<BigInt> pa = versionParts(a), pb = versionParts(b);
  const BigInt zero{false, "0"};
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // The shorter version is filled up with zeros, so "1.2" equals "1.2.0".
    const int c = compareInts(i < pa.size() ? pa[i] : zero, i < pb.size() ? pb[i] : zero);
    if (c != 0) return c;
  }
  return 0;
}

bool isUpdate(const std::optional<UpdateItem>& item) {
  return item.has_value() && compareVersions(item->version, kRunningVersion) == 1;
}

// Returns the first reason that applies, and none when the update may go ahead. manual stands in
// for autoUpdate only; it does not lift the build, terms or busy checks.
std::optional<std::string> UpdateGate::refusal() const {
  if (config == nullptr || config->isDevelopment() || !isSlimBuild(*config)) return "this build does not update itself";
  if (!termsAccepted) return "the Terms have not been accepted";
  if (busy) return "a benchmark or download is running";
  if (autoUpdate || manual) return std::nullopt;
  return "update checks are off";
}

}  // namespace velkora
