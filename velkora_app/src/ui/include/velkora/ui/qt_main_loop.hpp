// The state library's main-loop seam on Qt's event loop: tasks run on the
// thread of the application object, in the order they were posted, between
// the toolkit's own events.
#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>

#include "velkora/app/main_loop.hpp"

namespace velkora::ui {

class QtMainLoop final : public QObject, public app::MainLoop {
 public:
  // `onError` gets the text of an exception that escaped a task (a task
  // must not throw into the toolkit); default: standard error.
  explicit QtMainLoop(std::function<void(const std::string&)> onError = {});
  ~QtMainLoop() override;

  void post(app::Task task) override;
  void postAfter(std::chrono::milliseconds delay, app::Task task) override;
  std::int64_t nowMicros() const override;

 private:
  void runGuarded(const app::Task& task) const;

  std::function<void(const std::string&)> onError_;
};

}  // namespace velkora::ui
