// EventLoop, failure texts, Background threads and the SerialWorker.
#include "velkora/app/main_loop.hpp"

#include <vector>

namespace velkora::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// The lock is given up before the wake-up, so the woken thread does not have to wait for the mutex
// again.
void EventLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void EventLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    // multimap keeps equal keys in insertion order.
    timers_.emplace(SteadyClock::now() + delay, std::move(task));
  }
  wake_.notify_all();
}

std::int64_t EventLoop::nowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Hands out one task at a time, so the caller runs it without the lock and the task may itself
// post or quit. Null means quit or the deadline; quit is tested first, and tasks still queued then
// stay for a later run.
Task EventLoop::next(SteadyClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (quit_) return nullptr;
    const auto now = SteadyClock::now();
    // Timers that fell due move behind the tasks already posted.
    while (!timers_.empty() && timers_.begin()->first <= now) {
      ready_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      return task;
    }
    // Tested after the ready tasks, so with a limit of 0 a task already due is still handed out.
    if (now >= deadline) return nullptr;
    // Sleeps until the deadline or the first timer, whichever is earlier. The loop tests
    // everything afresh after waking, so a wake-up without cause does no harm.
    auto until = deadline;
    if (!timers_.empty() && timers_.begin()->first < until) until = timers_.begin()->first;
    wake_.wait_until(lock, until);
  }
}

void EventLoop::run() {
  while (Task task = next(SteadyClock::time_point::max())) task();
  // Clears the flag on the way out; otherwise the next run would end before its first task.
  std::lock_guard lock(mutex_);
  quit_ = false;
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    Task task = next(deadline);
    if (!task) break;
    task();
  }
  {
    std::lock_guard lock(mutex_);
    quit_ = false;
  }
  // Asked again because the loop may also have ended by quit or the time limit.
  return done();
}

void EventLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Stopped& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

// 20000 ms reads "20 s", while 1500 ms stays "1500 ms".
std::string limitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string limitMessage(const std::string& what, std::chrono::milliseconds limit) {
  return (what.empty() ? "" : what + ": ") + "no answer within " + limitText(limit);
}

}  // namespace

TimeLimitExceeded::TimeLimitExceeded(const std::string& what, std::chrono::milliseconds limit)
    : Error(limitMessage(what, limit), limitMessage(what, limit)) {}

struct Background::Shared {
  std::mutex mutex;
  std::map<std::uint64_t, std::thread> threads;
  std::uint64_t nextId = 0;
  bool alive = true;

  // On the loop thread: joins the thread of `id` (it has posted its answer
  // and is ending); false once the Background is gone.
  bool reap(std::uint64_t id) {
    std::thread ended;
    {
      std::lock_guard lock(mutex);
      if (!alive) return false;
      auto it = threads.find(id);
      if (it != threads.end()) {
        // Moved out under the lock but joined after it, so that running() and new threads are not
        // held up by the join.
        ended = std::move(it->second);
        threads.erase(it);
      }
    }
    if (ended.joinable()) ended.join();
    return true;
  }
};

Background::Background(MainLoop& loop) : loop_(loop), shared_(std::make_shared<Shared>()) {}

// Clearing alive first makes a later reap answer false. The threads are swapped out and joined
// without the lock; this waits until each body has returned, which keeps `this` and loop_ valid
// for them.
Background::~Background() {
  std::map<std::uint64_t, std::thread> left;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
    left.swap(shared_->threads);
  }
  for (auto& [id, thread] : left) thread.join();
}

void Background::startThread(std::function<void(MainLoop&, std::function<bool()>)> body) {
  // Held until the thread is in the map, so a quick answer cannot look for its id before it is
  // there.
  std::lock_guard lock(shared_->mutex);
  const std::uint64_t id = shared_->nextId++;
  // Weak, because an answer left in the loop can outlive the Background; its reap then finds
  // nothing and answers false.
  std::weak_ptr<Shared> weak = shared_;
  auto reap = [weak, id] {
    const std::shared_ptr<Shared> shared = weak.lock();
    return shared && shared->reap(id);
  };
  shared_->threads.emplace(id, std::thread([this, body = std::move(body), reap = std::move(reap)]() mutable {
                             body(loop_, std::move(reap));
                           }));
}

// Counts a thread that has ended too, until reap has taken it out on the loop thread.
std::size_t Background::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads.size();
}

SerialWorker::SerialWorker(MainLoop& loop) : loop_(loop) {
  // A single thread takes the jobs, so no two of them overlap; a pop that gives none ends it.
  thread_ = std::thread([this] {
    while (std::optional<std::function<void()>> job = jobs_.pop()) (*job)();
  });
}

SerialWorker::~SerialWorker() {
  *alive_ = false;
  // Must come before the join, which would otherwise wait for a thread still blocked in pop.
  jobs_.cancel();
  thread_.join();
}

}  // namespace velkora::app
