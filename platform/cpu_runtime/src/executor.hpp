// The compiled model and its executor.
#pragma once

#include <mutex>

#include "internal.hpp"

namespace velkora::cpu_runtime::detail {

// One value of the graph: a model input, a weight or a node's result.
struct Slot {
  enum class Source { Input, Weight, Node };
  std::string name;
  // Float32, Int32 or Int64; BFloat16 for a bf16 graph's values that pass
  // packed between two bfloat16 products (GraphState::widen()), UInt8 for
  // an a8w8 graph's values that pass between two int8 products as the codes
  // the second one multiplies.
  DType dtype = DType::Float32;
  Shape shape;
  Source source = Source::Node;
  int index = 0;               // input, weight or node index
  bool inArena = false;        // node results, and inputs that need converting
  Layout layout = Layout::Plain;  // rank-4 float values only
  std::size_t offset = 0;      // arena offset when inArena
  std::size_t bytes = 0;
};

struct Node {
  std::string name, op;
  std::vector<int> in;
  int out = 0;
  bool round = false;  // round the float result to the activation precision
  std::unique_ptr<Kernel> kernel;
};

// Working memory of one prediction, pooled between predictions.
struct Arena {
  std::unique_ptr<std::byte, void (*)(std::byte*)> memory{nullptr, nullptr};
  std::size_t bytes = 0;
};

class Executor final : public CompiledModel {
 public:
  const std::vector<IoDesc>& inputs() const noexcept override { return inputs_; }
  const std::vector<IoDesc>& outputs() const noexcept override { return outputs_; }
  Activation activation() const noexcept override { return activation_; }
  const std::vector<OperationInfo>& operations() const noexcept override { return ops_; }
  const std::vector<WeightInfo>& weights() const noexcept override { return weightInfo_; }
  std::size_t arenaBytes() const noexcept override { return arenaBytes_ + scratchBytes_; }
  std::vector<Tensor> predict(std::span<const TensorView> inputs) const override;

  // Assigns arena offsets to every value that lives in the arena; values
  // whose lifetimes do not overlap share bytes.
  void plan();

  std::vector<IoDesc> inputs_, outputs_;
  std::vector<int> outputSlots_;
  Activation activation_ = Activation::Float32;
  std::vector<OperationInfo> ops_;
  std::vector<WeightInfo> weightInfo_;
  std::vector<std::unique_ptr<Weight>> weightData_;
  std::vector<Slot> slots_;
  std::vector<Node> nodes_;
  int threads_ = 0;
  bool followLoad_ = true;
  std::size_t arenaBytes_ = 0, scratchBytes_ = 0;

 private:
  std::unique_ptr<Arena> takeArena() const;
  void giveArena(std::unique_ptr<Arena> arena) const;

  mutable std::mutex poolMutex_;
  mutable std::vector<std::unique_ptr<Arena>> pool_;
};

std::shared_ptr<const CompiledModel> compileGraph(const Value& graph, const std::filesystem::path& dir,
                                                  const CompileOptions& options);

}  // namespace velkora::cpu_runtime::detail
