// The engine backend and session over the engine C interface: every Backend
// and Session the core sees is one of these.
//
// Everything an engine hands back is validated before it is used (counts,
// dimensions, extents, byte lengths, NULL pointers, checkpoint ranges, UTF-8)
// and copied into host memory; a bad answer is a NativeBackendError, and
// every engine buffer the host took over is still released through the
// engine's own free functions. No C++ exception ever unwinds through an
// engine's frames.
//
// Threads: a backend and its sessions are used from one thread. Only the stop
// flag is shared: another thread may set it while an engine call runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkora/definitions/backend.hpp"
#include "velkora/engine_bindings.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/ndarray.hpp"
#include "velkora/formats/npy.hpp"

namespace velkora {

// The 32-bit stop word engines read (nonzero means stop). Accessed with
// relaxed atomics on both sides. An owned flag frees its memory on dispose()
// (or destruction); an unowned one only points at a flag someone else keeps.
class NativeStopFlag {
 public:
  // A new, cleared flag this object owns.
  static NativeStopFlag owned();
  // A view of a flag owned elsewhere; `address` must outlive every use.
  static NativeStopFlag unowned(std::int32_t* address);

  NativeStopFlag(NativeStopFlag&& other) noexcept;
  NativeStopFlag& operator=(NativeStopFlag&& other) noexcept;
  NativeStopFlag(const NativeStopFlag&) = delete;
  NativeStopFlag& operator=(const NativeStopFlag&) = delete;
  ~NativeStopFlag();

  std::int32_t* address() const noexcept { return address_; }
  bool owns() const noexcept { return owns_; }
  bool isSet() const noexcept;
  void set(bool stop) const noexcept;
  // Frees owned memory; does nothing for an unowned flag or a second time.
  void dispose() noexcept;

 private:
  NativeStopFlag(std::int32_t* address, bool owns) noexcept : address_(address), owns_(owns) {}
  std::int32_t* address_;
  bool owns_;
};

// Element type codes of the C interface. float64, uint16, uint32 and uint64
// have none: ArgumentError "dtype <name> cannot cross the C ABI".
std::int32_t vkDtype(DType dtype);
// NativeBackendError "unexpected dtype <code> from the backend" for a code
// without a type.
DType dtypeOfVk(std::int32_t code);

class FfiSession;

class FfiBackend final : public Backend {
 public:
  // True when the engine compiles a model for the target on its first load.
  using CompilesFn = std::function<bool(const Target&)>;

  // Takes the engine's backend_name as the name when none is given.
  FfiBackend(VelkoraEngineBindings bindings, std::string format, Map options,
             std::optional<std::string> name = std::nullopt, CompilesFn compiles = {});
  ~FfiBackend() override;

  std::string name() const override { return name_; }
  std::string format() const override { return format_; }
  const std::vector<Target>& allTargets() override;
  const std::vector<Target>& targets() override;
  bool available() override;
  std::optional<std::string> reason() const override { return reason_; }
  Map versions() override;
  std::unique_ptr<Session> load(const Variant& variant, const Target& target) override;
  std::unique_ptr<FfiSession> open(const Variant& variant, const Target& target);
  std::optional<Map> placement(Session& session) override;
  std::optional<Target> autoTarget(const Target& target) override;

  const Map& options() const noexcept { return options_; }
  // Absent for engines that never need a prepare pass.
  const CompilesFn& compiles() const noexcept { return compiles_; }

  // Sent as "run" in every session's options. A new backend makes one; the
  // run driver gives a fresh one at the start of every run.
  const std::string& runId() const noexcept { return runId_; }
  void setRunId(std::string runId) { runId_ = std::move(runId); }
  // Makes, keeps and answers a fresh random run id.
  const std::string& renewRunId();

  // Attaches the worker's shared flag (unowned) that every engine call
  // receives. Without one, each call gets a private flag that is never set.
  void attachStopFlag(std::int32_t* flag);
  const NativeStopFlag* stopFlag() const noexcept { return stopFlag_ ? &*stopFlag_ : nullptr; }

  VelkoraEngineBindings& bindings() noexcept { return bindings_; }
  // Decodes an engine text (UTF-8) and releases it through the engine,
  // also when decoding fails. NULL is a NativeBackendError naming `what`.
  std::string take(char* text, const char* what);

 private:
  friend class FfiSession;

  CompilesFn compiles_;
  VelkoraEngineBindings bindings_;
  std::string name_;
  std::string format_;
  Map options_;
  std::optional<NativeStopFlag> stopFlag_;
  std::string runId_;
  std::optional<std::vector<Target>> visible_;
  std::optional<std::string> reason_;
  std::optional<std::vector<Target>> all_;
};

// One open model. Closes its native session on close() or destruction. The
// backend must outlive it.
class FfiSession final : public Session {
 public:
  FfiSession(FfiBackend& backend, void* handle, Map ioSpec);
  ~FfiSession() override;
  FfiSession(const FfiSession&) = delete;
  FfiSession& operator=(const FfiSession&) = delete;

  ArrayMap prepare(const ArrayMap& inputs) override;
  ArrayMap predict(const ArrayMap& inputs) override;
  std::vector<ArrayMap> predictBatch(const std::vector<ArrayMap>& inputSets) override;
  bool supportsBatch() const override;
  bool supportsConcurrency() const override;
  std::string timer() const override;
  TimedLoopResult timedLoop(const std::vector<ArrayMap>& inputSets, const std::vector<std::int64_t>& keep,
                            const TimedLoopOptions& options) override;
  std::optional<double> concurrencyIps(const ArrayMap& inputs, std::int64_t threads, std::int64_t itersPerThread,
                                       const StopCheck& stop) override;
  std::optional<std::pair<double, double>> contentionIps(Session& rival, const ArrayMap& inputs,
                                                         const ArrayMap& rivalInputs, std::int64_t iterations,
                                                         const StopCheck& stop) override;
  void* handle() const override;
  void close() override;

  const Map& ioSpec() const noexcept { return ioSpec_; }
  FfiBackend& backend() const noexcept { return *backend_; }

 private:
  friend class FfiBackend;

  FfiBackend* backend_;
  void* handle_;
  Map ioSpec_;
};

}  // namespace velkora
