// The main-loop seam: the application's state lives on one thread (the loop
// thread); everything that blocks runs elsewhere and comes back as a task
// posted to the loop. The window runs the loop on its toolkit's event loop;
// EventLoop is the loop of our own for programs and tests without one.
//
// An answer that comes back later is an Outcome (a value or the exception
// that replaced it) handed to a Then callback on the loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "velkora/formats/blocking_queue.hpp"
#include "velkora/formats/errors.hpp"

namespace velkora::app {

using Task = std::function<void()>;

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Queues the task to run on the loop thread after every task posted before
  // it; never runs it inline. Thread-safe.
  virtual void post(Task task) = 0;
  // Queues the task to run once `delay` has passed on the loop's clock;
  // tasks due at the same time run in the order they were posted.
  // Thread-safe.
  virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
  // The loop's clock in microseconds since the Unix epoch: the wall clock,
  // or the virtual clock of a test loop. Thread-safe.
  virtual std::int64_t nowMicros() const = 0;
};

// The loop of our own, run by the thread that calls run() or runUntil().
class EventLoop final : public MainLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;
  std::int64_t nowMicros() const override;

  // Runs tasks as they come until quit() is called.
  void run();
  // Runs tasks until `done` answers true (asked before the first task and
  // after each one) or `limit` has passed; answers done() at the end.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Ends run() after the task under way. Thread-safe.
  void quit();

 private:
  // The next task that is due, waiting at most until `deadline`; none at
  // the deadline or after quit().
  Task next(std::chrono::steady_clock::time_point deadline);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers_;
  bool quit_ = false;
};

struct Done {};

// A value or the exception that replaced it.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}
  static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error), 0); }

  bool ok() const noexcept { return v_.index() == 0; }
  // The value; rethrows the failure.
  const T& value() const {
    if (!ok()) std::rethrow_exception(std::get<1>(v_));
    return std::get<0>(v_);
  }
  T& value() {
    if (!ok()) std::rethrow_exception(std::get<1>(v_));
    return std::get<0>(v_);
  }
  std::exception_ptr error() const noexcept { return ok() ? nullptr : std::get<1>(v_); }

 private:
  Outcome(std::exception_ptr error, int) : v_(std::move(error)) {}
  std::variant<T, std::exception_ptr> v_;
};

template <class T>
using Then = std::function<void(Outcome<T>)>;

// The answer of `work`, or what it threw (Stopped included).
template <class F>
auto capture(F&& work)
    -> Outcome<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Done, std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      work();
      return Outcome<Done>(Done{});
    } else {
      return Outcome<R>(work());
    }
  } catch (...) {
    using O = Outcome<std::conditional_t<std::is_void_v<R>, Done, R>>;
    return O::failure(std::current_exception());
  }
}

// The text of a failure for logs and notes: what() of a std::exception,
// "Stopped", or "unknown error".
std::string describe(const std::exception_ptr& error);

// A wait that ran out: "<what>: no answer within 20 s" ("no answer within
// 20 s" when `what` is empty).
class TimeLimitExceeded : public Error {
 public:
  TimeLimitExceeded(const std::string& what, std::chrono::milliseconds limit);
  const char* className() const noexcept override { return "TimeLimitExceeded"; }
};

// The first of a result, a failure or the time limit, handed once to its
// callback on the loop thread (always posted, never inline). Copies share
// one state; settling is thread-safe and every settle after the first does
// nothing.
template <class T>
class OneShot {
 public:
  OneShot(MainLoop& loop, Then<T> done) : state_(std::make_shared<State>(loop, std::move(done))) {}

  void settle(Outcome<T> outcome) const { deliver(state_, std::move(outcome)); }
  // A completion to hand to an operation.
  Then<T> completer() const {
    return [state = state_](Outcome<T> outcome) { deliver(state, std::move(outcome)); };
  }
  // Fails with TimeLimitExceeded(what) once `limit` has passed on the loop's
  // clock, unless settled before.
  void limit(std::chrono::milliseconds limit, std::string what) const {
    state_->loop.postAfter(limit, [state = state_, limit, what = std::move(what)] {
      deliver(state, Outcome<T>::failure(std::make_exception_ptr(TimeLimitExceeded(what, limit))));
    });
  }
  bool settled() const noexcept { return state_->settled.load(); }

 private:
  struct State {
    State(MainLoop& l, Then<T> d) : loop(l), done(std::move(d)) {}
    MainLoop& loop;
    Then<T> done;
    std::atomic<bool> settled{false};
  };
  static void deliver(const std::shared_ptr<State>& state, Outcome<T> outcome) {
    if (state->settled.exchange(true)) return;
    state->loop.post([state, outcome = std::move(outcome)]() mutable {
      Then<T> done = std::move(state->done);
      if (done) done(std::move(outcome));
    });
  }

  std::shared_ptr<State> state_;
};

// Threads for blocking work whose answers come back on the loop. Each
// thread is joined once its answer is delivered, and the destructor joins
// every thread still running (so blocking work must end when asked to by
// its own means: a stop flag, a closed input, a time limit). Answers that
// arrive after the destructor are dropped. Owned and used on the loop thread.
class Background {
 public:
  explicit Background(MainLoop& loop);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  template <class T>
  void start(std::function<T()> work, Then<T> done) {
    startThread([work = std::move(work), done = std::move(done)](MainLoop& loop, std::function<bool()> reap) mutable {
      Outcome<T> outcome = capture(work);
      loop.post([done = std::move(done), outcome = std::move(outcome), reap = std::move(reap)]() mutable {
        if (reap()) done(std::move(outcome));
      });
    });
  }

  // Threads not yet joined.
  std::size_t running() const;

 private:
  struct Shared;
  // Runs body on a new thread; its reap joins that thread on the loop and
  // answers false once the Background is gone.
  void startThread(std::function<void(MainLoop&, std::function<bool()>)> body);

  MainLoop& loop_;
  std::shared_ptr<Shared> shared_;
};

// One thread that runs jobs one after another in the order they were
// submitted; each answer comes back on the loop, in the same order. The
// destructor lets the job under way finish, drops the jobs not started and
// joins the thread. Submitted from the loop thread.
class SerialWorker {
 public:
  explicit SerialWorker(MainLoop& loop);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  template <class T>
  void submit(std::function<T()> work, Then<T> done) {
    jobs_.push([this, work = std::move(work), done = std::move(done)]() mutable {
      Outcome<T> outcome = capture(work);
      loop_.post([alive = alive_, done = std::move(done), outcome = std::move(outcome)]() mutable {
        if (*alive) done(std::move(outcome));
      });
    });
  }

 private:
  MainLoop& loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read and cleared on the loop thread
  BlockingQueue<std::function<void()>> jobs_;
  std::thread thread_;
};

}  // namespace velkora::app
