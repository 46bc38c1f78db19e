// The mobile worker service over a host that answers its channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkora/app/worker_service.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

using namespace std::chrono_literals;

// Host and service share one loop: the lambda answers config with the pack and data folders and
// collects what is sent, until a close ends the service with status 0.
TEST(WorkerService, ServesTheHostsLinesUntilTheInputCloses) {
  EventLoop loop;
  MethodChannels channels(loop);
  Background background(loop);
  test_support::TempDir data("velkora_app_worker_service");
  std::vector<std::string> sent;
  channels.registerHost(kWorkerChannel, [&](const std::string& method, const Value& args, Then<Value> reply) {
    if (method == "config") {
      reply(Value(Map{{"workloads", test_support::tinyPack().string()}, {"data", data.path().string()}}));
    } else if (method == "send") {
      sent.push_back(args.asString());
      reply(Value());
    }
  });
  // Empty until the service ends, so has_value() serves as the loop's stop condition.
  std::optional<Outcome<int>> status;
  runWorkerService(loop, channels, background, [&](Outcome<int> o) { status = std::move(o); });
  // A time-out must end the test here, since front() of an empty vector is undefined.
  ASSERT_TRUE(loop.runUntil([&] { return !sent.empty(); }, 60s));
  EXPECT_NE(sent.front().find("\"ready\""), std::string::npos) << sent.front();
  channels.callApplication(kWorkerChannel, "line", "not a message");  // skipped without answer
  channels.callApplication(kWorkerChannel, "close", Value());
  ASSERT_TRUE(loop.runUntil([&] { return status.has_value(); }, 60s));
  EXPECT_EQ(status->value(), 0);
}

// Covers two config requests that fail, one answered with a number and one on a channel without a
// host; both must end the service with an error instead of leaving it waiting.
TEST(WorkerService, AConfigThatIsNoMapIsFatal) {
  EventLoop loop;
  MethodChannels channels(loop);
  Background background(loop);
  channels.registerHost(kWorkerChannel, [](const std::string&, const Value&, Then<Value> reply) { reply(Value(3)); });
  std::optional<Outcome<int>> status;
  runWorkerService(loop, channels, background, [&](Outcome<int> o) { status = std::move(o); });
  ASSERT_TRUE(loop.runUntil([&] { return status.has_value(); }, 10s));
  EXPECT_FALSE(status->ok());

  MethodChannels none(loop);  // no host at all
  // Without the reset the first outcome would satisfy has_value() at once, and the old error would
  // be compared.
  status.reset();
  runWorkerService(loop, none, background, [&](Outcome<int> o) { status = std::move(o); });
  ASSERT_TRUE(loop.runUntil([&] { return status.has_value(); }, 10s));
  EXPECT_EQ(describe(status->error()), "No implementation found for method config on channel velkora/worker");
}

}  // namespace
}  // namespace velkora::app
