// The component service over the component store and its downloader.
#pragma once

#include <memory>

#include "velkora/app/services.hpp"
#include "velkora/net/http.hpp"

namespace velkora::app {

class StoreComponents final : public ComponentService {
 public:
  // `table`: the store's component table (none: the compiled one);
  // `transport`: the downloader's (none: the curl transport).
  explicit StoreComponents(std::optional<ComponentTable> table = std::nullopt,
                           std::shared_ptr<net::HttpTransport> transport = nullptr)
      : table_(std::move(table)), transport_(std::move(transport)) {}

  std::string componentsUrl(const BuildConfig& config) override { return componentsUrlFor(config); }
  std::unique_ptr<ComponentFetch> fetcher(const std::filesystem::path& dataDir, const std::string& baseUrl) override;
  void removeAll(const std::filesystem::path& dataDir) override { store(dataDir).removeAll(); }

 private:
  ComponentStore store(const std::filesystem::path& dataDir) const;

  std::optional<ComponentTable> table_;
  std::shared_ptr<net::HttpTransport> transport_;
};

}  // namespace velkora::app
