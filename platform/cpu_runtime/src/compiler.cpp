// The compiler: checks a graph document against FORMAT.md, infers every
// value's type and shape, builds one kernel per node and plans the arena of
// intermediate values. Nothing in the document is trusted: every name, index,
// extent and byte count is checked before a kernel is built.
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "executor.hpp"
#include "kernels.hpp"

namespace velkora::cpu_runtime::detail {

std::string nodeLabel(const std::string& name, const std::string& op) { return "node '" + name + "' (" + op + ")"; }

namespace {

constexpr std::int64_t kMaxElements = std::int64_t{1} << 34;

DType internalType(DType t) {
  switch (t) {
    case DType::Float32:
    case DType::Float16:
    case DType::BFloat16: return DType::Float32;
    case DType::Int64: return DType::Int64;
    default: return DType::Int32;
  }
}

struct Act2 {
  std::string_view name;
  Act act;
};
constexpr Act2 kActs[] = {{"none", Act::None},       {"relu", Act::Relu},       {"relu6", Act::Relu6},
                          {"hardswish", Act::HardSwish}, {"hardsigmoid", Act::HardSigmoid}, {"sigmoid", Act::Sigmoid},
                          {"silu", Act::Silu},       {"gelu", Act::Gelu},       {"gelu_tanh", Act::GeluTanh},
                          {"tanh", Act::Tanh}};

class NodeError {
 public:
  explicit NodeError(std::string label) : label_(std::move(label)) {}
  [[noreturn]] void operator()(const std::string& what) const { throw ArgumentError(label_ + ": " + what); }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

// Typed reading of a node's "attrs".
class Attrs {
 public:
  Attrs(const Value& attrs, const NodeError& fail) : a_(attrs), fail_(fail) {
    if (!a_.isNull() && !a_.isMap()) fail_("\"attrs\" must be a map");
  }
  bool has(std::string_view k) const { return a_.isMap() && a_.find(k) && !a_[k].isNull(); }
  std::int64_t integer(std::string_view k, std::int64_t def) const {
    if (!has(k)) return def;
    if (!a_[k].isInt()) fail_("attribute \"" + std::string(k) + "\" must be an integer");
    return a_[k].asInt();
  }
  double number(std::string_view k, double def) const {
    if (!has(k)) return def;
    if (!a_[k].isNumber()) fail_("attribute \"" + std::string(k) + "\" must be a number");
    const double d = a_[k].asDouble();
    if (!std::isfinite(d)) fail_("attribute \"" + std::string(k) + "\" must be finite");
    return d;
  }
  bool flag(std::string_view k, bool def) const {
    if (!has(k)) return def;
    if (!a_[k].isBool()) fail_("attribute \"" + std::string(k) + "\" must be true or false");
    return a_[k].asBool();
  }
  std::string text(std::string_view k, std::string def) const {
    if (!has(k)) return def;
    if (!a_[k].isString()) fail_("attribute \"" + std::string(k) + "\" must be a text");
    return a_[k].asString();
  }
  std::vector<std::int64_t> ints(std::string_view k) const {
    std::vector<std::int64_t> out;
    if (!has(k)) return out;
    if (a_[k].isInt()) return {a_[k].asInt()};
    if (!a_[k].isList() || a_[k].asList().size() > 8) fail_("attribute \"" + std::string(k) + "\" must be a list of integers");
    for (const auto& v : a_[k].asList()) {
      if (!v.isInt()) fail_("attribute \"" + std::string(k) + "\" must be a list of integers");
      out.push_back(v.asInt());
    }
    return out;
  }
  Act act(std::string_view k, Act def) const {
    if (!has(k)) return def;
    const std::string t = text(k, "");
    for (const auto& r : kActs)
      if (r.name == t) return r.act;
    fail_("unknown activation '" + t + "'");
  }

 private:
  const Value& a_;
  const NodeError& fail_;
};

std::array<std::int64_t, 2> pair(const NodeError& fail, const std::vector<std::int64_t>& v, std::array<std::int64_t, 2> def,
                                 const char* what, std::int64_t min) {
  std::array<std::int64_t, 2> out = def;
  if (v.size() == 1) out = {v[0], v[0]};
  else if (v.size() == 2) out = {v[0], v[1]};
  else if (!v.empty()) fail(std::string(what) + " must hold 1 or 2 integers");
  if (out[0] < min || out[1] < min || out[0] > INT32_MAX || out[1] > INT32_MAX)
    fail(std::string(what) + " must be at least " + std::to_string(min));
  return out;
}

std::array<std::int64_t, 4> pads(const NodeError& fail, const std::vector<std::int64_t>& v) {
  std::array<std::int64_t, 4> p{0, 0, 0, 0};
  if (v.size() == 1) p = {v[0], v[0], v[0], v[0]};
  else if (v.size() == 2) p = {v[0], v[1], v[0], v[1]};
  else if (v.size() == 4) p = {v[0], v[1], v[2], v[3]};
  else if (!v.empty()) fail("padding must hold 1, 2 or 4 integers");
  for (auto x : p)
    if (x < 0 || x > INT32_MAX) fail("padding must be >= 0");
  return p;
}

std::size_t normAxis(const NodeError& fail, std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r) fail("axis " + std::to_string(axis) + " is outside the rank " + std::to_string(rank));
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

bool broadcastShapes(const Shape& a, const Shape& b, Shape& out) {
  const std::size_t r = std::max(a.size(), b.size());
  out.assign(r, 1);
  for (std::size_t i = 0; i < r; ++i) {
    const std::int64_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::int64_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (da != db && da != 1 && db != 1) return false;
    out[r - 1 - i] = da == 1 ? db : da;
  }
  return true;
}

std::int64_t product(const Shape& s, std::size_t from, std::size_t to) {
  std::int64_t p = 1;
  for (std::size_t i = from; i < to; ++i) p *= s[i];
  return p;
}

}  // namespace

// Builds the executable model; see executor.hpp for the run-time half.
std::shared_ptr<const CompiledModel> compileGraph(const Value& g, const std::filesystem::path& dir,
                                                  const CompileOptions& options) {
  if (!g.isMap()) throw ArgumentError("a model graph must be a JSON object");
  if (!g["format"].isString() || g["format"].asString() != "velkora-graph")
    throw UnsupportedError("not a velkora-graph document");
  if (!g["version"].isInt() || g["version"].asInt() != 1)
    throw UnsupportedError("velkora-graph version must be 1");
  auto model = std::make_shared<Executor>();
  model->threads_ = options.threads;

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
  const bool int8 = model->activation_ == Activation::Int8;

  std::map<std::string, int, std::less<>> byName;
  auto define = [&](Slot slot) {
    if (slot.name.empty()) throw ArgumentError("a value without a name");
    if (byName.count(slot.name)) throw ArgumentError("value '" + slot.name + "' is defined twice");
    byName.emplace(slot.name, static_cast<int>(model->slots_.size()));
    model->slots_.push_back(std::move(slot));
    return static_cast<int>(model->slots_.size()) - 1;
  };

  // Inputs.
  const Value& inputs = g["inputs"];
  if (!inputs.isList() || inputs.asList().empty()) throw ArgumentError("\"inputs\" must be a non-empty list");
  for (const auto& in : inputs.asList()) {
    if (!in.isMap() || !in["name"].isString()) throw ArgumentError("an input must be a map with a \"name\"");
    IoDesc d;
    d.name = in["name"].asString();
    if (!in["dtype"].isString() || !parseDType(in["dtype"].asString(), d.dtype))
      throw ArgumentError("input '" + d.name + "': unknown dtype");
    if (!in["shape"].isList() || in["shape"].asList().size() > 8) throw ArgumentError("input '" + d.name + "': bad shape");
    for (const auto& e : in["shape"].asList()) {
      if (!e.isInt() || e.asInt() < 0) throw ArgumentError("input '" + d.name + "': shape must hold integers >= 0");
      d.shape.push_back(e.asInt());
    }
    if (elementCount(d.shape) > kMaxElements) throw ArgumentError("input '" + d.name + "' is too large");
    Slot s;
    s.name = d.name;
    s.dtype = internalType(d.dtype);
    s.shape = d.shape;
    s.source = Slot::Source::Input;
    s.index = static_cast<int>(model->inputs_.size());
    define(s);
    model->inputs_.push_back(d);
  }

  // Weights.
  const Value& weights = g["weights"];
  if (!weights.isNull() && !weights.isList()) throw ArgumentError("\"weights\" must be a list");
  if (weights.isList()) {
    for (const auto& w : weights.asList()) {
      auto weight = std::make_unique<Weight>(loadWeight(w, dir, int8));
      Slot s;
      s.name = weight->info.name;
      s.dtype = weight->dtype;
      s.shape = weight->info.shape;
      s.source = Slot::Source::Weight;
      s.index = static_cast<int>(model->weightData_.size());
      define(s);
      model->weightInfo_.push_back(weight->info);
      model->weightData_.push_back(std::move(weight));
    }
  }

  // Convolutions hand channels-last results to the operations that take
  // them as they are (element-wise, pooling, further convolutions); any other
  // consumer gets a plain copy, made once per value.
  std::map<std::pair<int, Layout>, int> relaidOf;
  auto relayout = [&](int i, Layout to) {
    const Layout from = model->slots_[static_cast<std::size_t>(i)].layout;
    if (from == to) return i;
    auto it = relaidOf.find({i, to});
    if (it != relaidOf.end()) return it->second;
    Slot s = model->slots_[static_cast<std::size_t>(i)];
    s.name += to == Layout::Plain ? " (plain)" : " (relaid)";
    s.layout = to;
    s.source = Slot::Source::Node;
    s.index = static_cast<int>(model->nodes_.size());
    Node n;
    n.name = s.name;
    n.op = "relayout";
    n.in = {i};
    n.kernel = makeRelayout(s.shape, from, to);
    model->slots_.push_back(std::move(s));
    n.out = static_cast<int>(model->slots_.size()) - 1;
    const int out = n.out;
    model->nodes_.push_back(std::move(n));
    relaidOf.emplace(std::make_pair(i, to), out);
    return out;
  };
  auto toPlain = [&](int i) { return relayout(i, Layout::Plain); };

  // Nodes.
  const Value& nodes = g["nodes"];
  if (!nodes.isList()) throw ArgumentError("\"nodes\" must be a list");
  std::set<std::string, std::less<>> nodeNames;
  // Readers of each value, to find results that only one node consumes.
  std::map<std::string, int, std::less<>> uses;
  for (const auto& n : nodes.asList())
    if (n.isMap() && n["inputs"].isList())
      for (const auto& v : n["inputs"].asList())
        if (v.isString()) ++uses[v.asString()];
  if (g["outputs"].isList())
    for (const auto& o : g["outputs"].asList())
      if (o.isMap() && o["name"].isString()) ++uses[o["name"].asString()];
  auto singleOutput = [](const Value& node) -> const std::string* {
    const Value& o = node["outputs"];
    if (!o.isList() || o.asList().size() != 1 || !o.asList()[0].isString()) return nullptr;
    return &o.asList()[0].asString();
  };
  const List& nodeList = nodes.asList();
  for (std::size_t ni = 0; ni < nodeList.size(); ++ni) {
    const Value& n = nodeList[ni];
    if (!n.isMap()) throw ArgumentError("a node must be a map");
    if (!n["name"].isString() || n["name"].asString().empty()) throw ArgumentError("a node without a name");
    const std::string name = n["name"].asString();
    if (!n["op"].isString()) throw ArgumentError("node '" + name + "': \"op\" must be a text");
    const std::string op = n["op"].asString();
    const NodeError fail(nodeLabel(name, op));
    if (!nodeNames.insert(name).second) fail("node name used twice");
    Attrs at(n["attrs"], fail);

    std::vector<int> in;
    if (!n["inputs"].isList()) fail("\"inputs\" must be a list");
    for (const auto& v : n["inputs"].asList()) {
      if (!v.isString()) fail("input names must be texts");
      auto it = byName.find(v.asString());
      if (it == byName.end()) fail("input '" + v.asString() + "' is not defined before this node");
      in.push_back(it->second);
    }
    if (!n["outputs"].isList() || n["outputs"].asList().size() != 1 || !n["outputs"].asList()[0].isString())
      fail("\"outputs\" must name exactly one value");
    const std::string outName = n["outputs"].asList()[0].asString();

    // Which inputs may stay channels-last.
    auto layoutOf = [&](std::size_t i) { return model->slots_[static_cast<std::size_t>(in[i])].layout; };
    const bool unaryOp = op == "relu" || op == "relu6" || op == "hardswish" || op == "hardsigmoid" || op == "sigmoid" ||
                         op == "tanh" || op == "silu" || op == "gelu";
    const bool binaryOp = op == "add" || op == "sub" || op == "mul" || op == "div";
    bool int8Conv = false;
    if ((op == "conv2d" || op == "depthwise_conv2d") && in.size() >= 2 && int8) {
      const Slot& w = model->slots_[static_cast<std::size_t>(in[1])];
      if (w.source == Slot::Source::Weight) {
        const Weight& wd = *model->weightData_[static_cast<std::size_t>(w.index)];
        int8Conv = !wd.q8.empty() && wd.axis == 0;
      }
    }
    std::size_t keepFrom = 0, keepTo = 0;  // inputs [keepFrom, keepTo) may stay channels-last
    if (((op == "conv2d" || op == "depthwise_conv2d") && !int8Conv) || unaryOp || op == "max_pool2d" ||
        op == "avg_pool2d" || op == "global_avg_pool")
      keepTo = 1;
    if (binaryOp && in.size() == 2 && layoutOf(0) != Layout::Plain && layoutOf(0) == layoutOf(1) &&
        model->slots_[static_cast<std::size_t>(in[0])].shape == model->slots_[static_cast<std::size_t>(in[1])].shape)
      keepTo = 2;
    for (std::size_t i = 0; i < in.size(); ++i)
      if (i < keepFrom || i >= keepTo) in[i] = toPlain(in[i]);
    // Float convolutions run in oneDNN's blocked layout (channels-last where
    // the channels do not fill blocks of 8): its fastest kernels on this CPU
    // read and write it, so a network stays in it from one conv to the next.
    Layout convDst = Layout::Plain;
    if ((op == "conv2d" || op == "depthwise_conv2d") && !int8Conv && in.size() >= 2) {
      const Slot& x = model->slots_[static_cast<std::size_t>(in[0])];
      const Slot& w = model->slots_[static_cast<std::size_t>(in[1])];
      if (x.dtype == DType::Float32 && x.shape.size() == 4 && w.shape.size() == 4) {
        convDst = w.shape[0] % 8 == 0 ? Layout::Blocked8 : Layout::Nhwc;
        if (x.layout == Layout::Plain) {
          if (x.shape[1] % 8 == 0) in[0] = relayout(in[0], Layout::Blocked8);
          else if (convDst == Layout::Nhwc) in[0] = relayout(in[0], Layout::Nhwc);
        }
      }
    }
    const Layout inLayout = in.empty() ? Layout::Plain : layoutOf(0);
    Layout outLayout = Layout::Plain;

    auto arity = [&](std::size_t lo, std::size_t hi) {
      if (in.size() < lo || in.size() > hi)
        fail("takes " + (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) +
             " inputs, has " + std::to_string(in.size()));
    };
    auto slot = [&](std::size_t i) -> const Slot& { return model->slots_[static_cast<std::size_t>(in[i])]; };
    auto shape = [&](std::size_t i) -> const Shape& { return slot(i).shape; };
    auto needFloat = [&](std::size_t i, const char* what) {
      if (slot(i).dtype != DType::Float32) fail(std::string(what) + " '" + slot(i).name + "' must be floating");
    };
    auto needRank = [&](std::size_t i, std::size_t r, const char* what) {
      if (shape(i).size() != r)
        fail(std::string(what) + " '" + slot(i).name + "' must have rank " + std::to_string(r) + ", has shape " +
             shapeText(shape(i)));
    };
    auto constant = [&](std::size_t i, const char* what) -> const Weight& {
      if (slot(i).source != Slot::Source::Weight) fail(std::string(what) + " '" + slot(i).name + "' must be a weight");
      return *model->weightData_[static_cast<std::size_t>(slot(i).index)];
    };
    auto gemmDim = [&](std::int64_t d) {
      if (d > INT32_MAX) fail("an extent of " + std::to_string(d) + " is too large for the matmul kernels");
    };

    Node node;
    node.name = name;
    node.op = op;
    OperationInfo info;
    info.name = name;
    info.op = op;
    Shape out;
    DType outType = DType::Float32;
    bool moves = false;  // pure data movement: values pass unchanged
    std::string finalOut = outName;       // differs when later nodes were fused in
    std::vector<OperationInfo> fusedInfo;  // the fused nodes, for operations()
    std::size_t skip = 0;

    try {
      if (op == "linear") {
        arity(2, 3);
        needFloat(0, "input");
        if (shape(0).empty()) fail("input must have rank >= 1");
        const Weight& w = constant(1, "weight");
        needRank(1, 2, "weight");
        const std::int64_t k = shape(0).back(), nOut = shape(1)[0];
        if (shape(1)[1] != k) fail("weight " + shapeText(shape(1)) + " does not match input " + shapeText(shape(0)));
        const float* bias = nullptr;
        if (in.size() == 3) {
          const Weight& b = constant(2, "bias");
          if (b.dtype != DType::Float32 || shape(2) != Shape{nOut}) fail("bias must be floating of shape [" + std::to_string(nOut) + "]");
          bias = b.f32.data();
        }
        if (w.dtype != DType::Float32) fail("weight must be floating");
        LinearSpec s;
        s.m = product(shape(0), 0, shape(0).size() - 1);
        s.k = k;
        s.n = nOut;
        gemmDim(s.m); gemmDim(s.k); gemmDim(s.n);
        s.weight = w.f32.data();
        s.bias = bias;
        s.act = at.act("activation", Act::None);
        if (int8 && !w.q8.empty() && w.axis == 0) {
          s.q8 = w.q8.data();
          s.scales = w.scales.data();
          info.int8Kernel = true;
        }
        info.weightEncoding = std::string(weightEncodingName(w.info.encoding));
        info.flops = 2.0 * static_cast<double>(s.m) * static_cast<double>(s.n) * static_cast<double>(s.k);
        out = shape(0);
        out.back() = nOut;
        node.kernel = makeLinear(s);
      } else if (op == "matmul") {
        arity(2, 2);
        needFloat(0, "a");
        needFloat(1, "b");
        if (shape(0).size() < 2 || shape(1).size() < 2) fail("both operands need rank >= 2");
        const bool ta = at.flag("transpose_a", false), tb = at.flag("transpose_b", false);
        const Shape& a = shape(0);
        const Shape& b = shape(1);
        const std::int64_t m = ta ? a[a.size() - 1] : a[a.size() - 2];
        const std::int64_t k = ta ? a[a.size() - 2] : a[a.size() - 1];
        const std::int64_t kb = tb ? b[b.size() - 1] : b[b.size() - 2];
        const std::int64_t nOut = tb ? b[b.size() - 2] : b[b.size() - 1];
        if (k != kb) fail("inner extents differ: " + shapeText(a) + " and " + shapeText(b));
        gemmDim(m); gemmDim(k); gemmDim(nOut);
        const Shape aBatch(a.begin(), a.end() - 2), bBatch(b.begin(), b.end() - 2);
        Shape batch;
        if (!broadcastShapes(aBatch, bBatch, batch)) fail("batch extents do not broadcast: " + shapeText(a) + " and " + shapeText(b));
        const Act act = at.act("activation", Act::None);
        out = batch;
        out.push_back(m);
        out.push_back(nOut);
        const std::int64_t batches = elementCount(batch);
        info.flops = 2.0 * static_cast<double>(batches) * static_cast<double>(m) * static_cast<double>(nOut) * static_cast<double>(k);
        if (slot(1).source == Slot::Source::Weight && b.size() == 2 && !ta) {
          const Weight& w = constant(1, "b");
          LinearSpec s;
          s.m = batches * m;
          s.k = k;
          s.n = nOut;
          gemmDim(s.m);
          s.weight = w.f32.data();
          s.weightKN = !tb;
          s.act = act;
          if (int8 && !w.q8.empty() && w.axis == (tb ? 0 : 1)) {
            s.q8 = w.q8.data();
            s.scales = w.scales.data();
            info.int8Kernel = true;
          }
          info.weightEncoding = std::string(weightEncodingName(w.info.encoding));
          node.kernel = makeLinear(s);
        } else {
          MatMulSpec s;
          s.m = m;
          s.k = k;
          s.n = nOut;
          s.transA = ta;
          s.transB = tb;
          s.act = act;
          if (batches > (std::int64_t{1} << 24)) fail("too many batches");
          // Element offsets of each output batch's operands.
          const std::size_t r = batch.size();
          for (std::int64_t i = 0; i < batches; ++i) {
            std::int64_t rem = i, offA = 0, offB = 0, strideA = m * k, strideB = k * nOut;
            for (std::size_t d = r; d-- > 0;) {
              const std::int64_t idx = rem % batch[d];
              rem /= batch[d];
              const std::size_t fromEnd = r - 1 - d;
              if (fromEnd < aBatch.size()) {
                const std::int64_t ext = aBatch[aBatch.size() - 1 - fromEnd];
                if (ext != 1) offA += idx * strideA;
                strideA *= ext;
              }
              if (fromEnd < bBatch.size()) {
                const std::int64_t ext = bBatch[bBatch.size() - 1 - fromEnd];
                if (ext != 1) offB += idx * strideB;
                strideB *= ext;
              }
            }
            s.aBatchOffset.push_back(offA);
            s.bBatchOffset.push_back(offB);
          }
          node.kernel = makeMatMul(s);
        }
      } else if (op == "conv2d" || op == "depthwise_conv2d") {
        arity(2, 3);
        needFloat(0, "input");
        needRank(0, 4, "input");
        const Weight& w = constant(1, "weight");
        needRank(1, 4, "weight");
        if (w.dtype != DType::Float32) fail("weight must be floating");
        const Shape& x = shape(0);
        const Shape& ws = shape(1);
        ConvSpec s;
        s.n = x[0]; s.c = x[1]; s.h = x[2]; s.w = x[3];
        s.o = ws[0]; s.kh = ws[2]; s.kw = ws[3];
        s.groups = op == "depthwise_conv2d" ? s.c : at.integer("groups", 1);
        if (s.groups < 1 || s.c % s.groups != 0 || s.o % s.groups != 0)
          fail("groups " + std::to_string(s.groups) + " must divide the input channels " + std::to_string(s.c) +
               " and the output channels " + std::to_string(s.o));
        if (ws[1] != s.c / s.groups)
          fail("weight " + shapeText(ws) + " does not match " + std::to_string(s.c) + " input channels in " +
               std::to_string(s.groups) + " groups");
        if (s.kh < 1 || s.kw < 1 || s.o < 1 || s.n < 1 || s.c < 1) fail("empty convolution");
        s.stride = pair(fail, at.ints("stride"), {1, 1}, "stride", 1);
        s.dilation = pair(fail, at.ints("dilation"), {1, 1}, "dilation", 1);
        s.pad = pads(fail, at.ints("padding"));
        const std::int64_t ekh = s.dilation[0] * (s.kh - 1) + 1, ekw = s.dilation[1] * (s.kw - 1) + 1;
        const std::int64_t ph = s.h + s.pad[0] + s.pad[2], pw = s.w + s.pad[1] + s.pad[3];
        if (ph < ekh || pw < ekw) fail("kernel is larger than the padded input " + shapeText(x));
        s.oh = (ph - ekh) / s.stride[0] + 1;
        s.ow = (pw - ekw) / s.stride[1] + 1;
        s.weight = w.f32.data();
        if (in.size() == 3) {
          const Weight& b = constant(2, "bias");
          if (b.dtype != DType::Float32 || shape(2) != Shape{s.o}) fail("bias must be floating of shape [" + std::to_string(s.o) + "]");
          s.bias = b.f32.data();
        }
        s.act = at.act("activation", Act::None);
        if (int8Conv) {
          s.q8 = w.q8.data();
          s.scales = w.scales.data();
          info.int8Kernel = true;
        } else {
          s.src = inLayout;
          s.dst = convDst;
        }
        for (auto d : {s.n, s.c, s.h, s.w, s.o, s.oh, s.ow}) gemmDim(d);
        info.weightEncoding = std::string(weightEncodingName(w.info.encoding));
        info.flops = 2.0 * static_cast<double>(s.n * s.o * s.oh * s.ow) * static_cast<double>(s.c / s.groups * s.kh * s.kw);
        out = {s.n, s.o, s.oh, s.ow};
        // A residual block's tail, conv -> add(shortcut) -> relu, runs as one
        // kernel when the conv's result and the sum have no other reader.
        int residual = -1;
        if (!int8Conv && (s.act == Act::None || s.act == Act::Relu) && ni + 1 < nodeList.size() && uses[outName] == 1) {
          const Value& addN = nodeList[ni + 1];
          const std::string* addOut = singleOutput(addN);
          if (addN["op"].isString() && addN["op"].asString() == "add" && addN["name"].isString() && addOut &&
              addN["inputs"].isList() && addN["inputs"].asList().size() == 2 && !nodeNames.count(addN["name"].asString()) &&
              !byName.count(*addOut) && *addOut != outName) {
            const auto& ai = addN["inputs"].asList();
            const Value* other = nullptr;
            if (ai[0].isString() && ai[0].asString() == outName) other = &ai[1];
            else if (ai[1].isString() && ai[1].asString() == outName) other = &ai[0];
            auto it = other && other->isString() ? byName.find(other->asString()) : byName.end();
            if (it != byName.end()) {
              const Slot& sc = model->slots_[static_cast<std::size_t>(it->second)];
              if (sc.layout == convDst && convDst != Layout::Plain && sc.dtype == DType::Float32 && sc.shape == out) {
                residual = it->second;
                OperationInfo ai2;
                ai2.name = addN["name"].asString();
                ai2.op = "add";
                ai2.flops = static_cast<double>(elementCount(out));
                fusedInfo.push_back(ai2);
                finalOut = *addOut;
                skip = 1;
                s.residual = true;
                if (ni + 2 < nodeList.size() && uses[*addOut] == 1) {
                  const Value& reluN = nodeList[ni + 2];
                  const std::string* reluOut = singleOutput(reluN);
                  if (reluN["op"].isString() && reluN["op"].asString() == "relu" && reluN["name"].isString() && reluOut &&
                      reluN["inputs"].isList() && reluN["inputs"].asList().size() == 1 && reluN["inputs"].asList()[0] == Value(*addOut) &&
                      !byName.count(*reluOut) && *reluOut != outName && *reluOut != *addOut &&
                      reluN["name"].asString() != addN["name"].asString() && !nodeNames.count(reluN["name"].asString())) {
                    OperationInfo ri;
                    ri.name = reluN["name"].asString();
                    ri.op = "relu";
                    ri.flops = static_cast<double>(elementCount(out));
                    fusedInfo.push_back(ri);
                    finalOut = *reluOut;
                    skip = 2;
                    s.after = Act::Relu;
                  }
                }
              }
            }
          }
        }
        try {
          node.kernel = makeConv(s);
        } catch (const dnnl::error&) {
          if (!s.residual) throw;
          // No fused kernel for this configuration: run the nodes one by one.
          s.residual = false;
          s.after = Act::None;
          s.dst = convDst;
          residual = -1;
          fusedInfo.clear();
          finalOut = outName;
          skip = 0;
          node.kernel = makeConv(s);
        }
        if (residual >= 0) in.push_back(residual);
        outLayout = s.dst;
      } else if (op == "max_pool2d" || op == "avg_pool2d") {
        arity(1, 1);
        needFloat(0, "input");
        needRank(0, 4, "input");
        PoolSpec s;
        s.kind = op == "max_pool2d" ? PoolKind::Max : PoolKind::Avg;
        const Shape& x = shape(0);
        s.n = x[0]; s.c = x[1]; s.h = x[2]; s.w = x[3];
        if (!at.has("kernel")) fail("needs \"kernel\"");
        s.kernel = pair(fail, at.ints("kernel"), {1, 1}, "kernel", 1);
        s.stride = pair(fail, at.ints("stride"), s.kernel, "stride", 1);
        s.pad = pads(fail, at.ints("padding"));
        s.countIncludePad = at.flag("count_include_pad", false);
        s.layout = outLayout = inLayout;
        if (s.pad[0] >= s.kernel[0] || s.pad[2] >= s.kernel[0] || s.pad[1] >= s.kernel[1] || s.pad[3] >= s.kernel[1])
          fail("padding must be smaller than the kernel");
        const std::int64_t ph = s.h + s.pad[0] + s.pad[2], pw = s.w + s.pad[1] + s.pad[3];
        if (ph < s.kernel[0] || pw < s.kernel[1] || s.n < 1 || s.c < 1) fail("kernel is larger than the padded input " + shapeText(x));
        s.oh = (ph - s.kernel[0]) / s.stride[0] + 1;
        s.ow = (pw - s.kernel[1]) / s.stride[1] + 1;
        for (auto d : {s.n, s.c, s.h, s.w}) gemmDim(d);
        out = {s.n, s.c, s.oh, s.ow};
        info.flops = static_cast<double>(elementCount(out) * s.kernel[0] * s.kernel[1]);
        node.kernel = makePool(s);
      } else if (op == "global_avg_pool") {
        arity(1, 1);
        needFloat(0, "input");
        needRank(0, 4, "input");
        const Shape& x = shape(0);
        if (x[2] * x[3] == 0) fail("empty spatial extent");
        out = {x[0], x[1], 1, 1};
        info.flops = static_cast<double>(elementCount(x));
        node.kernel = makeGlobalAvgPool(x[0], x[1], x[2] * x[3], inLayout);
      } else if (op == "add" || op == "sub" || op == "mul" || op == "div") {
        arity(2, 2);
        needFloat(0, "a");
        needFloat(1, "b");
        if (!broadcastShapes(shape(0), shape(1), out))
          fail("shapes " + shapeText(shape(0)) + " and " + shapeText(shape(1)) + " do not broadcast");
        const BinaryKind k = op == "add" ? BinaryKind::Add : op == "sub" ? BinaryKind::Sub : op == "mul" ? BinaryKind::Mul : BinaryKind::Div;
        info.flops = static_cast<double>(elementCount(out));
        node.kernel = makeBinary(k, shape(0), shape(1), out);
        if (keepTo == 2) outLayout = inLayout;
      } else if (op == "relu" || op == "relu6" || op == "hardswish" || op == "hardsigmoid" || op == "sigmoid" ||
                 op == "tanh" || op == "silu" || op == "gelu") {
        arity(1, 1);
        needFloat(0, "input");
        Act a = Act::None;
        for (const auto& r : kActs)
          if (r.name == op) a = r.act;
        if (op == "gelu") {
          const std::string approx = at.text("approximate", "none");
          if (approx == "tanh") a = Act::GeluTanh;
          else if (approx != "none") fail("approximate must be \"none\" or \"tanh\"");
        }
        out = shape(0);
        info.flops = static_cast<double>(elementCount(out));
        node.kernel = makeUnary(a, elementCount(out));
        outLayout = inLayout;
      } else if (op == "squeeze_excite") {
        arity(5, 5);
        for (std::size_t i = 0; i < 5; ++i) needFloat(i, "input");
        needRank(0, 4, "input");
        const Shape& x = shape(0);
        SqueezeExciteSpec s;
        s.n = x[0]; s.c = x[1]; s.hw = x[2] * x[3];
        if (s.hw == 0) fail("empty spatial extent");
        needRank(1, 2, "w1");
        s.r = shape(1)[0];
        if (shape(1) != Shape{s.r, s.c} || shape(2) != Shape{s.r} || shape(3) != Shape{s.c, s.r} || shape(4) != Shape{s.c})
          fail("weights must be w1 [R, C], b1 [R], w2 [C, R], b2 [C] for C = " + std::to_string(s.c));
        s.inner = at.act("inner", Act::Relu);
        s.gate = at.act("gate", Act::HardSigmoid);
        out = x;
        info.flops = static_cast<double>(2 * elementCount(x) + 4 * s.n * s.c * s.r);
        node.kernel = makeSqueezeExcite(s);
      } else if (op == "resize_bilinear") {
        arity(1, 1);
        needFloat(0, "input");
        needRank(0, 4, "input");
        const Shape& x = shape(0);
        const auto size = at.ints("size");
        if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > INT32_MAX || size[1] > INT32_MAX)
          fail("\"size\" must be two extents >= 1");
        if (x[2] < 1 || x[3] < 1) fail("empty spatial extent");
        out = {x[0], x[1], size[0], size[1]};
        if (elementCount(out) > kMaxElements) fail("output is too large");
        info.flops = 6.0 * static_cast<double>(elementCount(out));
        node.kernel = makeResizeBilinear(x[0] * x[1], x[2], x[3], size[0], size[1], at.flag("align_corners", false));
      } else if (op == "concat" || op == "kv_cache") {
        if (op == "kv_cache") {
          arity(2, 2);
          needRank(0, 4, "past");
          needRank(1, 4, "new");
        } else {
          arity(1, 64);
        }
        const std::size_t axis = op == "kv_cache" ? 2 : normAxis(fail, at.integer("axis", 0), shape(0).size());
        std::vector<Shape> shapes;
        out = shape(0);
        out[axis] = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
          if (slot(i).dtype != slot(0).dtype) fail("inputs differ in element type");
          const Shape& s = shape(i);
          bool same = s.size() == out.size();
          for (std::size_t d = 0; same && d < s.size(); ++d) same = d == axis || s[d] == out[d];
          if (!same) fail("shape " + shapeText(s) + " does not match " + shapeText(shape(0)) + " outside axis " + std::to_string(axis));
          out[axis] += s[axis];
          shapes.push_back(s);
        }
        outType = slot(0).dtype;
        moves = true;
        node.kernel = makeConcat(shapes, axis, dtypeSize(outType));
      } else if (op == "reshape") {
        arity(1, 1);
        const auto target = at.ints("shape");
        if (!at.has("shape")) fail("needs \"shape\"");
        const std::int64_t n = elementCount(shape(0));
        std::int64_t known = 1;
        int wild = -1;
        for (std::size_t i = 0; i < target.size(); ++i) {
          if (target[i] == -1) {
            if (wild >= 0) fail("at most one extent may be -1");
            wild = static_cast<int>(i);
          } else if (target[i] < 0) {
            fail("extents must be >= 0 or -1");
          } else {
            if (target[i] != 0 && known > kMaxElements / target[i]) fail("shape is too large");
            known *= target[i];
          }
        }
        out.assign(target.begin(), target.end());
        if (wild >= 0) {
          if (known == 0 || n % known != 0) fail("cannot infer -1 for " + std::to_string(n) + " elements");
          out[static_cast<std::size_t>(wild)] = n / known;
        }
        if (elementCount(out) != n) fail("shape " + shapeText(out) + " does not hold the " + std::to_string(n) + " elements of " + shapeText(shape(0)));
        outType = slot(0).dtype;
        moves = true;
        node.kernel = makeCopy(static_cast<std::size_t>(n) * dtypeSize(outType));
      } else if (op == "transpose") {
        arity(1, 1);
        const auto perm = at.ints("perm");
        const std::size_t r = shape(0).size();
        if (perm.size() != r) fail("perm must list " + std::to_string(r) + " axes");
        std::vector<std::size_t> p;
        std::vector<bool> seen(r, false);
        for (auto a : perm) {
          if (a < 0 || static_cast<std::size_t>(a) >= r || seen[static_cast<std::size_t>(a)]) fail("perm is not a permutation");
          seen[static_cast<std::size_t>(a)] = true;
          p.push_back(static_cast<std::size_t>(a));
        }
        for (auto a : p) out.push_back(shape(0)[a]);
        outType = slot(0).dtype;
        moves = true;
        node.kernel = makeTranspose(shape(0), p, dtypeSize(outType));
      } else if (op == "slice") {
        arity(1, 1);
        if (shape(0).empty()) fail("input must have rank >= 1");
        const std::size_t axis = normAxis(fail, at.integer("axis", 0), shape(0).size());
        const std::int64_t len = shape(0)[axis];
        auto clampIdx = [&](std::int64_t v) {
          if (v < 0) v += len;
          return std::min(len, std::max<std::int64_t>(0, v));
        };
        const std::int64_t start = clampIdx(at.integer("start", 0));
        const std::int64_t end = std::max(start, clampIdx(at.integer("end", len)));
        out = shape(0);
        out[axis] = end - start;
        outType = slot(0).dtype;
        moves = true;
        node.kernel = makeSlice(shape(0), axis, start, end, dtypeSize(outType));
      } else if (op == "softmax") {
        arity(1, 1);
        needFloat(0, "input");
        if (shape(0).empty()) fail("input must have rank >= 1");
        const std::size_t axis = normAxis(fail, at.integer("axis", -1), shape(0).size());
        out = shape(0);
        info.flops = 3.0 * static_cast<double>(elementCount(out));
        node.kernel = makeSoftmax(product(out, 0, axis), out[axis], product(out, axis + 1, out.size()));
      } else if (op == "layer_norm" || op == "rms_norm") {
        const bool ln = op == "layer_norm";
        arity(2, ln ? 3 : 2);
        for (std::size_t i = 0; i < in.size(); ++i) needFloat(i, "input");
        if (shape(0).empty()) fail("input must have rank >= 1");
        const std::int64_t d = shape(0).back();
        for (std::size_t i = 1; i < in.size(); ++i)
          if (shape(i) != Shape{d}) fail("'" + slot(i).name + "' must have shape [" + std::to_string(d) + "]");
        const double eps = at.number("eps", ln ? 1e-5 : 1e-6);
        if (eps < 0) fail("eps must be >= 0");
        if (d == 0) fail("empty normalised axis");
        out = shape(0);
        const std::int64_t rows = elementCount(out) / d;
        info.flops = 5.0 * static_cast<double>(elementCount(out));
        node.kernel = ln ? makeLayerNorm(rows, d, static_cast<float>(eps), in.size() == 3)
                         : makeRmsNorm(rows, d, static_cast<float>(eps));
      } else if (op == "embedding") {
        arity(2, 2);
        if (slot(0).dtype == DType::Float32) fail("ids must be integers");
        needFloat(1, "table");
        needRank(1, 2, "table");
        out = shape(0);
        out.push_back(shape(1)[1]);
        if (elementCount(out) > kMaxElements) fail("output is too large");
        node.kernel = makeEmbedding(elementCount(shape(0)), slot(0).dtype, shape(1)[0], shape(1)[1], name);
      } else if (op == "attention") {
        arity(3, 4);
        for (std::size_t i = 0; i < 3; ++i) {
          needFloat(i, "input");
          needRank(i, 4, "input");
        }
        const Shape& q = shape(0);
        const Shape& k = shape(1);
        const Shape& v = shape(2);
        AttentionSpec s;
        s.b = q[0]; s.hq = q[1]; s.tq = q[2]; s.d = q[3];
        s.hk = k[1]; s.tk = k[2]; s.dv = v[3];
        if (k[0] != s.b || v[0] != s.b || v[1] != s.hk || v[2] != s.tk || k[3] != s.d)
          fail("q " + shapeText(q) + ", k " + shapeText(k) + " and v " + shapeText(v) + " do not match");
        if (s.hk < 1 || s.hq % s.hk != 0) fail("query heads " + std::to_string(s.hq) + " are not a multiple of key heads " + std::to_string(s.hk));
        s.scale = static_cast<float>(at.number("scale", s.d > 0 ? 1.0 / std::sqrt(static_cast<double>(s.d)) : 1.0));
        s.causal = at.flag("causal", false);
        if (in.size() == 4) {
          const Shape& m = shape(3);
          const Shape full{s.b, s.hq, s.tq, s.tk};
          if (m.size() > 4) fail("mask rank must be at most 4");
          std::int64_t acc = 1;
          for (std::size_t i = 0; i < m.size(); ++i) {
            const std::size_t md = m.size() - 1 - i, fd = 3 - i;
            if (m[md] != 1 && m[md] != full[fd]) fail("mask " + shapeText(m) + " does not broadcast to " + shapeText(full));
            s.maskStride[fd] = m[md] == 1 ? 0 : acc;
            acc *= m[md];
          }
          s.hasMask = true;
          s.maskType = slot(3).dtype;
          s.maskAdditive = s.maskType == DType::Float32;
        }
        out = {s.b, s.hq, s.tq, s.dv};
        info.flops = 2.0 * static_cast<double>(s.b * s.hq * s.tq) * static_cast<double>(s.tk) * static_cast<double>(s.d + s.dv);
        node.kernel = makeAttention(s);
      } else if (op == "rotary") {
        arity(1, 2);
        needFloat(0, "input");
        needRank(0, 4, "input");
        const Shape& x = shape(0);
        RotarySpec s;
        s.b = x[0]; s.h = x[1]; s.t = x[2]; s.d = x[3];
        s.dims = at.integer("dims", s.d);
        if (s.dims < 2 || s.dims > s.d || s.dims % 2 != 0) fail("dims must be even and between 2 and " + std::to_string(s.d));
        s.base = at.number("base", 10000.0);
        if (!(s.base > 0)) fail("base must be > 0");
        s.offset = at.integer("offset", 0);
        s.interleaved = at.flag("interleaved", false);
        if (in.size() == 2) {
          if (slot(1).dtype == DType::Float32) fail("positions must be integers");
          if (shape(1) == Shape{s.t}) s.positionsPerBatch = false;
          else if (shape(1) == Shape{s.b, s.t}) s.positionsPerBatch = true;
          else fail("positions must have shape [T] or [B, T]");
          s.hasPositions = true;
          s.positionType = slot(1).dtype;
        }
        out = x;
        info.flops = 4.0 * static_cast<double>(elementCount(x));
        node.kernel = makeRotary(s);
      } else if (op == "cast") {
        arity(1, 1);
        DType to;
        if (!parseDType(at.text("dtype", ""), to)) fail("\"dtype\" names no element type");
        if (to != DType::Float32 && to != DType::Float16 && to != DType::BFloat16 && to != DType::Int32 && to != DType::Int64)
          throw UnsupportedError(fail.label() + ": cast to " + std::string(dtypeName(to)) + " is not supported");
        out = shape(0);
        outType = internalType(to);
        node.kernel = makeCast(elementCount(out), slot(0).dtype, to);
      } else {
        throw UnsupportedError(fail.label() + ": unknown operation");
      }
    } catch (const dnnl::error& e) {
      throw UnsupportedError(fail.label() + ": no kernel for this configuration (" + e.what() + ")");
    }

    if (elementCount(out) > kMaxElements) fail("output " + shapeText(out) + " is too large");
    Slot s;
    s.name = outName;
    s.dtype = outType;
    s.shape = out;
    s.source = Slot::Source::Node;
    s.index = static_cast<int>(model->nodes_.size());
    s.layout = outLayout;
    node.in = in;
    node.round = !moves && outType == DType::Float32 &&
                 (model->activation_ == Activation::Float16 || model->activation_ == Activation::BFloat16);
    double bytes = static_cast<double>(elementCount(out) * static_cast<std::int64_t>(dtypeSize(outType)));
    for (int i : in) {
      const Slot& src = model->slots_[static_cast<std::size_t>(i)];
      bytes += static_cast<double>(elementCount(src.shape) * static_cast<std::int64_t>(dtypeSize(src.dtype)));
    }
    info.bytes = bytes;
    if (byName.count(finalOut)) fail("output '" + finalOut + "' is already defined");
    s.name = finalOut;
    node.out = define(s);
    model->nodes_.push_back(std::move(node));
    model->ops_.push_back(info);
    for (auto& f : fusedInfo) {
      nodeNames.insert(f.name);
      f.bytes = static_cast<double>(elementCount(out)) * 12;
      model->ops_.push_back(std::move(f));
    }
    ni += skip;
  }

  // Outputs.
  const Value& outputs = g["outputs"];
  if (!outputs.isList() || outputs.asList().empty()) throw ArgumentError("\"outputs\" must be a non-empty list");
  for (const auto& o : outputs.asList()) {
    if (!o.isMap() || !o["name"].isString()) throw ArgumentError("an output must be a map with a \"name\"");
    IoDesc d;
    d.name = o["name"].asString();
    auto it = byName.find(d.name);
    if (it == byName.end()) throw ArgumentError("output '" + d.name + "' is not a value of the graph");
    const Slot& s = model->slots_[static_cast<std::size_t>(it->second)];
    d.dtype = DType::Float32;
    if (!o["dtype"].isNull() && (!o["dtype"].isString() || !parseDType(o["dtype"].asString(), d.dtype)))
      throw ArgumentError("output '" + d.name + "': unknown dtype");
    if (isFloating(d.dtype) != (s.dtype == DType::Float32))
      throw ArgumentError("output '" + d.name + "' is declared " + std::string(dtypeName(d.dtype)) + " but holds " +
                          (s.dtype == DType::Float32 ? "floats" : "integers"));
    d.shape = s.shape;
    model->outputs_.push_back(d);
    model->outputSlots_.push_back(toPlain(it->second));
  }

  model->plan();
  return model;
}

}  // namespace velkora::cpu_runtime::detail
