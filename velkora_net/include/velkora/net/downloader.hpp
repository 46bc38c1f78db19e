// The component downloader: the objects of a missing set fetched from the
// download host into the store, three at a time, resumable across failures
// and restarts through byte ranges (each object grows in
// downloads/<gz_sha>.part), checked against its compressed digest before
// unpacking and each file against its pin after, then placed atomically.
//
// A fetcher serves one fetch (or one fetchFile) and is dropped afterwards.
// Its downloads run on threads of its own; cancel() may come from any
// thread and aborts every live request at once. Part files of interrupted
// downloads stay and are resumed by a later fetch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velkora/net/http.hpp"
#include "velkora/store/components.hpp"

namespace velkora::net {

// Bytes done and bytes in all. Called from the fetcher's threads, one call
// at a time.
using FetchProgress = std::function<void(std::int64_t done, std::int64_t total)>;
// Free bytes of the volume holding a folder, or none when unknown.
using FreeBytesFn = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;

struct FetcherOptions {
  std::optional<std::string> baseUrl;        // none: kBuiltInComponentsUrl
  std::shared_ptr<HttpTransport> transport;  // none: the curl transport
  int parallel = 3;
  int retryLimit = 60;  // tries in a row that bring nothing before a download fails
  std::chrono::milliseconds retryDelay{2000};
  // No byte for a minute fails that try.
  HttpLimits limits{std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(60)};
  FreeBytesFn freeBytes;  // none: the native helper library's query
};

class ComponentFetcher {
 public:
  explicit ComponentFetcher(ComponentStore store, FetcherOptions options = {});
  ~ComponentFetcher();
  ComponentFetcher(const ComponentFetcher&) = delete;
  ComponentFetcher& operator=(const ComponentFetcher&) = delete;

  // Puts every missing file in place, then removes older pack folders, all
  // under the store lock. Fails with a FetchFailure (FetchNoSpace for a
  // temporary data folder, too little free space or a full disk;
  // FetchCorrupt for unlisted paths or what does not match its pins;
  // FetchBusy; FetchGone; FetchNetworkError; FetchCancelled); other failures
  // (an unexpected file-system failure) pass on. When one download fails,
  // the others are aborted and its failure is the fetch's.
  void fetch(const MissingSet& missing, const FetchProgress& progress = {});

  // The same resumable download of one file to `target`, done once it has
  // `expectedSize` bytes and `verify` accepts it. No lock, no free-space
  // check, no unpacking.
  void fetchFile(const std::string& url, std::int64_t expectedSize, const std::filesystem::path& target,
                 const std::function<bool(const std::filesystem::path&)>& verify, const FetchProgress& progress = {});

  // Stops the fetch: live requests are aborted and waits end; the fetch then
  // fails with FetchCancelled ("Download stopped."). Never undone.
  void cancel();

 private:
  struct Shared;
  void download(const std::string& url, std::int64_t expectedSize,
                const std::function<bool(const std::filesystem::path&)>& verify, const std::filesystem::path& part,
                const std::string& label, const std::function<void(std::int64_t)>& onBytes);

  ComponentStore store_;
  FetcherOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace velkora::net
