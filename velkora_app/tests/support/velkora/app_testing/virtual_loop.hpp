// A main loop on virtual time for tests: nothing runs until the test runs
// the loop, and time moves only when the test advances it, so the waits of
// the application (250 ms, 20 s) take no real time. Posts from other
// threads are welcome; runUntil waits for them in real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "velkora/app/main_loop.hpp"

namespace velkora::app::testing {

class VirtualLoop final : public MainLoop {
 public:
  // 2026-01-01 00:00:00 UTC.
  static constexpr std::int64_t kStartUs = 1'767'225'600'000'000;

  void post(Task task) override {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(task));
    }
    wake_.notify_all();
  }
  void postAfter(std::chrono::milliseconds delay, Task task) override {
    {
      std::lock_guard lock(mutex_);
      timers_.emplace(nowUs_ + std::chrono::duration_cast<std::chrono::microseconds>(delay).count(), std::move(task));
    }
    wake_.notify_all();
  }
  std::int64_t nowMicros() const override {
    std::lock_guard lock(mutex_);
    return nowUs_;
  }
  double elapsedSeconds() const { return static_cast<double>(nowMicros() - kStartUs) / 1e6; }

  // Runs every task that is due, and those they post, without moving time.
  // Answers how many ran.
  std::size_t runReady() {
    std::size_t n = 0;
    while (Task task = take()) {
      task();
      ++n;
    }
    return n;
  }

  // Moves time forward by `by`, running each timer at its own time, in
  // order, with the tasks posted in between.
  void advance(std::chrono::milliseconds by) {
    std::int64_t end;
    {
      std::lock_guard lock(mutex_);
      end = nowUs_ + std::chrono::duration_cast<std::chrono::microseconds>(by).count();
    }
    for (;;) {
      runReady();
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first > end) {
        nowUs_ = end;
        break;
      }
      nowUs_ = std::max(nowUs_, timers_.begin()->first);
    }
    runReady();
  }

  // Runs due tasks and waits in real time for posts from other threads
  // until done() holds or `limit` passes; virtual time stands still. done()
  // is asked again at least every few milliseconds, for conditions that
  // other threads change without posting.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      runReady();
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                       [this] { return !ready_.empty() || dueLocked(); });
    }
  }

  bool idle() const {
    std::lock_guard lock(mutex_);
    return ready_.empty() && !dueLocked();
  }
  std::size_t pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

 private:
  bool dueLocked() const { return !timers_.empty() && timers_.begin()->first <= nowUs_; }

  Task take() {
    std::lock_guard lock(mutex_);
    while (dueLocked()) {
      ready_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    if (ready_.empty()) return nullptr;
    Task task = std::move(ready_.front());
    ready_.pop_front();
    return task;
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::multimap<std::int64_t, Task> timers_;
  std::int64_t nowUs_ = kStartUs;
};

}  // namespace velkora::app::testing
