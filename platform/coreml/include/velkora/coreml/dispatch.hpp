// The Grand Central Dispatch services the Core ML plug-in uses: concurrent
// perform, global queues, dispatch groups and counting semaphores, plus the
// monotonic uptime clock.
//
// Threads: the global queue runs its blocks on worker threads it owns; they
// are joined when the process unloads this code, never detached. A block
// never lets an exception escape (one that is thrown is swallowed at the
// worker's edge after the group is left).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace velkora::coreml {

// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC).
std::uint64_t uptimeNanoseconds() noexcept;

// A counter of outstanding work; wait returns when it drops to zero.
class DispatchGroup {
 public:
  void enter();
  void leave();
  void wait();
  // False when the time ran out first.
  bool waitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t outstanding_ = 0;
};

class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0) : value_(value) {}
  void signal();
  void wait();
  // False when the time ran out first (the count is then left unchanged).
  bool waitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long value_;
};

enum class QualityOfService { UserInitiated, Default, Utility, Background };

// A concurrent queue: every submitted block starts without waiting for the
// blocks before it (an idle worker takes it, or a new worker is started).
class DispatchQueue {
 public:
  static DispatchQueue& global(QualityOfService qos = QualityOfService::Default);

  void async(std::function<void()> block);
  // Enters the group before returning and leaves it when the block is done.
  void async(DispatchGroup& group, std::function<void()> block);

  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

 private:
  DispatchQueue() = default;
  struct State;
  std::shared_ptr<State> state_;
  friend struct QueueAccess;
};

// Runs block(0) .. block(iterations - 1) at the same time: the calling thread
// takes one iteration and one thread of its own runs each other one. Returns
// when all have finished. Exceptions of a block are swallowed, so a block
// that can fail reports through its own state.
void dispatchApply(std::size_t iterations, const std::function<void(std::size_t)>& block);

}  // namespace velkora::coreml
