// What the application calls of the network services and the HTML report,
// each behind a small interface so that the state is built and tested
// without them. Every operation here may block (disk, network): the
// controllers call them off the loop thread unless said otherwise. A service
// the build does not have is a null pointer, and its callers say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/store/components.hpp"

namespace velkora::app {

// A run's submission as the report and the home screen show it.
struct UploadState {
  std::string status;                        // "sent", "rejected" or "queued"
  std::optional<std::string> receiptDigest;  // the service's receipt digest, sent only

  // "XXXX-XXXX-XXXX" from the first 12 hexadecimal digits of the receipt
  // digest, upper case; none without a digest of that form.
  std::optional<std::string> verificationCode() const;

  friend bool operator==(const UploadState&, const UploadState&) = default;
};

// The results service: the outbox and the submissions' states.
class SharingService {
 public:
  virtual ~SharingService() = default;
  // Sends the whole outbox, the installation registration first; answers
  // the flush result ({"sent": n, ...}).
  virtual Map flush(const std::filesystem::path& dataDir, const BuildConfig& config) = 0;
  // The state of a record's submission; none when it was never queued.
  virtual std::optional<UploadState> uploadStateOf(std::string_view recordId, const std::filesystem::path& dataDir) = 0;
  // Which store answers for the install key, or why none does.
  virtual std::string describeInstallKeyStore(const std::filesystem::path& dataDir) = 0;
};

// The HTML report writer.
class ReportService {
 public:
  virtual ~ReportService() = default;
  // Writes the run's report files into the data folder's reports; answers
  // the main report's path. Failures propagate.
  virtual std::filesystem::path writeReport(const Map& record, const std::filesystem::path& dataDir,
                                            const std::optional<UploadState>& upload) = 0;
  // The whole page of a record with the history it is compared with.
  virtual std::string renderHtml(const Map& record, const List& history, bool shareResults,
                                 const std::optional<std::string>& sharedName,
                                 const std::optional<UploadState>& upload) = 0;
};

// One offer of the update feed.
struct UpdateItem {
  std::string version;
  std::string url;
  std::int64_t length = 0;
  std::string edSignature;

  friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// What decides whether an update check may run.
struct UpdateGate {
  BuildConfig config;
  bool termsAccepted = false;
  bool autoUpdate = true;
  bool busy = false;
  std::string publicKey;
  bool manual = false;
};

// The update feed and its rules.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Why the check may not run, or none. Cheap; called on the loop thread.
  virtual std::optional<std::string> refusal(const UpdateGate& gate) = 0;
  // The feed address of a channel ("macos", "macos-zip"). Loop thread.
  virtual std::string feedUrl(std::string_view channel) = 0;
  // The best offer of the feed, none on any problem.
  virtual std::optional<UpdateItem> fetchFeed(const std::string& url) = 0;
  // True for an offer newer than this version. Loop thread.
  virtual bool isUpdate(const std::optional<UpdateItem>& item) = 0;
  // The update public key handed to the native updater (Base64).
  virtual std::string publicKey() = 0;
};

// A download failure told in the user's words (no space, corrupt, gone,
// network, busy, stopped): the text is shown as it is.
class DownloadFailure : public Error {
 public:
  explicit DownloadFailure(std::string message) : Error(message, message) {}
  const char* className() const noexcept override { return "DownloadFailure"; }
};

inline constexpr const char* kDownloadStoppedText = "Download stopped.";

// One download of missing components into the store.
class ComponentFetch {
 public:
  virtual ~ComponentFetch() = default;
  // Puts every missing file in place, reporting (bytes done, bytes total)
  // on the calling thread. Fails with a DownloadFailure ("Download
  // stopped." once cancel() was called) or passes on any other failure.
  virtual void fetch(const MissingSet& missing, const std::function<void(std::int64_t, std::int64_t)>& progress) = 0;
  // Stops the fetch as soon as it can. Thread-safe; any time.
  virtual void cancel() = 0;
};

// The component store's downloads and upkeep.
class ComponentService {
 public:
  virtual ~ComponentService() = default;
  // The downloads base address of the build.
  virtual std::string componentsUrl(const BuildConfig& config) = 0;
  // A fetch into the data folder's store from that address.
  virtual std::unique_ptr<ComponentFetch> fetcher(const std::filesystem::path& dataDir, const std::string& baseUrl) = 0;
  // Deletes the store's older pack and library folders (after a download).
  virtual void removeOldVersions(const std::filesystem::path& dataDir) = 0;
  // Deletes everything the store holds; failures propagate.
  virtual void removeAll(const std::filesystem::path& dataDir) = 0;
};

}  // namespace velkora::app
