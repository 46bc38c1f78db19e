// The update feed: the appcast on the download host whose items offer
// released versions, the best offer in it, version comparison with this
// version ("3.3.0") and the gate that decides whether a check may run.
// Nothing is ever installed from a feed: this platform's application does
// not replace itself. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/definitions/build_config.hpp"

namespace velkora {

inline constexpr const char* kRunningVersion = "3.3.0";
// Feeds are read whole up to this size; a larger one offers nothing.
inline constexpr std::size_t kMaxFeedBytes = std::size_t{4} << 20;

struct UpdateItem {
  std::string version;      // the offer's short version, trimmed
  std::string url;          // the package address, entities decoded
  std::int64_t length = 0;  // the package's bytes
  std::string edSignature;  // base64 Ed25519 signature of the package, or empty
  friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// kUpdatesBaseUrl + "/" + channel + "/appcast.xml" ("macos", "macos-zip").
std::string updateFeedUrl(std::string_view channel);

// The best item of a feed: items ("<item>...</item>") whose first enclosure
// tag has a url and a length that is an integer, and that carry a version
// (a <sparkle:shortVersionString> element, else the enclosure's attribute);
// among them the first one of the highest version. None when none qualifies.
std::optional<UpdateItem> parseAppcast(std::string_view feed);

// -1, 0 or 1 as `a` is older, the same or newer than `b`: the versions split
// at "." into integers (Python's int(): sign, digits with single "_"
// between them, blanks around), missing parts 0. A version with any part
// that is no integer counts as the single part -1. Parts of any length
// compare exactly.
int compareVersions(std::string_view a, std::string_view b);

// An item newer than kRunningVersion.
bool isUpdate(const std::optional<UpdateItem>& item);

struct UpdateGate {
  const BuildConfig* config = nullptr;
  bool termsAccepted = false;
  bool autoUpdate = true;  // the setting "auto_update" is not false
  bool busy = false;       // a run or a component download is going on
  std::string publicKey;   // the update public key (base64)
  bool manual = false;     // the user asked for this check

  // Why a check may not run now, or none when it may: a development or a
  // build that is not slim "does not update itself"; then the terms, a run or
  // download going on, and automatic checks switched off.
  std::optional<std::string> refusal() const;
};

}  // namespace velkora
