/*
 * Uploads waiting results after a record is kept and words the outcome. reportSharing reads the
 * record's upload state before and after the flush, and sharingLines turns both into text.
 */
#include "velkora/cli/run_sharing.hpp"

namespace velkora::cli {

std::string sharingLines(const std::optional<UploadState>& queued, const std::optional<FlushResult>& upload,
                         const std::optional<UploadState>& after) {
  if (!queued || queued->status != "queued") return "";
  std::string out = "Result queued for sharing.\n";
  // The state after the flush decides; the flush's own reason is used only when the record was
  // neither sent nor rejected.
  if (after && after->status == "sent") {
    out += "Upload: sent";
    if (const auto code = after->verificationCode()) out += "; verification code " + *code;
    return out + ".\n";
  }
  if (after && after->status == "rejected") return out + "Upload: the results service refused it.\n";
  const std::string why = upload && upload->reason ? *upload->reason : "not sent";
  return out + "Upload: " + why + "; it stays in the outbox for the next upload.\n";
}

bool reportSharing(host::LocalEngineHost& host, const Map& record, std::FILE* out) {
  const std::optional<UploadState> queued = host.uploadState(record);
  if (!queued || queued->status != "queued") return false;
  std::optional<FlushResult> upload;
  try {
    upload = host.flush();
  } catch (const std::exception& e) {
    // A flush that throws becomes a result with a reason, so the run still reports and ends
    // normally.
    upload = FlushResult{};
    upload->reason = e.what();
  }
  const std::optional<UploadState> after = host.uploadState(record);
  std::fputs(sharingLines(queued, upload, after).c_str(), out);
  std::fflush(out);
  return after && after->status == "sent";
}

}  // namespace velkora::cli
