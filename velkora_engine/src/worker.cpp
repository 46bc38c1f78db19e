/*
 * Serves measuring requests that arrive as lines and answers them as lines. The line loop in
 * serveWorker is the one place that writes output; a measuring thread loads the suite and runs the
 * jobs, and a reader thread starts once that one is ready. Both threads post to a single event
 * queue, and the loop passes work back through a second queue. A stop skips the work queue and
 * sets a shared word, so it can reach a measurement in progress. At the end input is cancelled
 * first, then work, and the measuring thread gets a limited time to finish.
 */
#include "velkora/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "velkora/ffi_backend.hpp"
#include "velkora/formats/blocking_queue.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/measure/box_measure.hpp"
#include "velkora/measure/harness.hpp"
#include "velkora/measure/job.hpp"
#include "velkora/measure/protocol.hpp"
#include "velkora/registry.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What reaches the line loop: input lines, and the measuring thread's
// messages, fatal report, escaped error and end notice.
struct Event {
  enum class Kind { Line, InputEnded, Ready, Message, Fatal, Escaped, Exited };
  Kind kind;
  std::string text;  // the line, or the fatal or escaped text
  // Filled for Message only.
  Map message;
};

// Shared by the two threads for as long as either runs: the mailboxes and
// the stop word the engines poll.
struct Shared {
  BlockingQueue<Event> events;  // to the line loop
  BlockingQueue<Map> work;      // to the measuring thread; cancelled at the end
  // A plain integer because attach hands its address to the FFI backends; atomic_ref needs the
  // alignment.
  alignas(4) std::int32_t stopWord = 0;

  // Relaxed order is enough: the word announces no other data, and jobs are handed over by the
  // queue.
  void setStop(bool stop) noexcept {
    std::atomic_ref<std::int32_t>(stopWord).store(stop ? 1 : 0, std::memory_order_relaxed);
  }
  bool stopSet() noexcept { return std::atomic_ref<std::int32_t>(stopWord).load(std::memory_order_relaxed) != 0; }
  void send(Map message) { events.push(Event{Event::Kind::Message, {}, std::move(message)}); }
};

// The log line for a library the engine search passed over; the user sees
// only the engine's note or error.
void logPassedOver(const std::string& engine, const std::string& reason) {
  std::fprintf(stderr, "Velkora note: %s: passed over %s\n", engine.c_str(), reason.c_str());
}

std::string classAndText() {
  const ErrorDescription d = describeCurrentException();
  return d.className + ": " + d.text;
}

// Null when the type is missing or not a string. The pointer leads into the message, so it must
// not be used once the message is moved or gone.
const std::string* typeOf(const Map& message) {
  const Value* t = message.find("type");
  return t && t->isString() ? &t->asString() : nullptr;
}

// --- the measuring thread ---------------------------------------------------------

class Measuring {
 public:
  Measuring(std::shared_ptr<Shared> shared, WorkerConfig config)
      : shared_(std::move(shared)), config_(std::move(config)) {}

  // Each way out ends with Exited, after Fatal or Escaped if there was an error. serveWorker
  // relies on it to know that joining this thread won't hang in an engine call.
  void run() {
    try {
      try {
        suite_ = loadSuite(config_.workloads);
        if (config_.registerEngines) config_.registerEngines(config_.data, suite_, config_.options);
      } catch (...) {
        shared_->events.push(Event{Event::Kind::Fatal, classAndText(), {}});
        shared_->events.push(Event{Event::Kind::Exited, {}, {}});
        return;
      }
      // Sent only after the suite and the engines are in place. The loop starts reading input on
      // this event, so no job can arrive earlier.
      shared_->events.push(Event{Event::Kind::Ready, {}, {}});
      while (true) {
        std::optional<Map> message;
        // Deferred messages left the queue before anything still in it, so taking them first keeps
        // the order of arrival.
        if (!deferred_.empty()) {
          message = std::move(deferred_.front());
          deferred_.pop_front();
        } else {
          message = shared_->work.pop();
        }
        if (!message) break;
        handle(*message);
      }
    } catch (...) {
      shared_->events.push(Event{Event::Kind::Escaped, classAndText(), {}});
    }
    shared_->events.push(Event{Event::Kind::Exited, {}, {}});
  }

 private:
  void handle(const Map& message) {
    const std::string* type = typeOf(message);
    if (!type) return;
    if (*type == "go") return;  // no box job waits for a window
    if (*type == "describe") return describe(message);
    if (*type == "box") return box(message);
    // The line loop forwards only job, box, describe and go, so what remains is a job.
    job(message);
  }

  bool stopCheck() const noexcept { return shared_->stopSet(); }
  StopCheck stopFn() const {
    // Captures the shared pointer rather than this, so the check stays usable for as long as
    // somebody holds it.
    return [s = shared_]() { return s->stopSet(); };
  }

  void attach(Backend& backend) {
    // Other backend types have no flag to attach; for them a stop is seen through the check that
    // stopFn returns.
    if (auto* ffi = dynamic_cast<FfiBackend*>(&backend)) ffi->attachStopFlag(&shared_->stopWord);
  }

  void describe(const Map& message) {
    // Stays unset when the message has no list, which makes createBackends use its defaults. List
    // items that aren't strings are skipped.
    std::optional<std::vector<std::string>> names;
    if (const Value* list = message.find("backends"); list && list->isList()) {
      names.emplace();
      for (const Value& v : list->asList())
        if (v.isString()) names->push_back(v.asString());
    }
    CreatedBackends created = createBackends(names);
    for (const auto& [engine, reason] : created.passedOver) logPassedOver(engine, reason);
    List descriptions;
    for (auto& backend : created.backends) descriptions.push_back(describeBackend(*backend));
    List notes;
    for (auto& note : created.notes) notes.emplace_back(note);
    shared_->send(Map{{"type", "backends"}, {"backends", std::move(descriptions)}, {"notes", std::move(notes)}});
    for (auto& backend : created.backends) {
      const std::string name = backend->name();
      // An engine already held must not be replaced: a describe can run while a box job waits in
      // awaitWindow, and that job's Lookup still points into the held backend. The new instance is
      // dropped instead.
      if (backends_.count(name)) continue;
      attach(*backend);
      backends_.emplace(name, std::move(backend));
    }
  }

  // Builds a backend at its first use and keeps it for later jobs. If the library is missing, the
  // reasons go to the log and the error goes on to the job, which answers with it.
  Backend& backendFor(const std::string& name) {
    if (auto it = backends_.find(name); it != backends_.end()) return *it->second;
    std::unique_ptr<Backend> backend;
    try {
      backend = createBackend(name);
    } catch (const EngineLibraryMissing& e) {
      for (const std::string& reason : e.passedOver()) logPassedOver(name, reason);
      throw;
    }
    backend->available();  // fills the targets and the reason
    attach(*backend);
    return *backends_.emplace(name, std::move(backend)).first->second;
  }

  // The job is a copy; the pointers borrow from the held backend and from suite_, so neither may
  // be replaced while a Lookup is in use.
  struct Lookup {
    Job job;
    Backend* backend;
    const Target* target;
    const Workload* workload;
    const Variant* variant;
  };

  // Throws when the target or the variant is unknown. Both callers call it inside their try block,
  // so a bad request becomes an "error" answer and the thread goes on.
  Lookup lookup(const Map& message) {
    Lookup l{Job::fromJson(message), nullptr, nullptr, nullptr, nullptr};
    l.backend = &backendFor(l.job.backend);
    for (const Target& t : l.backend->targets())
      if (t.id() == l.job.target) {
        l.target = &t;
        break;
      }
    if (!l.target) throw StateError("no target " + l.job.target);
    l.workload = &suite_.get(l.job.workload);
    l.variant = l.workload->findVariant(l.job.variantId);
    if (!l.variant) throw StateError("no variant " + l.job.variantId + " in workload " + l.job.workload);
    return l;
  }

  // Sends progress and partial messages while measuring, then ends with done, stopped or error.
  void job(const Map& message) {
    try {
      Lookup l = lookup(message);
      // An id that isn't found gives null, the same as no rival; only the variant itself is
      // required.
      const Variant* rival = l.job.rivalVariantId ? l.workload->findVariant(*l.job.rivalVariantId) : nullptr;
      // Has to outlive the measure call, because the options hold just a pointer to it.
      std::optional<ArrayMap> reference;
      if (const Value* path = message.find("reference_path"); path && path->isString())
        reference = readNpz(path->asString());

      MeasureOptions options;
      options.progress = [this](double fraction) { shared_->send(Map{{"type", "progress"}, {"fraction", fraction}}); };
      options.partial = [this](const Map& stats) { shared_->send(Map{{"type", "partial"}, {"stats", stats}}); };
      options.stopCheck = stopFn();
      options.reference = reference ? &*reference : nullptr;
      options.rivalVariant = rival;
      MeasureResult result = measure(*l.backend, *l.target, *l.workload, *l.variant, l.job.cfg, options);
      // The raw arrays stay out of the answer line. They go to a side file, and writeRaw adds its
      // path to the figures.
      result.stats.erase("_raw_output");
      if (result.rawOutput) writeRaw(*result.rawOutput, result.stats);
      shared_->send(Map{{"type", "done"}, {"stats", std::move(result.stats)}});
    } catch (const Stopped&) {
      shared_->send(Map{{"type", "stopped"}});
    } catch (...) {
      shared_->send(Map{{"type", "error"}, {"message", classAndText()}});
    }
  }

  // A failed write leaves the figures intact: the answer is still "done",
  // without the path.
  void writeRaw(const ArrayMap& arrays, Map& stats) {
    // Process id and counter together keep names apart between running workers and between jobs.
    // The counter moves on even if the write then fails.
    const fs::path path = workerFolder(config_.data) / rawFileName(::getpid(), rawCounter_++);
    try {
      createFolders(path.parent_path());
      writeNpz(path, arrays);
      stats.set("raw_output_path", path.string());
    } catch (...) {
      const std::string why = classAndText();
      std::fprintf(stderr, "Velkora note: raw outputs not kept: %s\n", why.c_str());
    }
  }

  void box(const Map& message) {
    try {
      Lookup l = lookup(message);
      // Lets the box measurement call back when it is ready for its window; a Stopped thrown from
      // the wait is meant to end in the handler below.
      const ArmFn arm = [this]() { return awaitWindow(); };
      Map result = defaultBoxMeasure(*l.backend, *l.target, *l.workload, *l.variant, arm, stopFn());
      shared_->send(Map{{"type", "done"}, {"stats", std::move(result)}});
    } catch (const Stopped&) {
      shared_->send(Map{{"type", "stopped"}});
    } catch (...) {
      shared_->send(Map{{"type", "error"}, {"message", classAndText()}});
    }
  }

  // Sends "armed" and handles later messages until "go" brings the window.
  // A stop, or the end of the line loop, ends the wait.
  BoxWindow awaitWindow() {
    shared_->send(Map{{"type", "armed"}});
    while (true) {
      if (stopCheck()) throw Stopped{};
      // Waits in short steps because a stop never enters this queue: a blocking pop would not
      // notice the stop word until another message came.
      std::optional<Map> message = shared_->work.popFor(5ms);
      if (!message) {
        // An empty result can be a timeout or the end of the queue, and only the latter ends the
        // wait.
        if (shared_->work.closed()) throw Stopped{};
        continue;
      }
      const std::string* type = typeOf(*message);
      if (!type) continue;
      if (*type == "go") return BoxWindow::fromJson(Value(std::move(*message)));
      if (*type == "describe")
        describe(*message);
      else
        deferred_.push_back(std::move(*message));  // a job sent while the box waits runs after it
    }
  }

  // Declared before backends_, hence destroyed after them: the FFI backends hold the address of
  // its stop word.
  std::shared_ptr<Shared> shared_;
  WorkerConfig config_;
  Suite suite_;
  std::map<std::string, std::unique_ptr<Backend>> backends_;
  std::deque<Map> deferred_;
  std::int64_t rawCounter_ = 0;
};

// Threads left running at the end of serveWorker (stuck in an engine call);
// the process's exit ends them.
void keepLingering(std::thread thread) {
  static std::mutex mutex;
  // Never deleted on purpose: destroying a std::thread that is still joinable calls
  // std::terminate, which a static vector would do at exit.
  static auto* lingering = new std::vector<std::thread>;
  std::lock_guard g(mutex);
  lingering->push_back(std::move(thread));
}

}  // namespace

// --- line sources -------------------------------------------------------------------

struct FdLineSource::Impl {
  int fd;
  // A pipe that interrupts poll: cancel writes to wake[1], next watches wake[0].
  int wake[2] = {-1, -1};
  LineSplitter splitter;
  std::deque<std::string> lines;
  bool ended = false;
  // Atomic because cancel comes from another thread; the splitter, the lines and ended belong to
  // the thread in next.
  std::atomic<bool> cancelled{false};
};

FdLineSource::FdLineSource(int fd) : impl_(new Impl{fd}) {
  // Non-blocking, so that cancel can't hang on a full pipe.
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first, since delete may change errno. The delete is needed because a constructor that
    // throws gets no destructor call.
    const int err = errno;
    delete impl_;
    throw std::system_error(err, std::generic_category(), "pipe2");
  }
}

FdLineSource::~FdLineSource() {
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  // The descriptor passed in is not closed here; it remains the caller's.
  delete impl_;
}

std::optional<std::string> FdLineSource::next() {
  Impl& s = *impl_;
  auto keep = [&s](std::string line) { s.lines.push_back(std::move(line)); };
  while (true) {
    // Checked before the stored lines, so a cancel also drops lines already read.
    if (s.cancelled.load()) return std::nullopt;
    if (!s.lines.empty()) {
      std::string line = std::move(s.lines.front());
      s.lines.pop_front();
      return line;
    }
    // Comes after the stored lines, so those that finish hands over at the end of input are still
    // returned.
    if (s.ended) return std::nullopt;
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      s.ended = true;
      continue;
    }
    // The wake byte is left in the pipe, so later polls return at once too.
    if (fds[1].revents != 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
    if (n > 0) {
      // One read can complete several lines or none; the loop returns the first or polls again.
      s.splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), keep);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      s.splitter.finish(keep);
      s.ended = true;
    }
  }
}

void FdLineSource::cancel() {
  // Set before the write, so a woken reader finds the flag. A failed write on a full pipe does no
  // harm, as the pipe is readable already.
  impl_->cancelled.store(true);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &byte, 1);
}

void QueuedLineSource::push(std::string line) { lines_.push(std::move(line)); }

void QueuedLineSource::close() { lines_.close(); }

std::optional<std::string> QueuedLineSource::next() { return lines_.pop(); }

void QueuedLineSource::cancel() { lines_.cancel(); }

// --- the line loop -----------------------------------------------------------------

int serveWorker(const WorkerConfig& config, LineSource& input, const LineSink& output, const ServeOptions& options) {
  sweepWorkerFiles(config.data);

  auto shared = std::make_shared<Shared>();
  // Shares the mailboxes and copies the config, because a thread left lingering outlives this call
  // and its arguments.
  std::thread measuring([shared, config]() mutable {
    Measuring m(std::move(shared), std::move(config));
    m.run();
  });
  std::thread reader;

  bool fatalWritten = false;
  auto write = [&](const Map& message) {
    try {
      output(encodeWorkerLine(message));
    } catch (...) {  // a sink that fails has nobody left to tell
    }
  };
  auto fatal = [&](const std::string& text) {
    if (fatalWritten) return;
    fatalWritten = true;
    write(Map{{"type", "fatal"}, {"message", text}});
  };

  int status = 0;
  bool ready = false;
  bool running = true;
  bool exited = false;
  while (running) {
    std::optional<Event> event = shared->events.pop();
    if (!event) break;
    switch (event->kind) {
      case Event::Kind::Ready:
        ready = true;
        write(Map{{"type", "ready"}});
        // Borrows input by reference, which holds because the reader is joined before this
        // function returns.
        reader = std::thread([shared, &input]() {
          try {
            while (std::optional<std::string> line = input.next())
              shared->events.push(Event{Event::Kind::Line, std::move(*line), {}});
          } catch (...) {  // an unreadable input ends it
          }
          shared->events.push(Event{Event::Kind::InputEnded, {}, {}});
        });
        break;
      case Event::Kind::Message:
        write(event->message);
        break;
      case Event::Kind::Line: {
        const std::optional<Map> message = decodeWorkerLine(event->text);
        if (!message) break;
        const std::string* type = typeOf(*message);
        if (!type) break;
        if (*type == "job" || *type == "box") {
          // Clears the previous stop before the job is queued; the other way round, the measuring
          // thread could start the job and see the old stop.
          shared->setStop(false);
          shared->work.push(*message);
        } else if (*type == "describe" || *type == "go") {
          shared->work.push(*message);
        } else if (*type == "stop") {
          // Written straight to the word, as the measuring thread doesn't look at its queue during
          // a job.
          shared->setStop(true);
        } else if (*type == "quit") {
          running = false;
        }
        break;
      }
      case Event::Kind::InputEnded:
        running = false;
        break;
      case Event::Kind::Fatal:
        fatal(event->text);
        // The three endings caused by the measuring thread return 70; quit and the end of input
        // return 0.
        status = 70;
        running = false;
        break;
      case Event::Kind::Escaped:
        fatal("measuring thread failed: " + event->text);
        status = 70;
        running = false;
        break;
      case Event::Kind::Exited:
        exited = true;
        if (!fatalWritten) fatal(ready ? "measuring thread exited" : "measuring thread exited before ready");
        status = 70;
        running = false;
        break;
    }
  }

  // Must precede the join, since the reader may be blocked in next.
  input.cancel();
  if (reader.joinable()) reader.join();
  // The measuring thread finishes what it is doing and ends; pending work is
  // dropped. One stuck inside an engine call is left to the process's exit.
  shared->work.cancel();
  // The cast turns fractional seconds into the clock's own ticks. With 0 seconds the loop below
  // ends at once and the thread is left lingering.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(options.lingerSeconds));
  while (!exited) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Other events are taken off and dropped, so an answer that comes after the loop has ended is
    // not written.
    std::optional<Event> event = shared->events.popFor(left);
    if (event && event->kind == Event::Kind::Exited) exited = true;
  }
  if (exited)
    measuring.join();
  else
    keepLingering(std::move(measuring));
  return status;
}

// --- side files and descriptions -----------------------------------------------------

std::int64_t sweepWorkerFiles(const fs::path& dataDir) {
  std::int64_t deleted = 0;
  std::error_code ec;
  const fs::path folder = workerFolder(dataDir);
  if (!fs::is_directory(folder, ec)) return 0;
  // A file written ten minutes ago stays, one from two hours ago goes.
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(3600);
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Separate from ec, so trouble with one file skips that file, while a failed step through the
    // folder ends the sweep. Neither throws.
    std::error_code fileEc;
    const fs::directory_entry& entry = *it;
    if (!entry.is_regular_file(fileEc) || entry.path().extension() != ".npz") continue;
    const auto modified = entry.last_write_time(fileEc);
    if (fileEc || modified >= cutoff) continue;
    if (fs::remove(entry.path(), fileEc)) ++deleted;
  }
  return deleted;
}

Map targetToJson(const Target& target) { return target.toJson(); }

Map describeBackend(Backend& backend) {
  bool available = false;
  Value reason;
  // An engine that fails here is described as unavailable with the error as its reason. Only a
  // stop passes through, so its handler comes first.
  try {
    available = backend.available();
    if (!available) reason = Value(backend.reason().value_or("no targets"));
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    reason = Value(std::string(e.what()));
  }
  List targets;
  Map versions;
  // Targets and versions are asked for only when the engine is available; otherwise both go out
  // empty.
  if (available) {
    for (const Target& t : backend.targets()) targets.push_back(targetToJson(t));
    versions = backend.versions();
  }
  const std::string name = backend.name();
  return Map{{"name", name},
             {"format", backend.format()},
             {"spec", name},
             {"available", available},
             {"reason", std::move(reason)},
             {"targets", std::move(targets)},
             {"versions", std::move(versions)}};
}

}  // namespace velkora
