// A run's submission as the report and the home screen show it, read from
// the outbox of the data folder: queued (data/outbox/<id>.json), sent
// (data/outbox/sent/<id>.json holding the service's receipt) or rejected
// (data/outbox/rejected/<id>.json).
//
// Reads only; every call looks at the disk again. Safe on any thread, but a
// flush running at the same time may move a file between two calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

// A record id that may name an outbox file or part of an address: one or
// more ASCII letters, digits, "_" and "-".
bool isRecordId(std::string_view id) noexcept;

// "sent", "rejected" or "queued": the first of sent/<id>.json,
// rejected/<id>.json and <id>.json in the outbox that exists; none when none
// does or the id is not a record id.
std::optional<std::string> submissionStatus(std::string_view recordId, const std::filesystem::path& dataDir);

// The "receipt" map of sent/<id>.json; none when the file is missing,
// unreadable, not JSON or holds no map there.
std::optional<Map> sentReceipt(std::string_view recordId, const std::filesystem::path& dataDir);

// "XXXX-XXXX-XXXX": the first 12 characters of a hexadecimal digest in upper
// case. None for none, and for a text that is shorter or holds anything but
// hexadecimal digits.
std::optional<std::string> verificationCodeOf(const std::optional<std::string>& digest);

struct UploadState {
  std::string status;                        // "sent", "rejected" or "queued"
  std::optional<std::string> receiptDigest;  // the service's "receipt_sha256", sent only

  std::optional<std::string> verificationCode() const { return verificationCodeOf(receiptDigest); }
  // The public result page (kSiteUrl + "/verify/" + code) of a sent
  // submission with a verification code; none otherwise.
  std::optional<std::string> url() const;

  friend bool operator==(const UploadState&, const UploadState&) = default;
};

// The state of the record's submission: none when it was never queued. A
// sent receipt whose "response" text is not JSON, not a map, or has no text
// "receipt_sha256" gives a state without digest.
std::optional<UploadState> uploadStateOf(std::string_view recordId, const std::filesystem::path& dataDir);

}  // namespace velkora
