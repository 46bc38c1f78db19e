// Posts and timed posts through queued calls and precise single-shot timers.
#include "velkora/ui/qt_main_loop.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>

namespace velkora::ui {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

QtMainLoop::QtMainLoop(std::function<void(const std::string&)> onError) : onError_(std::move(onError)) {
  if (QCoreApplication::instance() != nullptr) moveToThread(QCoreApplication::instance()->thread());
}

QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::runGuarded(const app::Task& task) const {
  try {
    task();
  } catch (...) {
    const std::string text = "Velkora: a main-loop task failed: " + app::describe(std::current_exception());
    if (onError_) {
      onError_(text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }
}

void QtMainLoop::post(app::Task task) {
  // A queued call is delivered on this object's thread in posting order;
  // calls still queued when the object goes are dropped with it.
  QMetaObject::invokeMethod(
      this, [this, task = std::move(task)] { runGuarded(task); }, Qt::QueuedConnection);
}

void QtMainLoop::postAfter(std::chrono::milliseconds delay, app::Task task) {
  // The delay counts from now, not from when the loop thread sees the post.
  const auto due = SteadyClock::now() + delay;
  QMetaObject::invokeMethod(
      this,
      [this, due, task = std::move(task)]() mutable {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - SteadyClock::now());
        QTimer::singleShot(std::max(left, std::chrono::milliseconds(0)), Qt::PreciseTimer, this,
                           [this, task = std::move(task)] { runGuarded(task); });
      },
      Qt::QueuedConnection);
}

std::int64_t QtMainLoop::nowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velkora::ui
