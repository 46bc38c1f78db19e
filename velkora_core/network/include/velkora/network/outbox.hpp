// The outbox: signed submissions queued in data/outbox until they can be
// uploaded, the rules of what may be queued and sent, the receipts each
// reply leaves, and the flush that uploads the pending registration first
// and then the submissions, oldest first (OutboxLayout names the files).
//
// The flush here needs a poster (the HTTP POST of velkora_net, or a test's);
// everything else is files. One flush runs at a time in the process: a
// second one answers "upload already in progress". Documents are written
// whole through a temporary file and a rename; pending files change folders
// only by renaming.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/network/outbox_layout.hpp"

namespace velkora {

inline constexpr std::size_t kMaxPendingSubmissions = 200;
inline constexpr const char* kUserAgent = "Velkora/3.3.0";
// The time limit of each step of one upload (connect, reply, each chunk).
inline constexpr std::chrono::milliseconds kUploadStepLimit{10'000};
// Submission receipts keep this many characters (code points) of a reply.
inline constexpr std::size_t kReceiptResponseChars = 2000;
// Replies are read up to this many bytes, before they are decoded.
inline constexpr std::size_t kMaxReplyBytes = 65536;

// Why a record is not queued: "stopped run", "diagnostics run", "quick run",
// "terms not accepted" or "sharing off" (the first that holds), or none.
std::optional<std::string> notQueuedBecause(const Map& record, const std::filesystem::path& dataDir);

// Writes the signed submission `document(record)` to outbox/<id>.json
// (replacing an earlier one of the record) unless notQueuedBecause gives a
// reason, then deletes the oldest pending submissions beyond 200. Answers the
// file's path, or none when not queued. ArgumentError when the record's "id"
// is not a record id (isRecordId); document's failures pass on.
std::optional<std::filesystem::path> queueSubmission(const Map& record, const std::filesystem::path& dataDir,
                                                     const std::function<Map(const Map&)>& document);

// The regular files directly in the outbox whose names end in ".json", oldest
// first by modification time (names in byte order among equal times).
std::vector<std::filesystem::path> pendingSubmissions(const std::filesystem::path& dataDir);

struct SendPermission {
  bool allowed = false;
  std::optional<std::string> reason;  // "terms not accepted", "sharing is off", "results server not available yet"
};
SendPermission canSend(const std::filesystem::path& dataDir, const BuildConfig& config);

// The reason submissions wait on the registration: none while
// installs/pending.json exists; the conflict text while conflict.json
// exists; the refusal text (with the status of rejected.receipt, "?" when
// it cannot be read) while rejected.json exists; none otherwise.
std::optional<std::string> registrationProblem(const std::filesystem::path& dataDir);

// What one POST answered: the HTTP status, or none when the service could not
// be reached (the text then says why), and the reply's text.
struct PostReply {
  std::optional<int> status;
  std::string text;
};
// Posts `body` (JSON) to `url`, each step within `stepLimit`.
using PostFn =
    std::function<PostReply(const std::string& url, const std::string& body, std::chrono::milliseconds stepLimit)>;

struct FlushResult {
  int sent = 0;
  int rejected = 0;
  int failed = 0;
  std::size_t pending = 0;
  std::optional<std::string> reason;
  // {"sent", "rejected", "failed", "pending", "reason"}.
  Map toJson() const;
  friend bool operator==(const FlushResult&, const FlushResult&) = default;
};

// Uploads what waits: nothing unless canSend allows it and a submission is
// pending; the endpoint must pass checkUrl (EndpointRefused otherwise); the
// pending registration first (2xx: registered, 409: conflict, other 4xx but
// 408 and 429: rejected; anything else stops the flush with "offline" or
// "install registration not accepted yet (HTTP <n>)"); nothing more while
// registrationProblem gives a reason; then each pending submission oldest
// first (2xx: sent with its receipt; 4xx but 408 and 429: moved to rejected
// with its receipt; otherwise failed and left pending, and an unreachable
// service stops the loop). File-system failures pass on. `now` gives the
// receipts' "at" (seconds since the epoch).
FlushResult flushOutbox(const std::filesystem::path& dataDir, const BuildConfig& config, const PostFn& post,
                        const std::function<double()>& now = {});

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace velkora
