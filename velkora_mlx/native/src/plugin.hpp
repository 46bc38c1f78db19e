// Internals of the MLX plug-in shared by its source files and its white-box
// tests: the JSON writer, sessions and the conversions between interface
// tensors and MLX arrays. Texts, errors and tensor lists handed across the
// interface come from the implementer's kit.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velkora/engine_api.h"
#include "velkora/engine_kit.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/mlx/mlx.hpp"

namespace velkora::mlxplugin {

namespace mx = velkora::mlx;
namespace kit = velkora::engine_kit;

// The exporter version this build accepts, and the binding version it names.
inline constexpr const char* kMlxVersion = "0.32.2";
inline constexpr const char* kMlxBindingVersion = "0.32.3";
inline constexpr const char* kErrorDomain = "velkora";

// Compact JSON with every object's keys in ascending byte order, "/" escaped,
// UTF-8 kept (invalid sequences replaced by U+FFFD), integral doubles without
// a fraction. "{}" when the value cannot be written (NaN or an infinity).
std::string jsonString(const Value& value);

// The first error raised inside the compiled function since it was last taken.
class CallFailure {
 public:
  void park(std::exception_ptr e) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(e);
  }
  std::exception_ptr take() {
    std::lock_guard lock(mutex_);
    return std::exchange(error_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

struct Session {
  Session(mx::CompiledFunction r, std::shared_ptr<CallFailure> f) : run(std::move(r)), failure(std::move(f)) {}

  mx::CompiledFunction run;
  std::shared_ptr<CallFailure> failure;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string precision;
  std::mutex lock;  // held by predict and the timed loop for their whole call
};

// What the opaque handle points at: one reference to the session.
struct SessionHandle {
  std::shared_ptr<Session> session;
};

// Items first .. first + count - 1 of the record, ordered by names. Throws
// the plug-in's error objects (codes 1 to 3).
std::vector<mx::Array> makeInputArrays(const vk_tensors& record, std::int32_t first, std::int32_t count,
                                       const std::vector<std::string>& names);
// One call of the compiled function with its failure and output-count
// checks; the outputs are evaluated when it returns.
std::vector<mx::Array> runChecked(Session& session, const std::vector<mx::Array>& arrays);

using Allocate = void* (*)(std::size_t);
// Writes the pairs into out as malloc'd tensors (packed row-major, element
// types of the interface). On any failure nothing stays allocated and out is
// left as it was. `allocate` stands in for malloc in tests.
void exportTensors(const std::vector<std::pair<std::string, mx::Array>>& pairs, vk_tensors& out,
                   Allocate allocate = &std::malloc);

}  // namespace velkora::mlxplugin
