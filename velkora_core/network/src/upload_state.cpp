/*
 * Works out from the outbox files how far a record's upload has got and which verification code
 * and page belong to it. uploadStateOf ties the steps together: submissionStatus finds the file,
 * sentReceipt loads the receipt of a sent record, and the digest is taken from the reply stored in
 * that receipt. verificationCodeOf shortens a digest into a code, and UploadState::url gives a
 * page for a code only once the record is sent.
 */
#include "velkora/network/upload_state.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "files.hpp"
#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/network/outbox_layout.hpp"

namespace velkora {

namespace fs = std::filesystem;

// Neither "/" nor "." is allowed, so an id used in a path cannot add a folder or climb out with
// "..".
bool isRecordId(std::string_view id) noexcept {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<std::string> submissionStatus(std::string_view recordId, const fs::path& dataDir) {
  if (!isRecordId(recordId)) return std::nullopt;
  const OutboxLayout outbox(dataDir);
  const std::pair<fs::path, const char*> places[] = {
      {outbox.sent(recordId), "sent"}, {outbox.rejected(recordId), "rejected"}, {outbox.pending(recordId), "queued"}};
  // The order settles a record found in several places: sent wins over rejected, and rejected over
  // queued. A lookup error counts as not found.
  for (const auto& [path, status] : places) {
    std::error_code ec;
    if (fs::exists(path, ec)) return std::string(status);
  }
  return std::nullopt;
}

std::optional<Map> sentReceipt(std::string_view recordId, const fs::path& dataDir) {
  if (!isRecordId(recordId)) return std::nullopt;
  std::optional<Map> doc = network_files::readJsonObject(OutboxLayout(dataDir).sent(recordId));
  if (!doc) return std::nullopt;
  Value* receipt = doc->find("receipt");
  if (receipt == nullptr || !receipt->isMap()) return std::nullopt;
  return std::move(receipt->asMap());
}

std::optional<std::string> verificationCodeOf(const std::optional<std::string>& digest) {
  if (!digest || digest->size() < 12) return std::nullopt;
  // The whole digest must be hex, not just the twelve characters used. "0123456789abcdef" gives
  // "0123-4567-89AB".
  if (!std::all_of(digest->begin(), digest->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  std::string code;
  for (std::size_t i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) code += '-';
    code += static_cast<char>(std::toupper(static_cast<unsigned char>((*digest)[i])));
  }
  return code;
}

std::optional<std::string> UploadState::url() const {
  const std::optional<std::string> code = verificationCode();
  if (status != "sent" || !code) return std::nullopt;
  return std::string(kSiteUrl) + "/verify/" + *code;
}

std::optional<UploadState> uploadStateOf(std::string_view recordId, const fs::path& dataDir) {
  std::optional<std::string> status = submissionStatus(recordId, dataDir);
  if (!status) return std::nullopt;
  UploadState state{*status, std::nullopt};
  if (state.status != "sent") return state;
  const std::optional<Map> receipt = sentReceipt(recordId, dataDir);
  const Value* response = receipt ? receipt->find("response") : nullptr;
  if (response == nullptr || !response->isString()) return state;
  try {
    // The response is a string that itself holds JSON, so it is parsed on its own. Without a
    // usable digest the state is still returned as sent.
    const Value reply = parseJson(response->asString());
    const Value& digest = reply["receipt_sha256"];
    if (digest.isString()) state.receiptDigest = digest.asString();
  } catch (const FormatError&) {
    // A reply that is not JSON carries no digest.
  }
  return state;
}

}  // namespace velkora
