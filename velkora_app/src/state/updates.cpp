// The update feed over the network services.
#include "velkora/app/updates.hpp"

#include "velkora/net/feed_fetch.hpp"

namespace velkora::app {

std::string FeedUpdates::feedUrl(std::string_view channel) { return updateFeedUrl(channel); }

std::optional<UpdateItem> FeedUpdates::fetchFeed(const std::string& url) { return net::fetchFeed(*transport_, url); }

}  // namespace velkora::app
