// The compiler: checks a graph document against FORMAT.md, infers every
// value's type and shape, builds one kernel per node and plans the arena of
// intermediate values. Nothing in the document is trusted: every name, index,
// extent and byte count is checked before a kernel is built. Each operation
// is a row of kOperations below; its compile function lives beside its
// kernels (compile.hpp).
#include <algorithm>
#include <climits>
#include <cmath>
#include <tuple>

#include "compile.hpp"

namespace velkora::cpu_runtime::detail {

namespace {

// The operations a graph may use, with their compile function and the input
// step that runs before it.
constexpr Operation kOperations[] = {
    {"linear", compileLinear},
    {"matmul", compileMatMul},
    {"conv2d", compileConv, convInputs},
    {"depthwise_conv2d", compileConv, convInputs},
    {"max_pool2d", compilePool, firstAsIs},
    {"avg_pool2d", compilePool, firstAsIs},
    {"global_avg_pool", compileGlobalAvgPool, firstAsIs},
    {"add", compileBinary, matchingPair},
    {"sub", compileBinary, matchingPair},
    {"mul", compileBinary, matchingPair},
    {"div", compileBinary, matchingPair},
    {"relu", compileUnary, firstAsIs},
    {"relu6", compileUnary, firstAsIs},
    {"hardswish", compileUnary, firstAsIs},
    {"hardsigmoid", compileUnary, firstAsIs},
    {"sigmoid", compileUnary, firstAsIs},
    {"tanh", compileUnary, firstAsIs},
    {"silu", compileUnary, firstAsIs},
    {"gelu", compileUnary, firstAsIs},
    {"squeeze_excite", compileSqueezeExcite, firstAsIs},
    {"resize_bilinear", compileResizeBilinear, firstAsIs},
    {"concat", compileConcat, concatInputs},
    {"kv_cache", compileConcat},
    {"reshape", compileReshape},
    {"transpose", compileTranspose},
    {"slice", compileSlice},
    {"cast", compileCast},
    {"softmax", compileSoftmax},
    {"layer_norm", compileNorm},
    {"rms_norm", compileNorm},
    {"embedding", compileEmbedding},
    {"attention", compileAttention},
    {"rotary", compileRotary},
};

// findOperation stops at the first match, so a second row with the same name would never be
// reached. Comparing each pair at compile time turns that mistake into a build error.
constexpr bool eachOperationOnce() {
  for (std::size_t i = 0; i < std::size(kOperations); ++i)
    for (std::size_t j = i + 1; j < std::size(kOperations); ++j)
      if (kOperations[i].name == kOperations[j].name) return false;
  return true;
}
static_assert(eachOperationOnce(), "an operation has two rows in kOperations");

// The pointer leads into the constant table, so it stays valid for the whole run. Null means an
// unknown name, which compileNode reports as unsupported.
const Operation* findOperation(std::string_view name) {
  for (const auto& row : kOperations)
    if (row.name == name) return &row;
  return nullptr;
}

// One table serves two readers through findAct: compileUnary looks up operation names, Attrs::act
// looks up attribute values. That is why it holds names such as "gelu_tanh" that are no operation
// of their own.
struct NamedAct {
  std::string_view name;
  Act act;
};
constexpr NamedAct kActs[] = {{"none", Act::None},
                              {"relu", Act::Relu},
                              {"relu6", Act::Relu6},
                              {"hardswish", Act::HardSwish},
                              {"hardsigmoid", Act::HardSigmoid},
                              {"sigmoid", Act::Sigmoid},
                              {"silu", Act::Silu},
                              {"gelu", Act::Gelu},
                              {"gelu_tanh", Act::GeluTanh},
                              {"tanh", Act::Tanh}};

}  // namespace

std::string nodeLabel(const std::string& name, const std::string& op) { return "node '" + name + "' (" + op + ")"; }

// Computation knows fewer types than the document may declare: both half precision types are held
// as Float32, Int64 stays, and the remaining types become Int32. Callers that need the declared
// type must keep it themselves, as IoDesc does for inputs.
DType internalType(DType t) {
  switch (t) {
    case DType::Float32:
    case DType::Float16:
    case DType::BFloat16: return DType::Float32;
    case DType::Int64: return DType::Int64;
    default: return DType::Int32;
  }
}

const Act* findAct(std::string_view name) {
  for (const auto& r : kActs)
    if (r.name == name) return &r.act;
  return nullptr;
}

// Missing attributes are legal and make every getter return its default; anything else that is not
// a map is refused here, so the getters need not test for it.
Attrs::Attrs(const Value& attrs, const NodeError& fail) : a_(attrs), fail_(fail) {
  if (!a_.isNull() && !a_.isMap()) fail_("\"attrs\" must be a map");
}

// An attribute written as null counts as absent. The order of the tests matters: the lookup by key
// happens only once the map and the key are known to exist.
bool Attrs::has(std::string_view k) const { return a_.isMap() && a_.find(k) && !a_[k].isNull(); }

std::int64_t Attrs::integer(std::string_view k, std::int64_t def) const {
  if (!has(k)) return def;
  if (!a_[k].isInt()) fail_("attribute \"" + std::string(k) + "\" must be an integer");
  return a_[k].asInt();
}

// Infinity and NaN are rejected here for all callers, so tests such as eps < 0 in compileNorm need
// not consider them.
double Attrs::number(std::string_view k, double def) const {
  if (!has(k)) return def;
  if (!a_[k].isNumber()) fail_("attribute \"" + std::string(k) + "\" must be a number");
  const double d = a_[k].asDouble();
  if (!std::isfinite(d)) fail_("attribute \"" + std::string(k) + "\" must be finite");
  return d;
}

bool Attrs::flag(std::string_view k, bool def) const {
  if (!has(k)) return def;
  if (!a_[k].isBool()) fail_("attribute \"" + std::string(k) + "\" must be true or false");
  return a_[k].asBool();
}

std::string Attrs::text(std::string_view k, std::string def) const {
  if (!has(k)) return def;
  if (!a_[k].isString()) fail_("attribute \"" + std::string(k) + "\" must be a text");
  return a_[k].asString();
}

std::vector<std::int64_t> Attrs::ints(std::string_view k) const {
  std::vector<std::int64_t> out;
  if (!has(k)) return out;
  // A lone integer stands for a list of one, so 3 and [3] mean the same. Callers that need a fixed
  // length have to check it themselves.
  if (a_[k].isInt()) return {a_[k].asInt()};
  if (!a_[k].isList() || a_[k].asList().size() > 8)
    fail_("attribute \"" + std::string(k) + "\" must be a list of integers");
  for (const auto& v : a_[k].asList()) {
    if (!v.isInt()) fail_("attribute \"" + std::string(k) + "\" must be a list of integers");
    out.push_back(v.asInt());
  }
  return out;
}

// No value is returned after fail_, so this function depends on it throwing, as normAxis does.
Act Attrs::act(std::string_view k, Act def) const {
  if (!has(k)) return def;
  const std::string t = text(k, "");
  if (const Act* a = findAct(t)) return *a;
  fail_("unknown activation '" + t + "'");
}

// Maps -rank..rank-1 to 0..rank-1: for rank 4, -1 becomes 3 and 4 is an error. For rank 0 every
// axis is out of range, so a caller that gets a result may index the shape with it.
std::size_t normAxis(const NodeError& fail, std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r) fail("axis " + std::to_string(axis) + " is outside the rank " + std::to_string(rank));
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

// Shapes are aligned at their last axes and missing leading axes count as 1: [4, 1, 3] with [5, 1]
// gives [4, 5, 3]. On a mismatch out is left half filled, so it must not be used after a false
// result.
bool broadcastShapes(const Shape& a, const Shape& b, Shape& out) {
  const std::size_t r = std::max(a.size(), b.size());
  out.assign(r, 1);
  for (std::size_t i = 0; i < r; ++i) {
    const std::int64_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::int64_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (da != db && da != 1 && db != 1) return false;
    // Taking the other extent when one is 1, rather than the larger of the two, lets 0 win over 1,
    // so an empty axis stays empty.
    out[r - 1 - i] = da == 1 ? db : da;
  }
  return true;
}

// Covers the half-open range from..to and yields 1 when it is empty, which is what compileSoftmax
// relies on when its axis is the first or the last.
std::int64_t product(const Shape& s, std::size_t from, std::size_t to) {
  std::int64_t p = 1;
  for (std::size_t i = from; i < to; ++i) p *= s[i];
  return p;
}

// Inputs, weights and node results share one set of names. The returned number is the slot's
// position in slots_, so the name is entered with the size before the push; slots are only ever
// appended here, and the numbers handed out stay valid.
int GraphState::define(Slot slot) {
  if (slot.name.empty()) throw ArgumentError("a value without a name");
  if (byName.count(slot.name)) throw ArgumentError("value '" + slot.name + "' is defined twice");
  byName.emplace(slot.name, static_cast<int>(model.slots_.size()));
  model.slots_.push_back(std::move(slot));
  return static_cast<int>(model.slots_.size()) - 1;
}

// Convolutions hand channels-last results to the operations that take
// them as they are (element-wise, pooling, further convolutions); any other
// consumer gets a plain copy, made once per value.
int GraphState::relayout(int i, Layout to) {
  const Layout from = slot(i).layout;
  if (from == to) return i;
  // The key holds the target layout as well as the slot, so one value can have a copy in each
  // layout while no copy is made twice.
  auto it = relaidOf.find({i, to});
  if (it != relaidOf.end()) return it->second;
  // The description is copied, not referenced, because addCopy appends to slots_ and the name and
  // layout change for the new slot alone.
  Slot s = slot(i);
  s.name += to == Layout::Plain ? " (plain)" : " (relaid)";
  s.layout = to;
  const int out = addCopy(i, std::move(s), "relayout", makeRelayout(slot(i).shape, from, to));
  relaidOf.emplace(std::make_pair(i, to), out);
  return out;
}

// Appends a node with a single input together with the slot it fills. Unlike define, it leaves
// byName alone, so the document cannot refer to the copy by name; it adds nothing to ops_ either.
// The copy lands ahead of the node that asked for it, because compileNode appends its own node
// last.
int GraphState::addCopy(int i, Slot copy, const char* op, std::unique_ptr<Kernel> kernel) {
  copy.source = Slot::Source::Node;
  // A node's slot carries the number of the node that fills it, so this must be read before the
  // push into nodes_.
  copy.index = static_cast<int>(model.nodes_.size());
  Node n;
  n.name = copy.name;
  n.op = op;
  n.in = {i};
  n.kernel = std::move(kernel);
  model.slots_.push_back(std::move(copy));
  n.out = static_cast<int>(model.slots_.size()) - 1;
  model.nodes_.push_back(std::move(n));
  return model.nodes_.back().out;
}

// Only BFloat16 slots need a copy; others come back unchanged, so callers can apply this to any
// value. The copy keeps shape and layout, and the map makes later readers share it.
int GraphState::widen(int i) {
  if (slot(i).dtype != DType::BFloat16) return i;
  if (auto it = widenedOf.find(i); it != widenedOf.end()) return it->second;
  Slot s = slot(i);
  s.name += " (float32)";
  s.dtype = DType::Float32;
  const int out = addCopy(i, std::move(s), "widen", makeWiden(elementCount(slot(i).shape)));
  widenedOf.emplace(i, out);
  return out;
}

bool GraphState::onlyProductsRead(const std::string& name, const std::function<bool(const Value& node)>& takes) const {
  // The saved count covers every mention of the value as a node input or graph output. The scan
  // below counts just the mentions by products, so the two are equal only if nobody else reads it:
  // one product plus a graph output gives 1 against 2, hence false. A value nobody reads also
  // gives false.
  const auto used = uses.find(name);
  if (used == uses.end()) return false;
  int readers = 0;
  for (const Value& n : *nodes) {
    if (!n.isMap() || !n["inputs"].isList() || !n["op"].isString()) continue;
    const List& in = n["inputs"].asList();
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (!in[i].isString() || in[i].asString() != name) continue;
      // The position counts, not just the operation: a value read as the wrong operand of a
      // product ends the search. The optional predicate lets the caller impose a further condition
      // on each reader.
      if (!readsPacked(n["op"].asString(), i) || (takes && !takes(n))) return false;
      ++readers;
    }
  }
  return readers == used->second;
}

// Compile functions call this before they touch shape(i) or slot(i), which index the input list.
// The input steps run even earlier, so firstAsIs, matchingPair and channelConcat have to cope with
// any number of inputs.
void NodeCompile::arity(std::size_t lo, std::size_t hi) const {
  if (in.size() < lo || in.size() > hi)
    fail("takes " + (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) +
         " inputs, has " + std::to_string(in.size()));
}

void NodeCompile::needFloat(std::size_t i, const char* what) const {
  const DType t = slot(i).dtype;  // packed bfloat16 values and int8 codes stand for floats
  if (t != DType::Float32 && t != DType::BFloat16 && t != DType::UInt8)
    fail(std::string(what) + " '" + slot(i).name + "' must be floating");
}

void NodeCompile::needRank(std::size_t i, std::size_t r, const char* what) const {
  if (shape(i).size() != r)
    fail(std::string(what) + " '" + slot(i).name + "' must have rank " + std::to_string(r) + ", has shape " +
         shapeText(shape(i)));
}

// A relaid or widened copy has a node as its source, so it no longer passes as a weight even if it
// was made from one. The reference stays good while further weights are added, since weightData_
// holds pointers.
const Weight& NodeCompile::constant(std::size_t i, const char* what) const {
  if (slot(i).source != Slot::Source::Weight) fail(std::string(what) + " '" + slot(i).name + "' must be a weight");
  return *graph.model.weightData_[static_cast<std::size_t>(slot(i).index)];
}

// The limit is that of a signed 32-bit integer, 2147483647; extents here are 64 bits wide and
// would be cut short if they were passed on unchecked.
void NodeCompile::gemmDim(std::int64_t d) const {
  if (d > INT32_MAX) fail("an extent of " + std::to_string(d) + " is too large for the matmul kernels");
}

// Replaces the slot numbers in place, so whatever the compile function later reads through
// c.slot(i) is already the plain copy; its shape is the same.
void plainInputs(NodeCompile& c) {
  for (int& i : c.in) i = c.graph.toPlain(i);
}

// Leaves only input 0 in its present layout, which compileNode then reports as inLayout. The
// compile function must either handle that layout or pass it on as outLayout.
void firstAsIs(NodeCompile& c) {
  for (std::size_t i = 1; i < c.in.size(); ++i) c.in[i] = c.graph.toPlain(c.in[i]);
}

// Two operands may keep a shared layout only if their shapes are equal too. Broadcasting works on
// plain axis order, so channels-last [1, 8, 7, 7] with [1, 8, 1, 1] is made plain on both sides.
// The references to the slots must not be used after plainInputs, which can append to slots_.
void matchingPair(NodeCompile& c) {
  if (c.in.size() == 2) {
    const Slot& a = c.graph.slot(c.in[0]);
    const Slot& b = c.graph.slot(c.in[1]);
    if (a.layout != Layout::Plain && a.layout == b.layout && a.shape == b.shape) return;
  }
  plainInputs(c);
}

namespace {

// Compiles node ni of the document into graph.model; returns how many of the
// nodes after it were fused in.
std::size_t compileNode(GraphState& graph, std::size_t ni) {
  const Value& n = (*graph.nodes)[ni];
  if (!n.isMap()) throw ArgumentError("a node must be a map");
  if (!n["name"].isString() || n["name"].asString().empty()) throw ArgumentError("a node without a name");
  const std::string name = n["name"].asString();
  if (!n["op"].isString()) throw ArgumentError("node '" + name + "': \"op\" must be a text");
  const std::string op = n["op"].asString();
  const NodeError fail(nodeLabel(name, op));
  if (!graph.nodeNames.insert(name).second) fail("node name used twice");
  const Attrs at(n["attrs"], fail);

  std::vector<int> in;
  if (!n["inputs"].isList()) fail("\"inputs\" must be a list");
  for (const auto& v : n["inputs"].asList()) {
    if (!v.isString()) fail("input names must be texts");
    // Only values defined so far can be found, so the document must list nodes after the ones they
    // read; this also rules out cycles.
    auto it = graph.byName.find(v.asString());
    if (it == graph.byName.end()) fail("input '" + v.asString() + "' is not defined before this node");
    in.push_back(it->second);
  }
  if (!n["outputs"].isList() || n["outputs"].asList().size() != 1 || !n["outputs"].asList()[0].isString())
    fail("\"outputs\" must name exactly one value");
  const std::string outName = n["outputs"].asList()[0].asString();
  const Operation* row = findOperation(op);
  if (!row) throw UnsupportedError(fail.label() + ": unknown operation");

  NodeCompile c{graph, ni, name, op, outName, fail, at, std::move(in)};
  if (!c.in.empty())
    if (auto it = graph.activationRanges.find(n["inputs"].asList()[0].asString()); it != graph.activationRanges.end())
      std::tie(c.inputLo, c.inputHi) = it->second;
  c.node.name = c.info.name = name;
  c.node.op = c.info.op = op;
  // The result normally bears this node's own output name. When following nodes are fused in, the
  // value that remains is the last one's, so the name registered below is read from finalOut and
  // not from outName.
  c.finalOut = outName;
  // Packed values reach only the first operand of a product; any other
  // reader gets them widened.
  for (std::size_t i = 0; i < c.in.size(); ++i)
    if (!readsPacked(op, i)) c.in[i] = graph.widen(c.in[i]);
  // The order is fixed: widening first, so that layout copies are made from the widened values,
  // then the operation's input step, and only then inLayout, because the step may have replaced
  // input 0.
  row->inputs(c);
  c.inLayout = c.in.empty() ? Layout::Plain : graph.slot(c.in[0]).layout;
  try {
    row->compile(c);
  } catch (const dnnl::error& e) {
    // The library's exception is turned into the compiler's own error type with the node's label,
    // so the caller learns which node has no kernel.
    throw UnsupportedError(fail.label() + ": no kernel for this configuration (" + e.what() + ")");
  }

  // Catches operations that do not limit their own output. Broadcasting can do that with small
  // inputs: [50000, 1] and [1, 50000] give 2.5 billion elements.
  if (elementCount(c.out) > kMaxElements) fail("output " + shapeText(c.out) + " is too large");
  Slot s;
  s.dtype = c.outType;
  s.shape = c.out;
  s.source = Slot::Source::Node;
  // Read only now, because the input step and the compile function may have appended copies; the
  // number has to be the one this node gets at the push below.
  s.index = static_cast<int>(graph.model.nodes_.size());
  s.layout = c.outLayout;
  c.node.in = c.in;
  // In a half precision graph, Float32 results are rounded after the kernel. Excepted are
  // operations that only move values, kernels that round on their own, and integer results.
  c.node.round = !c.moves && !c.roundsItself && c.outType == DType::Float32 &&
                 (graph.model.activation_ == Activation::Float16 || graph.model.activation_ == Activation::BFloat16);
  // Counts what the node writes plus what it reads, in the types held at run time: adding two
  // Float32 values of 64 elements gives 3 * 256 = 768 bytes.
  double bytes = static_cast<double>(elementCount(c.out) * static_cast<std::int64_t>(dtypeSize(c.outType)));
  for (int i : c.in) {
    const Slot& src = graph.slot(i);
    bytes += static_cast<double>(elementCount(src.shape) * static_cast<std::int64_t>(dtypeSize(src.dtype)));
  }
  c.info.bytes = bytes;
  // define would refuse the name as well, but its message could not say which node is at fault.
  if (graph.byName.count(c.finalOut)) fail("output '" + c.finalOut + "' is already defined");
  s.name = c.finalOut;
  c.node.out = graph.define(s);
  graph.model.nodes_.push_back(std::move(c.node));
  graph.model.ops_.push_back(c.info);
  for (auto& f : c.fusedInfo) {
    // Fused nodes never pass through this function themselves, so their names are recorded here; a
    // later node that reuses one is then still refused.
    graph.nodeNames.insert(f.name);
    f.bytes = static_cast<double>(elementCount(c.out)) * 12;
    graph.model.ops_.push_back(std::move(f));
  }
  return c.skip;
}

}  // namespace

// Builds the executable model; see executor.hpp for the run-time half.
std::shared_ptr<const CompiledModel> compileGraph(const Value& g, const std::filesystem::path& dir,
                                                  const CompileOptions& options) {
  // The stages depend on each other: inputs and weights must be defined before nodes can name
  // them, reader counts must be complete before the first node is compiled, and outputs may still
  // add copies, so the arena is planned last.
  if (!g.isMap()) throw ArgumentError("a model graph must be a JSON object");
  if (!g["format"].isString() || g["format"].asString() != "velkora-graph")
    throw UnsupportedError("not a velkora-graph document");
  if (!g["version"].isInt() || g["version"].asInt() != 1) throw UnsupportedError("velkora-graph version must be 1");
  auto model = std::make_shared<Executor>();
  model->threads_ = options.threads;
  model->followLoad_ = options.followLoad;

  const Value& actV = g["activation"];
  if (actV.isNull()) model->activation_ = Activation::Float32;
  else if (!actV.isString()) throw ArgumentError("\"activation\" must be a text");
  else {
    const std::string& a = actV.asString();
    if (a == "fp32") model->activation_ = Activation::Float32;
    else if (a == "fp16") model->activation_ = Activation::Float16;
    else if (a == "bf16") model->activation_ = Activation::BFloat16;
    else if (a == "int8") model->activation_ = Activation::Int8;
    else throw ArgumentError("unknown activation precision '" + a + "'");
  }
  GraphState graph(*model);
  // Set before the weights are read, because loadWeight is told through it whether int8 codes may
  // be kept.
  graph.int8 = model->activation_ == Activation::Int8;

  // Inputs.
  const Value& inputs = g["inputs"];
  if (!inputs.isList() || inputs.asList().empty()) throw ArgumentError("\"inputs\" must be a non-empty list");
  for (const auto& in : inputs.asList()) {
    if (!in.isMap() || !in["name"].isString()) throw ArgumentError("an input must be a map with a \"name\"");
    IoDesc d;
    d.name = in["name"].asString();
    if (!in["dtype"].isString() || !parseDType(in["dtype"].asString(), d.dtype))
      throw ArgumentError("input '" + d.name + "': unknown dtype");
    if (!in["shape"].isList() || in["shape"].asList().size() > 8)
      throw ArgumentError("input '" + d.name + "': bad shape");
    for (const auto& e : in["shape"].asList()) {
      if (!e.isInt() || e.asInt() < 0) throw ArgumentError("input '" + d.name + "': shape must hold integers >= 0");
      d.shape.push_back(e.asInt());
    }
    if (elementCount(d.shape) > kMaxElements) throw ArgumentError("input '" + d.name + "' is too large");
    Slot s;
    s.name = d.name;
    // The slot gets the type used in computation while the description in inputs_ keeps the
    // declared one, so an fp16 input is described as such but held as Float32.
    s.dtype = internalType(d.dtype);
    s.shape = d.shape;
    s.source = Slot::Source::Input;
    // The position in inputs_, so it must be taken before the push; define comes first and throws
    // on a repeated name.
    s.index = static_cast<int>(model->inputs_.size());
    graph.define(s);
    model->inputs_.push_back(d);
  }

  // Weights.
  const Value& weights = g["weights"];
  if (!weights.isNull() && !weights.isList()) throw ArgumentError("\"weights\" must be a list");
  if (weights.isList()) {
    for (const auto& w : weights.asList()) {
      // Matrices keep their int8 codes in every graph: a linear layer of one
      // row reads them as stored.
      const Value& shape = w["shape"];
      const bool matrix = shape.isList() && shape.asList().size() == 2;
      auto weight = std::make_unique<Weight>(loadWeight(w, dir, graph.int8 || matrix));
      Slot s;
      s.name = weight->info.name;
      s.dtype = weight->dtype;
      s.shape = weight->info.shape;
      s.source = Slot::Source::Weight;
      // weightInfo_ and weightData_ grow in step, so this one index fits both. The description is
      // copied before the weight itself is moved away.
      s.index = static_cast<int>(model->weightData_.size());
      graph.define(s);
      model->weightInfo_.push_back(weight->info);
      model->weightData_.push_back(std::move(weight));
    }
  }

  // Calibrated activation ranges: value name -> [lo, hi].
  const Value& ranges = g["activation_ranges"];
  if (!ranges.isNull()) {
    if (!ranges.isMap()) throw ArgumentError("\"activation_ranges\" must be a map");
    for (const auto& [name, v] : ranges.asMap()) {
      const std::string what = "activation range of '" + name + "'";
      if (!v.isList() || v.asList().size() != 2 || !v.asList()[0].isNumber() || !v.asList()[1].isNumber())
        throw ArgumentError(what + " must be two numbers [lo, hi]");
      const auto lo = static_cast<float>(v.asList()[0].asDouble()), hi = static_cast<float>(v.asList()[1].asDouble());
      // The limits are tested after narrowing to float, as that is what is stored: 0 to 1e-60
      // collapses to 0 to 0 and is refused. Zero must lie within the range, and the range must not
      // be empty.
      if (!std::isfinite(lo) || !std::isfinite(hi) || lo > 0.0f || hi < 0.0f || !(hi > lo))
        throw ArgumentError(what + " must be finite with lo <= 0 <= hi and lo < hi");
      graph.activationRanges.emplace(name, std::make_pair(lo, hi));
    }
  }

  // Nodes.
  const Value& nodes = g["nodes"];
  if (!nodes.isList()) throw ArgumentError("\"nodes\" must be a list");
  // A pointer into the document, so g has to outlive graph; onlyProductsRead scans this list again
  // whenever it is asked about a value.
  graph.nodes = &nodes.asList();
  // Readers of each value, to find results that only one node consumes.
  for (const auto& n : nodes.asList())
    if (n.isMap() && n["inputs"].isList())
      for (const auto& v : n["inputs"].asList())
        if (v.isString()) ++graph.uses[v.asString()];
  // A graph output counts as one more reader, which keeps a value that leaves the graph from being
  // taken for one that only products read. Malformed entries are skipped here and reported when
  // the outputs are checked below.
  if (g["outputs"].isList())
    for (const auto& o : g["outputs"].asList())
      if (o.isMap() && o["name"].isString()) ++graph.uses[o["name"].asString()];
  // A bf16 graph's inputs that only products read are packed on the way in.
  if (model->activation_ == Activation::BFloat16 && cpuFeatures().bf16)
    for (auto& s : model->slots_)
      if (s.source == Slot::Source::Input && s.dtype == DType::Float32 && graph.onlyProductsRead(s.name))
        s.dtype = DType::BFloat16;
  // compileNode returns how many following nodes it took in, and the loop steps over them: if node
  // 3 absorbs two, the next one compiled is 6. The input types must be final by now, since
  // compiling reads them.
  for (std::size_t ni = 0; ni < nodes.asList().size(); ++ni) ni += compileNode(graph, ni);
  // A range may belong to a node's result, and those names exist only once the nodes are compiled,
  // so this cannot be tested where the ranges are read.
  for (const auto& [name, range] : graph.activationRanges)
    if (!graph.byName.count(name)) throw ArgumentError("activation range of '" + name + "': no such value");

  // Outputs.
  const Value& outputs = g["outputs"];
  if (!outputs.isList() || outputs.asList().empty()) throw ArgumentError("\"outputs\" must be a non-empty list");
  for (const auto& o : outputs.asList()) {
    if (!o.isMap() || !o["name"].isString()) throw ArgumentError("an output must be a map with a \"name\"");
    IoDesc d;
    d.name = o["name"].asString();
    auto it = graph.byName.find(d.name);
    if (it == graph.byName.end()) throw ArgumentError("output '" + d.name + "' is not a value of the graph");
    // Callers receive plain, unpacked values. If a node already needed the same copy, it is
    // reused; otherwise a new node is appended here, after all the others.
    const int slot = graph.toPlain(graph.widen(it->second));
    // Taken after the copies are made, because appending to slots_ may move its elements.
    const Slot& s = model->slots_[static_cast<std::size_t>(slot)];
    d.dtype = DType::Float32;
    if (!o["dtype"].isNull() && (!o["dtype"].isString() || !parseDType(o["dtype"].asString(), d.dtype)))
      throw ArgumentError("output '" + d.name + "': unknown dtype");
    // Without a declared type Float32 is assumed, so an integer output must state its type or it
    // is refused here. A half precision declaration is accepted for a Float32 slot, as both count
    // as floating.
    if (isFloating(d.dtype) != (s.dtype == DType::Float32))
      throw ArgumentError("output '" + d.name + "' is declared " + std::string(dtypeName(d.dtype)) + " but holds " +
                          (s.dtype == DType::Float32 ? "floats" : "integers"));
    d.shape = s.shape;
    model->outputs_.push_back(d);
    model->outputSlots_.push_back(slot);
  }

  // Has to follow the last addCopy, when nodes_, slots_ and outputSlots_ are complete; a slot
  // added later would have no place in the plan.
  model->plan();
  return model;
}

}  // namespace velkora::cpu_runtime::detail
