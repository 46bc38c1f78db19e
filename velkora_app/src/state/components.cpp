// Component downloads over the downloader of the network services.
#include "velkora/app/components.hpp"

#include "velkora/net/downloader.hpp"

namespace velkora::app {

namespace {

// A thin adapter puts the network fetcher behind the ComponentFetch interface, so callers can
// fetch and cancel without knowing the downloader. StoreComponents builds one per request, giving
// it a fresh store for the data folder, the base URL and the configured transport.
class DownloaderFetch final : public ComponentFetch {
 public:
  DownloaderFetch(ComponentStore store, net::FetcherOptions options) : fetcher_(std::move(store), std::move(options)) {}
  void fetch(const MissingSet& missing, const std::function<void(std::int64_t, std::int64_t)>& progress) override {
    fetcher_.fetch(missing, progress);
  }
  void cancel() override { fetcher_.cancel(); }

 private:
  net::ComponentFetcher fetcher_;
};

}  // namespace

ComponentStore StoreComponents::store(const std::filesystem::path& dataDir) const {
  // A table that was set takes precedence over the compiled one; the platform name is fixed.
  return ComponentStore(dataDir, table_ ? *table_ : ComponentTable::compiled(), "macos");
}

std::unique_ptr<ComponentFetch> StoreComponents::fetcher(const std::filesystem::path& dataDir,
                                                         const std::string& baseUrl) {
  net::FetcherOptions options;
  options.baseUrl = baseUrl;
  options.transport = transport_;
  return std::make_unique<DownloaderFetch>(store(dataDir), std::move(options));
}

}  // namespace velkora::app
