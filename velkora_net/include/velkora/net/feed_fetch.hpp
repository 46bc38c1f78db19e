// The update feed's fetch: the appcast read whole (at most 4 MiB) and its
// best item. Nothing is reported: every problem gives no offer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "velkora/net/http.hpp"
#include "velkora/network/update_feed.hpp"

namespace velkora::net {

// parseAppcast of the feed at `url`: none for a status other than 200, a
// feed beyond 4 MiB, text that is not UTF-8, or any failure to fetch it.
std::optional<UpdateItem> fetchFeed(HttpTransport& transport, const std::string& url,
                                    std::chrono::milliseconds stepLimit = std::chrono::seconds(15));

}  // namespace velkora::net
