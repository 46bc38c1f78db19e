// Where the application's log texts go: standard output (run notes, upload
// and report problems) and standard error (preview notes, pack problems,
// run failures). Each call writes its text as given, line breaks included.
// The sinks are called from the loop thread and from the engine host's
// thread, so they must be thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace velkora::app {

struct Logs {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // The process's standard output and error, flushed after each text.
  static Logs standard();
};

}  // namespace velkora::app
