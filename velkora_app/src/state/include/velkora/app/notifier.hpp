// Live state: a notifier holds one immutable state value, replaced whole,
// and tells its watchers after each replacement. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velkora::app {

// A watch that ends when this handle is destroyed or reset. Movable. Ending
// a watch after its source is gone does nothing.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// Listeners called in the order they were added. A listener may add or
// remove listeners (itself included) while being called: one removed is not
// called again, one added is first called on the next emit.
template <class... Args>
class Listeners {
 public:
  using Fn = std::function<void(Args...)>;

  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  ~Listeners() { *alive_ = false; }

  Subscription add(Fn fn) {
    auto entry = std::make_shared<Entry>(Entry{std::move(fn), true});
    entries_.push_back(entry);
    return Subscription([alive = alive_, weak = std::weak_ptr<Entry>(entry), this] {
      if (!*alive) return;
      if (auto e = weak.lock()) {
        e->active = false;
        std::erase(entries_, e);
      }
    });
  }

  void emit(Args... args) const {
    const std::vector<std::shared_ptr<Entry>> now = entries_;
    for (const auto& e : now) {
      if (e->active) e->fn(args...);
    }
  }

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    Fn fn;
    bool active;
  };
  std::vector<std::shared_ptr<Entry>> entries_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <class S>
class Notifier {
 public:
  explicit Notifier(S initial) : state_(std::make_shared<const S>(std::move(initial))) {}
  virtual ~Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The current value; a later replacement leaves this reference valid only
  // until the next replacement (keep snapshot() to hold on to one).
  const S& state() const noexcept { return *state_; }
  std::shared_ptr<const S> snapshot() const noexcept { return state_; }

  // Called with the new value after every replacement (not at once).
  Subscription watch(std::function<void(const S&)> watcher) { return watchers_.add(std::move(watcher)); }

 protected:
  void replace(S next) {
    state_ = std::make_shared<const S>(std::move(next));
    changed(*state_);
    const std::shared_ptr<const S> held = state_;
    watchers_.emit(*held);
  }
  // Called after the value is replaced, before the watchers.
  virtual void changed(const S&) {}

 private:
  std::shared_ptr<const S> state_;
  Listeners<const S&> watchers_;
};

}  // namespace velkora::app
