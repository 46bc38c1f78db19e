// The worker service: the measuring worker's side of the line protocol.
//
// Two threads: the caller's thread runs the line loop (reads messages, writes
// every output line, raises the stop flag); the measuring thread loads the
// suite, owns the backends and their sessions and runs the harness and the
// box measurement. They share nothing but the 32-bit stop flag, which the
// engines read too; everything else crosses as copied message maps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velkora/definitions/backend.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/blocking_queue.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// Registers the engine factories that jobs may name (registry.hpp). Called
// once on the measuring thread with the data folder, the loaded suite and the
// options; a failure is fatal for the worker.
using RegisterFn =
    std::function<void(const std::filesystem::path& dataDir, const Suite& suite, const Map& options)>;

struct WorkerConfig {
  std::filesystem::path workloads;  // the pack folder (of manifest.json)
  std::filesystem::path data;       // the data folder; side files live in its "worker" folder
  RegisterFn registerEngines;
  Map options;
};

// Input lines of the line loop, without their line ends.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Blocks for the next line; nothing at the end of the input or once
  // cancel() was called.
  virtual std::optional<std::string> next() = 0;
  // Makes a blocked and every later next() answer nothing. Any thread.
  virtual void cancel() = 0;
};

// Lines of a file descriptor (standard input in the worker program), split
// at LF, CRLF or a lone CR. The descriptor is not closed.
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd);
  ~FdLineSource() override;
  FdLineSource(const FdLineSource&) = delete;
  FdLineSource& operator=(const FdLineSource&) = delete;

  std::optional<std::string> next() override;
  void cancel() override;

 private:
  struct Impl;
  Impl* impl_;
};

// Lines pushed by another thread (tests, hosts that feed lines themselves).
// Lines pushed after close() or cancel() are dropped.
class QueuedLineSource final : public LineSource {
 public:
  void push(std::string line);
  // The end of the input: next() answers nothing once the queue is drained.
  void close();
  std::optional<std::string> next() override;
  void cancel() override;

 private:
  BlockingQueue<std::string> lines_;
};

// Writes one encoded line; the sink appends the line feed and delivers the
// line at once. Called from the line loop's thread only.
using LineSink = std::function<void(const std::string& line)>;

struct ServeOptions {
  // How long the end of the loop waits for an idle measuring thread to wind
  // down before returning anyway (a thread stuck in an engine call is left to
  // the process's exit).
  double lingerSeconds = 10.0;
};

// Runs the service until "quit" or the end of the input. Answers the exit
// status the worker program ends with: 0, or 70 after a "fatal" line (the
// last line written then).
int serveWorker(const WorkerConfig& config, LineSource& input, const LineSink& output,
                const ServeOptions& options = {});

// Deletes the .npz files directly in the data folder's "worker" folder that
// were last modified more than 3600 s ago; answers how many. Never throws.
std::int64_t sweepWorkerFiles(const std::filesystem::path& dataDir);

// {"name", "format", "spec", "available", "reason", "targets", "versions"};
// "spec" repeats the name (readers of the description expect the member).
Map describeBackend(Backend& backend);
// {"backend", "key", "role", "name", "precisions", "vendor", "options", "device"}.
Map targetToJson(const Target& target);

}  // namespace velkora
