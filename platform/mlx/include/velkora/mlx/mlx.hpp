// The MLX array framework as the MLX engine plug-in uses it, on this machine:
// element types, lazily evaluated arrays, type conversion, a synchronous
// eval, devices and streams, compile, imported functions, the buffer cache
// and the version query.
//
// There is no Metal here. The GPU device is a name: work scheduled on it (or
// on the CPU device) runs on the calling thread, on the CPU model runtime,
// when eval() asks for it. version() says so.
//
// Arrays are cheap handles to shared nodes. An array built from a byte copy
// is evaluated at once; every other array is pending until eval() (or a
// read-out, which evaluates first). Arrays and the functions below are not
// safe to share between threads without a lock of the caller's; distinct
// arrays may be used on distinct threads. The buffer cache and the default
// device are process-wide and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::mlx {

// Explicit values: tests and callers store them.
enum class Dtype : int {
  bool_ = 0,
  uint8 = 1,
  uint16 = 2,
  uint32 = 3,
  uint64 = 4,
  int8 = 5,
  int16 = 6,
  int32 = 7,
  int64 = 8,
  float16 = 9,
  bfloat16 = 10,
  float32 = 11,
  float64 = 12,
  complex64 = 13,
};

std::size_t sizeOf(Dtype t) noexcept;
// "bool", "uint8", ..., "bfloat16", "float32", "float64", "complex64".
std::string_view dtypeName(Dtype t) noexcept;

// Extents, outermost first. Every extent lies in [0, INT32_MAX].
using Shape = std::vector<std::int32_t>;

// MLX's own failures: invalid arguments, files that cannot be imported,
// calls with the wrong signature, failing evaluations.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A platform error object: a domain, a code within it and an optional
// description. Callers of MLX raise these for failures of their own.
class ErrorObject : public std::exception {
 public:
  ErrorObject(std::string domain, std::int64_t code, std::optional<std::string> description = std::nullopt);

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::optional<std::string>& description() const noexcept { return description_; }
  // The printable description: "<domain> error <code>: <description>", or
  // "<domain> error <code>" without one.
  const char* what() const noexcept override { return printable_.c_str(); }

 private:
  std::string domain_;
  std::int64_t code_;
  std::optional<std::string> description_;
  std::string printable_;
};

enum class DeviceType { cpu, gpu };
struct Device {
  DeviceType type = DeviceType::gpu;
  int index = 0;
  friend bool operator==(const Device&, const Device&) = default;
};
// The GPU at start-up.
Device defaultDevice() noexcept;
void setDefaultDevice(Device device) noexcept;

// One stream per device: index 0 for the CPU, 1 for the GPU.
struct Stream {
  int index = 1;
  Device device;
  friend bool operator==(const Stream&, const Stream&) = default;
};
Stream defaultStream(Device device) noexcept;
// The stream of the current default device.
Stream defaultStream() noexcept;

namespace detail {
struct Node;
}

class Array {
 public:
  // Copies `nbytes` bytes of packed row-major elements. Error for a negative
  // extent, an element count or byte size that overflows, a byte count that
  // is not the shape's, or NULL data with a nonzero byte count.
  Array(const void* data, std::size_t nbytes, Shape shape, Dtype dtype);

  Dtype dtype() const noexcept;
  const Shape& shape() const noexcept;
  int ndim() const noexcept { return static_cast<int>(shape().size()); }
  std::int64_t size() const noexcept;    // elements; 1 for a scalar
  std::int64_t nbytes() const noexcept;  // size() * sizeOf(dtype())
  bool evaluated() const noexcept;
  // False for a view whose elements are not packed in row-major order (a
  // transpose); always true before evaluation.
  bool rowContiguous() const noexcept;

  // The elements packed in logical row-major order, whatever the layout in
  // memory; evaluates the array first.
  std::vector<std::uint8_t> bytes() const;

  // Internal: the node behind the handle.
  explicit Array(std::shared_ptr<detail::Node> node) noexcept : node_(std::move(node)) {}
  const std::shared_ptr<detail::Node>& node() const noexcept { return node_; }

 private:
  std::shared_ptr<detail::Node> node_;
};

// Conversion to another element type, scheduled on `stream`. Floating to
// integer truncates toward zero and saturates (NaN gives 0); to bool tests
// for nonzero; complex64 to a real type keeps the real part.
Array astype(const Array& a, Dtype dtype, Stream stream = defaultStream());
// A view with the axes permuted (no copy).
Array transpose(const Array& a, const std::vector<int>& axes);

// Evaluates the arrays and everything they depend on; returns when the work
// is done. The first failure is thrown (Error) and leaves the failed arrays
// pending.
void eval(const std::vector<Array>& arrays);
void eval(const Array& a);

using Function = std::function<std::vector<Array>(const std::vector<Array>&)>;

// A function traced once per signature (the shapes and element types of its
// arguments) and replayed
// afterwards without running its body again. A call whose trace throws keeps
// no trace, so the next call with that signature traces again. Calls on one
// compiled function may come from several threads.
class CompiledFunction {
 public:
  std::vector<Array> operator()(const std::vector<Array>& args) const;
  // Traces kept so far (one per signature that traced successfully).
  std::size_t traceCount() const;

  struct State;
  explicit CompiledFunction(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};
CompiledFunction compile(Function fn);

// A function exported to an ".mlxfn" file: a zip archive of stored members
// holding "graph.json" (a CPU runtime graph whose top level carries
// "exporter": {"name": "mlx", "version": <text>}) and the weight files it
// names. Calls take positional arguments in the order of the graph's inputs,
// each of exactly the declared shape and element type, and answer arrays
// pending until eval. Safe to call from several threads.
class ImportedFunction {
 public:
  std::vector<Array> operator()(const std::vector<Array>& args) const;

  const std::string& exporterVersion() const noexcept;
  std::size_t inputCount() const noexcept;
  std::size_t outputCount() const noexcept;

  struct State;
  explicit ImportedFunction(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const State> state_;
};
// Reads, checks and compiles the file. Error naming the file for anything
// missing, malformed or not exported by MLX.
ImportedFunction importFunction(const std::filesystem::path& file);

// Buffers released by arrays are kept for reuse; clearCache() returns them
// to the system. cacheMemory() is the byte total kept.
void clearCache();
std::size_t cacheMemory();

// The version text of this layer; it names the layer, not an MLX release.
std::string version();

}  // namespace velkora::mlx
