/*
 * Keeps finished runs as JSON files in an outbox folder and uploads them, oldest first. The place
 * and name of a file are its state: a submission waits in the root until it is accepted or
 * refused, and the registration's pending.json is renamed after the outcome of its upload. A flush
 * checks the settings, claims a process-wide mark, sends a waiting registration, and goes on to
 * the submissions only when no registration problem remains. Anything without a final answer stays
 * where it is for a later flush.
 */
#include "velkora/network/outbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>

#include "files.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/network/upload_state.hpp"
#include "velkora/network/url.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

// Process-wide: the application flushes on a background thread while the
// run session may start another.
std::atomic<bool> flushRunning{false};

constexpr const char* kConflictText = "install key bound to another machine (a new key is made on the next run)";

// Only "no such file" and "not a folder on the way" count as absent. Other errors, such as a
// denied access, are thrown, so that an unreadable state file is not taken for a missing one.
bool isThere(const fs::path& p) {
  std::error_code ec;
  const bool there = fs::exists(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw FileSystemError("Cannot check existence of file", p.string(), ec.value());
  return there;
}

// The target's folder is made first, as a rename does not create it. A file already at the target
// is replaced.
void moveFile(const fs::path& from, const fs::path& to) {
  createFolders(to.parent_path());
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw FileSystemError("Cannot rename file", from.string(), ec.value());
}

// A file that is already gone is no error, since remove reports that without setting the code.
void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) throw FileSystemError("Cannot delete file", p.string(), ec.value());
}

bool inSuccessRange(int status) { return status >= 200 && status <= 299; }
// A final refusal: a 4xx that is not a request time-out (408) or a rate limit (429).
bool isRefusal(int status) { return status >= 400 && status <= 499 && status != 408 && status != 429; }

std::string readBody(const fs::path& p) {
  std::optional<std::string> body = network_files::readSmallFile(p);
  if (!body) throw FileSystemError("Cannot read file", p.string(), EIO);
  return *body;
}

}  // namespace

// Valid sequences are copied as they are, and each fault becomes one U+FFFD. The loop moves on by
// len in both cases, so decodeUtf8 must set it to at least one on a fault too. If a lone FF byte
// is reported with length 1, the three bytes a, FF, b become five.
std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    char32_t cp;
    std::size_t len;
    if (detail::decodeUtf8(p, end, false, cp, len) == detail::Utf8Fault::None) {
      out.append(reinterpret_cast<const char*>(p), len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    p += len;
  }
  return out;
}

// The first reason found wins. The record's own reasons come before the settings, so a stopped,
// diagnostics or quick run is turned away without loading them. A member that is absent reads as
// null and gives no reason.
std::optional<std::string> notQueuedBecause(const Map& record, const fs::path& dataDir) {
  const auto member = [&](std::string_view key) -> const Value& {
    const Value* v = record.find(key);
    return v != nullptr ? *v : Value::null();
  };
  if (truthy(member("stopped"))) return "stopped run";
  const Value& config = member("config");
  if (config.isMap()) {
    const Value& mode = config["mode"];
    if (mode.isString() && mode.asString() == "diagnostics") return "diagnostics run";
    if (truthy(config["quick"])) return "quick run";
  }
  const Map settings = loadSettings(dataDir);
  if (!termsAccepted(settings)) return "terms not accepted";
  if (!sharingOn(settings)) return "sharing off";
  return std::nullopt;
}

std::optional<fs::path> queueSubmission(const Map& record, const fs::path& dataDir,
                                        const std::function<Map(const Map&)>& document) {
  if (notQueuedBecause(record, dataDir)) return std::nullopt;
  // The id becomes a file name, so it has to pass isRecordId before a path is built from it.
  const Value* id = record.find("id");
  if (id == nullptr || !id->isString() || !isRecordId(id->asString()))
    throw ArgumentError("the record's id cannot name an outbox file");
  const fs::path path = OutboxLayout(dataDir).pending(id->asString());
  network_files::writeDocument(path, Value(document(record)));
  std::vector<fs::path> pending = pendingSubmissions(dataDir);
  // The list is oldest first, so the surplus is taken from its front: with two files over the
  // limit, indexes 0 and 1 go. The check also keeps the unsigned subtraction from wrapping. The
  // file just written is spared even if its time sorts it to the front, which then leaves one file
  // more than the limit.
  if (pending.size() > kMaxPendingSubmissions) {
    for (std::size_t i = 0; i < pending.size() - kMaxPendingSubmissions; ++i) {
      if (pending[i] != path) removeFile(pending[i]);
    }
  }
  return path;
}

// Gives the regular .json files directly in the outbox root, oldest first; an outbox that does not
// exist yet gives an empty list.
std::vector<fs::path> pendingSubmissions(const fs::path& dataDir) {
  const fs::path root = OutboxLayout(dataDir).root();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  struct Item {
    fs::path path;
    timespec mtime;
  };
  std::vector<Item> items;
  // A failing step ends the loop and leaves its code in ec, which is thrown below, so a partial
  // list is not returned as a full one.
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    struct stat st {};
    // A file that vanished since it was listed is skipped here too.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    items.push_back({p, st.st_mtim});
  }
  if (ec) throw FileSystemError("Cannot list folder", root.string(), ec.value());
  // Nanoseconds decide within the same second, and the file name decides between equal times, so
  // that the order does not depend on how the folder is listed.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path.filename().string() < b.path.filename().string();
  });
  std::vector<fs::path> out;
  for (Item& i : items) out.push_back(std::move(i.path));
  return out;
}

SendPermission canSend(const fs::path& dataDir, const BuildConfig& config) {
  const Map settings = loadSettings(dataDir);
  if (!termsAccepted(settings)) return {false, "terms not accepted"};
  if (!sharingOn(settings)) return {false, "sharing is off"};
  // A development build may send only when the address is set through this knob.
  if (config.isDevelopment() && !config.knob("VELKORA_SUBMIT_URL")) return {false, "results server not available yet"};
  return {true, std::nullopt};
}

// A waiting registration hides an older conflict or refusal, because its own answer is still to
// come. Once the flush has renamed pending.json, the same checks see the new outcome.
std::optional<std::string> registrationProblem(const fs::path& dataDir) {
  const OutboxLayout outbox(dataDir);
  if (isThere(outbox.install("pending.json"))) return std::nullopt;
  if (isThere(outbox.install("conflict.json"))) return std::string(kConflictText);
  if (isThere(outbox.install("rejected.json"))) {
    // The question mark stays when the receipt cannot be read or holds no whole-number status, as
    // after an upload that got no further than the rename.
    std::string status = "?";
    if (const std::optional<Map> receipt = network_files::readJsonObject(outbox.install("rejected.receipt"))) {
      const Value* s = receipt->find("status");
      if (s != nullptr && s->isInt()) status = std::to_string(s->asInt());
    }
    return "install registration refused (HTTP " + status + ")";
  }
  return std::nullopt;
}

Map FlushResult::toJson() const {
  return Map{{"sent", sent},
             {"rejected", rejected},
             {"failed", failed},
             {"pending", static_cast<std::int64_t>(pending)},
             {"reason", reason ? Value(*reason) : Value()}};
}

FlushResult flushOutbox(const fs::path& dataDir, const BuildConfig& config, const PostFn& post,
                        const std::function<double()>& now) {
  const SendPermission permission = canSend(dataDir, config);
  std::vector<fs::path> pending = pendingSubmissions(dataDir);
  FlushResult result;
  result.pending = pending.size();
  result.reason = permission.reason;
  if (!permission.allowed || pending.empty()) return result;
  const std::string endpoint = config.resultsEndpoint().value_or("");
  checkUrl(endpoint);
  bool expected = false;
  // Only one caller can turn the mark from false to true; another one leaves with its pending
  // count and this reason, and sends nothing.
  if (!flushRunning.compare_exchange_strong(expected, true)) {
    result.reason = "upload already in progress";
    return result;
  }
  // Made only after the mark was won, so that a caller turned away above does not clear the mark
  // of the running flush. It also clears the mark when a later step throws.
  ScopeGuard clearMark([] { flushRunning.store(false); });
  const auto at = [&] {
    const double t =
        now ? now() : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Rounds to milliseconds: 12.34567 becomes 12.346.
    return std::round(t * 1000.0) / 1000.0;
  };

  const OutboxLayout outbox(dataDir);
  const fs::path registration = outbox.install("pending.json");
  if (isThere(registration)) {
    const PostReply reply = post(installsUrl(endpoint), readBody(registration), kUploadStepLimit);
    const Map receipt{{"status", reply.status ? Value(*reply.status) : Value()}, {"response", reply.text}};
    if (reply.status && inSuccessRange(*reply.status)) {
      moveFile(registration, outbox.install("registered.json"));
    } else if (reply.status && *reply.status == 409) {
      // The rename comes before the receipt because registrationProblem goes by the .json name;
      // the state then holds even if writing the receipt fails.
      moveFile(registration, outbox.install("conflict.json"));
      network_files::writeDocument(outbox.install("conflict.receipt"), Value(receipt));
    } else if (reply.status && isRefusal(*reply.status)) {
      moveFile(registration, outbox.install("rejected.json"));
      network_files::writeDocument(outbox.install("rejected.receipt"), Value(receipt));
    } else {
      // No final answer, for example 503, 429 or no status at all: pending.json stays, and no
      // submission is sent in this flush. The failure counted here is the registration's.
      result.failed = 1;
      result.reason = reply.status
                          ? "install registration not accepted yet (HTTP " + std::to_string(*reply.status) + ")"
                          : std::string("offline");
      return result;
    }
  }
  // Stops on the outcome just stored as well as on one left by an earlier flush.
  if (std::optional<std::string> problem = registrationProblem(dataDir)) {
    result.reason = std::move(problem);
    return result;
  }

  for (const fs::path& file : pending) {
    if (!isThere(file)) continue;  // taken by someone else meanwhile
    const PostReply reply = post(endpoint, readBody(file), kUploadStepLimit);
    const Map receipt{{"status", reply.status ? Value(*reply.status) : Value()},
                      {"response", firstCodePoints(reply.text, kReceiptResponseChars)},
                      {"at", at()},
                      {"url", endpoint}};
    if (reply.status && inSuccessRange(*reply.status)) {
      // The receipt is written before the submission is deleted. If the work stops between the
      // two, the file is still pending and is sent again instead of being lost without a trace.
      network_files::writeDocument(outbox.sentDir() / file.filename(), Value(Map{{"receipt", receipt}}));
      removeFile(file);
      ++result.sent;
    } else if (reply.status && isRefusal(*reply.status)) {
      // Unlike an accepted submission, a refused one is kept whole, with its receipt beside it:
      // a.json and a.json.receipt.
      moveFile(file, outbox.rejectedDir() / file.filename());
      network_files::writeDocument(outbox.rejectedDir() / (file.filename().string() + ".receipt"), Value(receipt));
      ++result.rejected;
    } else {
      // The file stays pending. After a status such as 503 the next file is still tried. With five
      // files, one accepted and no status for the second, the flush ends with one sent, one failed
      // and four pending.
      ++result.failed;
      if (!reply.status) break;  // the service is unreachable: the rest waits too
    }
  }
  // Counted anew from the folder, since files may have been queued or taken while the uploads ran.
  result.pending = pendingSubmissions(dataDir).size();
  return result;
}

}  // namespace velkora
