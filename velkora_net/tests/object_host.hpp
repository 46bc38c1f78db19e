// A download host on loopback over a map of objects (name to bytes):
// byte ranges and an ETag as the real one answers, 404 for an unknown
// object, and a test's override for any request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "loopback_server.hpp"

namespace velkora::net::testing {

// `override` may answer a request instead (numbered from 0 for each path).
class ObjectHost {
 public:
  using Override = std::function<std::optional<Reply>(const LoggedRequest&, int n)>;
  explicit ObjectHost(std::map<std::string, std::string> objects, Override override = {})
      : objects_(std::move(objects)),
        override_(std::move(override)),
        server_([this](const LoggedRequest& r) { return answer(r); }) {}

  std::string base() const { return server_.url("/components"); }
  LoopbackServer& server() { return server_; }
  static Reply serve(const std::string& body, const LoggedRequest& r, const std::string& etag = "\"v1\"") {
    const std::optional<std::string> range = r.header("range");
    if (!range) return Reply{200, {{"ETag", etag}}, body};
    const std::size_t from = std::stoull(range->substr(6));
    if (from >= body.size()) return Reply{416, {}, ""};
    return Reply{206,
                 {{"ETag", etag},
                  {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                        std::to_string(body.size())}},
                 body.substr(from)};
  }

 private:
  Reply answer(const LoggedRequest& r) {
    int n;
    {
      std::lock_guard lock(mutex_);
      n = counts_[r.path]++;
    }
    if (override_) {
      if (std::optional<Reply> reply = override_(r, n)) return *reply;
    }
    const std::string name = r.path.substr(r.path.rfind('/') + 1);
    auto it = objects_.find(name);
    if (it == objects_.end()) return Reply{404, {}, "not here"};
    return serve(it->second, r);
  }

  std::map<std::string, std::string> objects_;
  Override override_;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  LoopbackServer server_;
};

}  // namespace velkora::net::testing
