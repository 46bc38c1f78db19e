// The outbox's sender: the HTTP POST of a submission or registration and
// the flush of velkora_core/network over it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "velkora/definitions/build_config.hpp"
#include "velkora/net/http.hpp"
#include "velkora/network/outbox.hpp"

namespace velkora::net {

// POSTs the JSON body with the upload's headers ("content-type"
// application/json, "user-agent" Velkora/3.3.0, "X-Velkora-Schema"
// velkora.submission/1), each step within `stepLimit`. The reply's first
// 65,536 bytes are kept and decoded as UTF-8 with replacements. Never throws:
// a failure answers no status and its text.
PostReply httpPost(HttpTransport& transport, const std::string& url, const std::string& body,
                   std::chrono::milliseconds stepLimit);

// flushOutbox with httpPost over `transport` (the curl transport when none);
// `stepLimit` replaces the upload's 10 s (tests).
FlushResult flush(const std::filesystem::path& dataDir, const BuildConfig& config,
                  std::shared_ptr<HttpTransport> transport = nullptr,
                  std::optional<std::chrono::milliseconds> stepLimit = std::nullopt);

}  // namespace velkora::net
