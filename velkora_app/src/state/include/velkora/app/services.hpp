// What the application calls of the network services and the HTML report,
// each behind a small interface so that the state is built and tested
// without them; the adapters over the real pieces (sharing.hpp,
// updates.hpp, components.hpp) implement them. Every operation here may
// block (disk, network): the controllers call them off the loop thread
// unless said otherwise. A service the build does not have is a null
// pointer, and its callers say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/network/update_feed.hpp"
#include "velkora/network/upload_state.hpp"
#include "velkora/store/components.hpp"
#include "velkora/store/fetch_failure.hpp"

namespace velkora::app {

using velkora::UpdateGate;
using velkora::UpdateItem;
using velkora::UploadState;

// The results service of one data folder: the outbox and the submissions'
// states.
class SharingService {
 public:
  virtual ~SharingService() = default;
  // Sends the whole outbox, the installation registration first; answers
  // the flush result ({"sent": n, ...}).
  virtual Map flush() = 0;
  // The state of a record's submission; none when it was never queued.
  // Reads files only: cheap enough for the loop thread.
  virtual std::optional<UploadState> uploadStateOf(std::string_view recordId) = 0;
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

// One download of missing components into the store.
class ComponentFetch {
 public:
  virtual ~ComponentFetch() = default;
  // Puts every missing file in place and removes the store's older
  // versions, reporting (bytes done, bytes total) from any thread, one call
  // at a time. Fails with a FetchFailure (FetchCancelled, "Download
  // stopped.", once cancel() was called) or passes on any other failure.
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
  // Deletes everything the store holds; failures propagate.
  virtual void removeAll(const std::filesystem::path& dataDir) = 0;
};

}  // namespace velkora::app
