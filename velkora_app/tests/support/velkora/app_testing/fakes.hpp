// Fakes of the services the application's state calls, each recording
// what it was asked. Thread-safe where the state calls them off the loop
// thread.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/logs.hpp"
#include "velkora/app/services.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora::app::testing {

// Log texts kept in memory.
class LogCapture {
 public:
  // Both sinks hold this, so the capture must outlive the Logs it gives out.
  Logs logs() {
    return Logs{[this](std::string_view t) { add(out_, t); }, [this](std::string_view t) { add(err_, t); }};
  }
  // Answers a copy made under the lock, so a test may read while other threads still log.
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void add(std::string& to, std::string_view t) {
    std::lock_guard lock(mutex_);
    to += t;
  }
  mutable std::mutex mutex_;
  std::string out_, err_;
};

// A gate a fake waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      // Never set back: once open, a gate lets later waiters through at once.
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The condition covers a gate opened before the wait began, as well as spurious wake-ups.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FakeSharing final : public SharingService {
 public:
  // The flush is counted before it waits, so a test can see that it has begun. The wait happens
  // outside the mutex, or release() and flushes() would block behind it. The local pointer keeps
  // the gate alive after release() clears gate_.
  Map flush() override {
    std::shared_ptr<Gate> held;
    {
      std::lock_guard lock(mutex_);
      ++flushes_;
      held = gate_;
    }
    if (held) held->wait();
    if (flushThrows) throw FileSystemError("Cannot open file", "/data/outbox", 13);
    if (onFlush) onFlush();
    return Map{{"sent", sent}};
  }
  std::optional<UploadState> uploadStateOf(std::string_view recordId) override {
    std::lock_guard lock(mutex_);
    askedState.emplace_back(recordId);
    return upload;
  }

  std::size_t flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }
  // Flushes from now on wait until release().
  void hold() {
    std::lock_guard lock(mutex_);
    // Pair each hold() with a release(): a second hold() replaces the gate, and release() then
    // opens only the newer one.
    gate_ = std::make_shared<Gate>();
  }
  void release() {
    std::shared_ptr<Gate> held;
    {
      std::lock_guard lock(mutex_);
      // Cleared under the lock, so flushes that start from here on pass without waiting.
      held = std::exchange(gate_, nullptr);
    }
    if (held) held->open();
  }

  // flush() reads sent, flushThrows and onFlush without the mutex, so set them before a flush can
  // run.
  std::int64_t sent = 0;
  bool flushThrows = false;
  std::function<void()> onFlush;  // runs on the flush thread
  std::optional<UploadState> upload;
  std::vector<std::string> askedState;

 private:
  mutable std::mutex mutex_;
  std::size_t flushes_ = 0;
  std::shared_ptr<Gate> gate_;
};

// Writes "report of <id>" pages; renders "<page of id with N rows>".
class FakeReports final : public ReportService {
 public:
  std::filesystem::path writeReport(const Map& record, const std::filesystem::path& dataDir,
                                    const std::optional<UploadState>& upload) override {
    std::lock_guard lock(mutex_);
    // Recorded before the scripted failure, so failed attempts count too.
    writes.push_back(upload);
    if (writeThrows) throw StateError("the page would not render");
    const std::string id = record.find("id") != nullptr ? record.at("id").asString() : "none";
    // The time stamp is fixed, so a path depends only on the id and the upload: "abcdef123456"
    // gives 20260101-000000_abcdef12.html, or 20260101-000000_abcdef12_sent.html with an upload.
    // Ids that share their first eight characters share a file.
    const std::filesystem::path path =
        dataDir / "reports" / ("20260101-000000_" + id.substr(0, 8) + (upload ? "_sent" : "") + ".html");
    if (!pathWithoutFile) test_support::writeFile(path, "report of " + id);
    return path;
  }
  std::string renderHtml(const Map& record, const List& history, bool shareResults, const std::optional<std::string>&,
                         const std::optional<UploadState>& upload) override {
    std::lock_guard lock(mutex_);
    ++renders;
    if (renderThrows) throw StateError("no page");
    // Id "r1" with two history rows, sharing on and an upload gives "<page of r1 with 2 rows,
    // sharing, uploaded>".
    return "<page of " + record.at("id").asString() + " with " + std::to_string(history.size()) + " rows" +
           (shareResults ? ", sharing" : "") + (upload ? ", uploaded" : "") + ">";
  }

  bool writeThrows = false;
  bool renderThrows = false;
  bool pathWithoutFile = false;  // answers a path where no file is
  std::vector<std::optional<UploadState>> writes;
  int renders = 0;

 private:
  std::mutex mutex_;
};

}  // namespace velkora::app::testing
