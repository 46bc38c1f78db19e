// Compiling and running models of the runtime's graph format (FORMAT.md).
//
//   auto model = cpu_runtime::loadModel("model/graph.json");  // or compileModel
//   auto outs = model->predict({x.view()});                   // positional inputs
//
// A CompiledModel is immutable after compilation: predict() may be called from
// any number of threads at once on one model, each call using its own working
// memory; results are identical for identical inputs, run after run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velkora/cpu_runtime/tensor.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::cpu_runtime {

// Number format of the activations between operations.
//   Float32   computed and kept in float32
//   Float16   computed in float32, every operation's result rounded to half
//   BFloat16  computed in float32, every operation's result rounded to bfloat16
//   Int8      like Float32, but matmul, linear and convolution with int8
//             weights quantise their input to int8 (with the graph's
//             calibrated ranges where it has them) and run int8 kernels
//             (a8w8); 7-bit codes where the processor's 8-bit dot products
//             could saturate for the weights (FORMAT.md)
enum class Activation : int { Float32 = 0, Float16 = 1, BFloat16 = 2, Int8 = 3 };
std::string_view activationName(Activation a) noexcept;  // "fp32", "fp16", "bf16", "int8"

// How a weight is stored in its file (FORMAT.md, "Weights").
enum class WeightEncoding : int { Float32 = 0, Float16 = 1, BFloat16 = 2, Int8 = 3, Int4Block = 4, Lut4 = 5 };
std::string_view weightEncodingName(WeightEncoding e) noexcept;  // "float32", ..., "int4", "lut4"

struct IoDesc {
  std::string name;
  DType dtype = DType::Float32;
  Shape shape;
};

struct WeightInfo {
  std::string name;
  WeightEncoding encoding = WeightEncoding::Float32;
  Shape shape;
  std::int64_t storedBytes = 0;  // bytes read from the weight files (data, scales, tables)
};

// One operation of the compiled graph, in execution order.
struct OperationInfo {
  std::string name;          // the node's name
  std::string op;            // the node's "op"
  double flops = 0;          // estimated arithmetic of one prediction
  double bytes = 0;          // estimated bytes read and written
  std::string weightEncoding;  // encoding of its weights ("" when it has none)
  bool int8Kernel = false;   // ran on an int8 kernel (a8w8)
};

struct CompileOptions {
  // Most threads one prediction may use; 0 = all processors (the OpenMP
  // thread count the process started with). Predictions running at the same
  // time share the processors evenly, and each operation uses only as many
  // threads as its work is worth: small operations run on the calling thread.
  // Results are the same bytes whatever the count.
  int threads = 0;
  // Whether each prediction also keeps to the processors other programs
  // leave free, as measured over the last fraction of a second. Off, every
  // prediction forms the same team whatever else the machine is doing.
  bool followLoad = true;
};

class CompiledModel {
 public:
  virtual ~CompiledModel() = default;

  virtual const std::vector<IoDesc>& inputs() const noexcept = 0;
  virtual const std::vector<IoDesc>& outputs() const noexcept = 0;
  virtual Activation activation() const noexcept = 0;
  virtual const std::vector<OperationInfo>& operations() const noexcept = 0;
  virtual const std::vector<WeightInfo>& weights() const noexcept = 0;
  // Bytes of working memory one prediction allocates.
  virtual std::size_t arenaBytes() const noexcept = 0;

  // Runs the model on inputs given in the order of inputs(). Each input's
  // dtype and shape must match its declaration exactly (ArgumentError naming
  // the input otherwise). Returns the outputs in the order of outputs().
  // Thread-safe; blocks until the prediction has finished.
  virtual std::vector<Tensor> predict(std::span<const TensorView> inputs) const = 0;
  std::vector<Tensor> predict(std::initializer_list<TensorView> inputs) const {
    return predict(std::span<const TensorView>(inputs.begin(), inputs.size()));
  }
};

// Compiles a parsed graph document whose weight files are relative to
// weightDir. Validates every shape, dtype, index and byte count first and
// throws ArgumentError naming the node or weight at fault (FileSystemError for
// unreadable files, UnsupportedError for unknown operations or formats).
std::shared_ptr<const CompiledModel> compileModel(const Value& graph, const std::filesystem::path& weightDir,
                                                  const CompileOptions& options = {});

// Reads a graph file (JSON, FORMAT.md) and compiles it; weight files are
// relative to the graph file's folder. A folder names its "graph.json".
std::shared_ptr<const CompiledModel> loadModel(const std::filesystem::path& path, const CompileOptions& options = {});

}  // namespace velkora::cpu_runtime
