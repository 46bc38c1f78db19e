// The submission document ("velkora.submission/1") a finished run becomes
// when it is shared: the record's shareable view reduced to listed fields,
// its creation time in UTC, scrubbed of home folders, paths and the user's
// and host's names, and closed by "payload_sha256", the digest the install
// key signs.
//
// Pure functions of their arguments (localScrubbers reads the environment
// and the host name); any thread.
#pragma once

#include <string>

#include "velkora/formats/scrub.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

inline constexpr const char* kSubmissionSchema = "velkora.submission/1";

// SHA-256 of the ASCII bytes of the map's canonical JSON, 64 lower-case
// hexadecimal characters.
std::string payloadDigest(const Map& document);

// "2026-12-20T09:15:00Z" for a text of the form YYYY-MM-DDTHH:MM:SS±HH[:]MM
// naming a real date and time (offsets below 24 hours, minutes below 60);
// null for anything else (fractional seconds, "Z", 30 February, 24:00, a
// result before year 1 or after 9999, not a text).
Value utcFromCreated(const Value& created);

// The document of the record (its sharedView) and the machine identity
// ({"machine_id", "scheme"}), scrubbed with `scrubbers`, "payload_sha256"
// last. Missing or mistyped record fields become null, empty maps or empty
// lists; a "targets" or "entries" that is present but not a list throws
// TypeError (as sharedView does).
Map buildSubmission(const Map& record, const Map& identity, const std::vector<Scrubber>& scrubbers);
// The same with this machine's localScrubbers.
Map buildSubmission(const Map& record, const Map& identity);

}  // namespace velkora
