// The compiler's own interface. compiler.cpp checks the graph document, holds
// the table of operations and runs the nodes through it; each row names the
// compile function of its operation, which lives beside the kernels it builds
// (compile_gemm.cpp, compile_small.cpp, compile_transformer.cpp). Adding an
// operation is a row in kOperations and a compile function.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "executor.hpp"
#include "kernels.hpp"

namespace velkora::cpu_runtime::detail {

// Most elements any value of a graph may hold.
inline constexpr std::int64_t kMaxElements = std::int64_t{1} << 34;

// The element type a value of type t is held in inside the graph: Float32,
// Int32 or Int64.
DType internalType(DType t);

// The activation an "activation" attribute names ("relu", "gelu_tanh", ...),
// or null for a name it does not know.
const Act* findAct(std::string_view name);

// Fails the compilation with an ArgumentError naming the node.
class NodeError {
 public:
  explicit NodeError(std::string label) : label_(std::move(label)) {}
  [[noreturn]] void operator()(const std::string& what) const { throw ArgumentError(label_ + ": " + what); }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

// Typed reading of a node's "attrs"; a missing or null attribute gives the
// default, one of the wrong type fails the node. Keeps references to both.
class Attrs {
 public:
  Attrs(const Value& attrs, const NodeError& fail);
  bool has(std::string_view k) const;
  std::int64_t integer(std::string_view k, std::int64_t def) const;
  double number(std::string_view k, double def) const;  // finite
  bool flag(std::string_view k, bool def) const;
  std::string text(std::string_view k, std::string def) const;
  // An integer or a list of at most 8 of them; empty when missing.
  std::vector<std::int64_t> ints(std::string_view k) const;
  Act act(std::string_view k, Act def) const;

 private:
  const Value& a_;
  const NodeError& fail_;
};

// Axis `axis` (negative counts from the end) of a value of rank `rank`.
std::size_t normAxis(const NodeError& fail, std::int64_t axis, std::size_t rank);
// NumPy broadcasting of a and b into out; false when they do not broadcast.
bool broadcastShapes(const Shape& a, const Shape& b, Shape& out);
// The product of s[from, to).
std::int64_t product(const Shape& s, std::size_t from, std::size_t to);

// Whether operand i of an operation `op` may read a packed value (bfloat16
// values or int8 codes): only the first operand of a product.
inline bool readsPacked(std::string_view op, std::size_t i) { return i == 0 && (op == "linear" || op == "matmul"); }

// The graph while it compiles: the model built so far and the document's
// nodes, which operations that fuse their successors look ahead in.
struct GraphState {
  explicit GraphState(Executor& m) : model(m) {}

  Executor& model;
  bool int8 = false;                               // the graph's activation is int8 (a8w8)
  const List* nodes = nullptr;                     // the document's nodes, once they are known to be a list
  std::map<std::string, int, std::less<>> byName;  // slot of every value defined so far
  std::set<std::string, std::less<>> nodeNames;    // nodes compiled so far, fused ones included
  std::map<std::string, int, std::less<>> uses;    // readers of each value, the graph's outputs included
  std::map<std::pair<int, Layout>, int> relaidOf;  // copies made by relayout()
  std::map<int, int> widenedOf;                    // copies made by widen()
  std::map<std::string, std::pair<float, float>, std::less<>> activationRanges;  // the document's "activation_ranges"

  const Slot& slot(int i) const { return model.slots_[static_cast<std::size_t>(i)]; }
  // Adds a named value; returns its slot.
  int define(Slot slot);
  // Slot i in layout `to`: i itself when it is in that layout already, else
  // a copy made by a relayout node, once per value and layout.
  int relayout(int i, Layout to);
  int toPlain(int i) { return relayout(i, Layout::Plain); }
  // Appends a node `op` that makes `copy` (a slot like i's, as the copy is)
  // from slot i; returns the new slot.
  int addCopy(int i, Slot copy, const char* op, std::unique_ptr<Kernel> kernel);
  // Slot i as float32: i itself unless it holds packed bfloat16 values, else
  // a widened copy, once per value.
  int widen(int i);
  // Whether every reader of the value `name` (the graph's outputs count) is
  // a linear layer or a product that takes it as its first operand (and,
  // given `takes`, one that it accepts): only those can read it packed.
  bool onlyProductsRead(const std::string& name, const std::function<bool(const Value& node)>& takes = {}) const;
};

// One node while its operation compiles. The driver fills the node's facts
// and runs the operation's input step (Operation::inputs) and then its
// compile function, which checks the inputs and attributes, builds the
// kernel and sets the result's shape, type and layout.
struct NodeCompile {
  GraphState& graph;
  std::size_t index;  // of the node in graph.nodes
  const std::string& name;
  const std::string& op;
  const std::string& outName;
  const NodeError& fail;
  const Attrs& at;
  std::vector<int> in;              // input slots; the compile function may append operands
  Layout inLayout = Layout::Plain;  // of the first input, set after the input step
  float inputLo = 0.0f, inputHi = 0.0f;  // calibrated range of the first input; none when hi <= lo

  Node node;  // name and op set; the compile function sets the kernel
  OperationInfo info;
  Shape out;
  DType outType = DType::Float32;
  Layout outLayout = Layout::Plain;
  bool moves = false;                    // pure data movement: values pass unchanged
  bool roundsItself = false;             // the kernel rounds its result to the activation precision
  std::string finalOut;                  // the result's name; a fused node's when later nodes were fused in
  std::vector<OperationInfo> fusedInfo;  // the fused nodes, for operations()
  std::size_t skip = 0;                  // later nodes fused in

  // Checks on the inputs; each fails the node.
  void arity(std::size_t lo, std::size_t hi) const;
  const Slot& slot(std::size_t i) const { return graph.slot(in[i]); }
  const Shape& shape(std::size_t i) const { return slot(i).shape; }
  void needFloat(std::size_t i, const char* what) const;
  void needRank(std::size_t i, std::size_t r, const char* what) const;
  // Input i's weight; it must be one of the graph's weights.
  const Weight& constant(std::size_t i, const char* what) const;
  // An extent the matmul kernels take (they index with 32 bits).
  void gemmDim(std::int64_t d) const;
};

using NodeStep = void (*)(NodeCompile&);

// The input steps bring a node's inputs into the layouts its kernel reads,
// making plain copies (GraphState::relayout) of the others.
// Every input plain.
void plainInputs(NodeCompile& c);
// The first input in the layout it has, the others plain.
void firstAsIs(NodeCompile& c);
// Both operands as they are when they share a shape and a layout other than
// plain, else both plain.
void matchingPair(NodeCompile& c);

// A row of the table. A compile function may serve several rows and tell
// them apart by c.op.
struct Operation {
  std::string_view name;
  NodeStep compile;
  NodeStep inputs = plainInputs;
};

// ---- matmul family (compile_gemm.cpp) ---------------------------------------

void compileLinear(NodeCompile& c);
void compileMatMul(NodeCompile& c);
// conv2d and depthwise_conv2d; fuses a following residual add and relu.
void compileConv(NodeCompile& c);
// The input step of the convolutions: a float image comes in the layout the
// convolution writes (see compileConv).
void convInputs(NodeCompile& c);
void compilePool(NodeCompile& c);  // max_pool2d and avg_pool2d

// ---- element-wise and data movement (compile_small.cpp) ---------------------

void compileGlobalAvgPool(NodeCompile& c);
void compileBinary(NodeCompile& c);  // add, sub, mul, div
void compileUnary(NodeCompile& c);   // relu, relu6, hardswish, hardsigmoid, sigmoid, tanh, silu, gelu
void compileSqueezeExcite(NodeCompile& c);
void compileResizeBilinear(NodeCompile& c);
void compileConcat(NodeCompile& c);  // concat and kv_cache
// The input step of concat: images joined along their channels stay in a
// shared channels-last or blocked layout; anything else comes plain.
void concatInputs(NodeCompile& c);
void compileReshape(NodeCompile& c);
void compileTranspose(NodeCompile& c);
void compileSlice(NodeCompile& c);
void compileCast(NodeCompile& c);

// ---- normalisation and transformer operations (compile_transformer.cpp) -----

void compileSoftmax(NodeCompile& c);
void compileNorm(NodeCompile& c);  // layer_norm and rms_norm
void compileEmbedding(NodeCompile& c);
void compileAttention(NodeCompile& c);
void compileRotary(NodeCompile& c);

}  // namespace velkora::cpu_runtime::detail
