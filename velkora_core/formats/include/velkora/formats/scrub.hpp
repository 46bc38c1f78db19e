// Scrubbing of texts that leave the machine or reach a report: file paths
// become their last component, the user's home folder becomes "~", and the
// user and host names become "<redacted>" in free texts.
//
// All functions are pure and thread-safe; compiled scrubbers may be shared
// between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/formats/value.hpp"

namespace velkora {

// Replaces, in this order, home-relative paths (~/a/b), absolute POSIX paths
// of two or more components not preceded by a word character or one of
// . : ~ / \ -, drive-letter paths (C:\a\b or C:/a/b) and network-share paths
// (\\host\share\b) by their last component. A last component ends at white
// space or at one of " ' < > | : ; , ( ) * ?. Changes nothing else and never
// fails; thread-safe.
std::string scrubPaths(std::string_view text);

// One literal text to replace, ignoring case, wherever it stands on its own:
// a home folder followed by the end of a path component (a separator, white
// space, one of the characters that end a path in running text, or the end),
// so home "/home/al" leaves "/home/alan" alone; a name neither preceded nor
// followed by a word character or "-".
class Scrubber {
 public:
  enum class Kind { home, name };
  Scrubber(Kind kind, std::string_view literal);

  Kind kind() const noexcept { return kind_; }
  const std::string& literal() const noexcept { return literal_; }
  // "~" for a home folder, "<redacted>" for a name.
  const char* replacement() const noexcept;
  // Every match replaced; the text unchanged when it cannot be scanned.
  std::string apply(std::string_view text) const;

 private:
  struct Compiled;
  Kind kind_;
  std::string literal_;
  std::shared_ptr<const Compiled> compiled_;
};

// The home folder's scrubber first, when a home is given, is neither "~" nor
// "/" and is longer than 3 characters; then one per name: each name trimmed
// of blanks and the part of it before its first "." (a host's short name),
// names shorter than 3 characters dropped, longest first and names of equal
// length in byte order, each once.
std::vector<Scrubber> scrubbersFor(const std::optional<std::string>& home, const std::vector<std::string>& names);

// scrubbersFor of this machine: HOME (else USERPROFILE), the user name (USER,
// else USERNAME, else LOGNAME) and the host name.
std::vector<Scrubber> localScrubbers();

// A copy of the value in which every text has the home scrubbers applied,
// then scrubPaths, then, for texts under a free-text key ("error", "reason",
// "why", "not_comparable_because" or a key ending in "_error", at any depth
// below it), the name scrubbers. Keys, numbers, truth values and null are
// copied unchanged.
Value scrubPayload(const Value& value, const std::vector<Scrubber>& scrubbers);

}  // namespace velkora
