// What the command line's run says about sharing once the record is kept:
// whether its result was queued, and what the upload that follows answered.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "velkora/host/engine_host.hpp"

namespace velkora::cli {

// "Result queued for sharing." and, after uploading what waits, one line
// saying how the upload went; nothing when the result was not queued.
std::string sharingLines(const std::optional<UploadState>& queued, const std::optional<FlushResult>& upload,
                         const std::optional<UploadState>& after);

// Asks the host whether the kept record was queued and, if so, uploads and
// writes sharingLines to `out`; answers whether the submission is now sent.
bool reportSharing(host::LocalEngineHost& host, const Map& record, std::FILE* out);

}  // namespace velkora::cli
