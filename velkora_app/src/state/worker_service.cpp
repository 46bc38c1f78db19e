// The mobile worker service over the host's channel.
#include "velkora/app/worker_service.hpp"

#include <functional>
#include <memory>

#include "velkora/registry.hpp"
#include "velkora/worker.hpp"

namespace velkora::app {

// Runs the worker over the host's channel. The host is asked for its folders; then its "line"
// calls fill a queue that serveWorker reads on a background task, and output lines go back through
// "send". loop, channels and background are captured by reference and must outlive the service.
void registerMobileWorkerBackends(const std::filesystem::path& dataDir, const Suite&, const Map&) {
  registerOrtBackend(dataDir, std::nullopt);
  registerLiteRtBackend(dataDir);
}

std::function<void()> runWorkerService(MainLoop& loop, MethodChannels& channels, Background& background,
                                       Then<int> done) {
  auto input = std::make_shared<QueuedLineSource>();
  channels.invoke(
      kWorkerChannel, "config", Value(), [&loop, &channels, &background, input, done](Outcome<Value> answer) {
        WorkerConfig config;
        // An unusable answer reaches done as a failure instead of escaping from the channel
        // callback.
        try {
          const Value& map = answer.value();
          if (!map.isMap() || !map["workloads"].isString() || !map["data"].isString()) {
            throw StateError("the host's worker config is not a map with the folders");
          }
          config.workloads = map["workloads"].asString();
          config.data = map["data"].asString();
        } catch (...) {
          done(Outcome<int>::failure(std::current_exception()));
          return;
        }
        config.registerEngines = registerMobileWorkerBackends;
        // Set before the worker starts; lines that arrive early wait in the queue.
        channels.setHandler(kWorkerChannel, [input](const std::string& method, const Value& arguments) {
          if (method == "line" && arguments.isString()) input->push(arguments.asString());
          if (method == "close") input->close();
          return Value();
        });
        LineSink output = [&loop, &channels](const std::string& line) {
          // The worker writes from its background task, so each line is posted to the loop, where
          // the channel is used.
          loop.post([&channels, line] { channels.invoke(kWorkerChannel, "send", line, {}); });
        };
        background.start<int>([config, input, output] { return serveWorker(config, *input, output); }, done);
      });
  // The queue exists from the start, so this can be called even before the config has arrived.
  return [input] { input->close(); };
}

}  // namespace velkora::app
