// The update service over the update feed's rules and its fetch.
#pragma once

#include <memory>

#include "velkora/app/services.hpp"
#include "velkora/net/http.hpp"

namespace velkora::app {

// The update public key handed to the native updater. No native updater
// exists on this platform and nothing is installed from the feed; the key's
// private half is held by no one here.
inline constexpr const char* kUpdatePublicKey = "P8HHPdV7YqQjJ7YZDz7BRiEVjkGpB/Ga3A9N74rYeDA=";

class FeedUpdates final : public UpdateService {
 public:
  explicit FeedUpdates(std::shared_ptr<net::HttpTransport> transport) : transport_(std::move(transport)) {}
  std::optional<std::string> refusal(const UpdateGate& gate) override { return gate.refusal(); }
  std::string feedUrl(std::string_view channel) override;
  std::optional<UpdateItem> fetchFeed(const std::string& url) override;
  bool isUpdate(const std::optional<UpdateItem>& item) override { return velkora::isUpdate(item); }
  std::string publicKey() override { return kUpdatePublicKey; }

 private:
  std::shared_ptr<net::HttpTransport> transport_;
};

}  // namespace velkora::app
