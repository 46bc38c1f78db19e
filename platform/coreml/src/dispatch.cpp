// Queues, groups, semaphores and concurrent perform over std::thread.
#include "velkora/coreml/dispatch.hpp"

#include <time.h>

#include <deque>
#include <thread>
#include <vector>

#include "velkora/formats/scope_guard.hpp"

namespace velkora::coreml {

// Gives blocks threads to run on and ways to wait for them. async puts a block into the queue's
// shared State and starts a worker when too few are idle; workers keep taking blocks until the
// queue closes and is drained. Groups and semaphores are counters under a mutex, with a condition
// variable to wake waiters. dispatchApply uses threads of its own and returns once its iterations
// are done. Exceptions thrown by blocks are dropped in both paths.
std::uint64_t uptimeNanoseconds() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void DispatchGroup::enter() {
  std::lock_guard lock(m_);
  ++outstanding_;
}

void DispatchGroup::leave() {
  std::lock_guard lock(m_);
  // A leave without a matching enter is ignored, so the count does not drop below zero.
  if (outstanding_ > 0 && --outstanding_ == 0) cv_.notify_all();
}

void DispatchGroup::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return outstanding_ == 0; });
}

bool DispatchGroup::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return outstanding_ == 0; });
}

void DispatchSemaphore::signal() {
  std::lock_guard lock(m_);
  ++value_;
  cv_.notify_one();
}

void DispatchSemaphore::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return value_ > 0; });
  --value_;
}

bool DispatchSemaphore::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, timeout, [&] { return value_ > 0; })) return false;
  --value_;
  return true;
}

struct DispatchQueue::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> blocks;
  std::vector<std::thread> workers;
  std::size_t idle = 0;
  bool closing = false;

  void run() {
    std::unique_lock lock(m);
    for (;;) {
      // A woken worker still counts as idle until it holds the lock again, which is why async
      // compares `idle` with the queue's length rather than with zero.
      ++idle;
      cv.wait(lock, [&] { return closing || !blocks.empty(); });
      --idle;
      if (blocks.empty()) return;  // closing and drained
      auto block = std::move(blocks.front());
      blocks.pop_front();
      // The lock is released while the block runs, so other workers can go on and the block may
      // itself call async.
      lock.unlock();
      try {
        block();
      } catch (...) {
        // A block reports through its own state; nothing may leave a worker.
      }
      lock.lock();
    }
  }
};

DispatchQueue& DispatchQueue::global(QualityOfService qos) {
  // One queue per class; every class runs on ordinary threads here.
  static DispatchQueue queues[4];
  auto& q = queues[static_cast<int>(qos)];
  static std::once_flag once[4];
  std::call_once(once[static_cast<int>(qos)], [&] { q.state_ = std::make_shared<State>(); });
  return q;
}

void DispatchQueue::async(std::function<void()> block) {
  auto& s = *state_;
  std::lock_guard lock(s.m);
  s.blocks.push_back(std::move(block));
  // Every block starts at once: a queued block never waits behind a running one.
  if (s.idle < s.blocks.size()) s.workers.emplace_back([st = state_] { st->run(); });
  s.cv.notify_one();
}

void DispatchQueue::async(DispatchGroup& group, std::function<void()> block) {
  // Entered before queueing, so a wait right after this call cannot find the count at zero. The
  // group is captured by reference and must outlive the block.
  group.enter();
  async([&group, block = std::move(block)] {
    ScopeGuard leave([&group] { group.leave(); });
    block();
  });
}

DispatchQueue::~DispatchQueue() {
  if (!state_) return;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->m);
    state_->closing = true;
    // The threads are taken out under the lock but joined without it, because a worker needs the
    // lock to finish.
    workers.swap(state_->workers);
  }
  state_->cv.notify_all();
  for (auto& t : workers) t.join();
}

void dispatchApply(std::size_t iterations, const std::function<void(std::size_t)>& block) {
  auto guarded = [&block](std::size_t i) {
    try {
      block(i);
    } catch (...) {
      // See the contract: blocks report through their own state.
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(iterations > 0 ? iterations - 1 : 0);
  // Index 0 runs on the calling thread, so 4 iterations start 3 threads.
  for (std::size_t i = 1; i < iterations; ++i) threads.emplace_back(guarded, i);
  if (iterations > 0) guarded(0);
  for (auto& t : threads) t.join();
}

}  // namespace velkora::coreml
