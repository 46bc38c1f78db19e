// BlockingQueue: a first-in first-out queue between threads that a consumer
// waits on, with or without a time limit, until an item comes or the queue
// is closed.
//
// Thread-safe: any number of producers and consumers. close() ends the input
// and lets consumers drain what is queued; cancel() also drops it. Either is
// for good: later pushes are refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velkora {

template <class T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends the item; false (the item dropped) once the queue is closed.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  // As push, unless `merge(last, item)` answers true for the last queued
  // item: the item then counts as merged into it and is not queued. Called
  // under the queue's lock; it must not touch the queue.
  template <class Merge>
  bool pushOrMerge(T item, Merge&& merge) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (!items_.empty() && merge(items_.back(), item)) return true;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  // The end of the input: queued items are still popped, then every pop
  // answers nothing.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // close(), and the queued items are dropped.
  void cancel() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    ready_.notify_all();
  }

  // Waits for the oldest item; nothing once the queue is closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || closed_; });
    return take();
  }

  // As pop, but nothing also when no item came before the deadline.
  template <class Clock, class Duration>
  std::optional<T> popUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return !items_.empty() || closed_; });
    return take();
  }

  template <class Rep, class Period>
  std::optional<T> popFor(const std::chrono::duration<Rep, Period>& timeout) {
    return popUntil(std::chrono::steady_clock::now() + timeout);
  }

  // The oldest item when one is queued; never waits.
  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    return take();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Closed and empty: no pop will answer an item again. A pop that answered
  // nothing before its deadline tells a time-out from the end by this.
  bool drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velkora
