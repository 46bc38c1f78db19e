// Compile functions of the matmul family: linear layers, products,
// convolutions and pooling (kernels_gemm.cpp builds their kernels).
#include <algorithm>
#include <climits>

#include "compile.hpp"

namespace velkora::cpu_runtime::detail {

namespace {

std::array<std::int64_t, 2> pair(const NodeError& fail, const std::vector<std::int64_t>& v,
                                 std::array<std::int64_t, 2> def, const char* what, std::int64_t min) {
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

// A convolution runs on the int8 kernel when the graph is a8w8 and its weight
// is stored int8 with scales per output channel.
bool int8Convolution(const NodeCompile& c) {
  if (c.in.size() < 2 || !c.graph.int8) return false;
  const Slot& w = c.graph.slot(c.in[1]);
  if (w.source != Slot::Source::Weight) return false;
  const Weight& wd = *c.graph.model.weightData_[static_cast<std::size_t>(w.index)];
  return !wd.q8.empty() && wd.axis == 0;
}

// Float convolutions run in the layout oneDNN's fastest kernels for the
// processor read and write, so a network stays in it from one conv to the
// next: channels-last with AVX-512 (its brgemm kernels, which also take
// atrous kernels wider than their input), blocks of 8 channels with AVX2
// (channels-last where the channels do not fill blocks). The layout a float
// convolution of a rank-4 image by a rank-4 weight writes; Plain for any
// other.
Layout convolutionLayout(const NodeCompile& c) {
  if (c.in.size() < 2) return Layout::Plain;
  // a8w8 convolutions of a calibrated input read and write channels-last
  // floats, the layout oneDNN's int8 kernels take (their scales are then
  // fixed when the kernel is built); those of an uncalibrated one plain.
  if (int8Convolution(c))
    return c.inputHi > c.inputLo && c.graph.slot(c.in[0]).shape.size() == 4 ? Layout::Nhwc : Layout::Plain;
  const Slot& x = c.graph.slot(c.in[0]);
  const Slot& w = c.graph.slot(c.in[1]);
  if (x.dtype != DType::Float32 || x.shape.size() != 4 || w.shape.size() != 4) return Layout::Plain;
  if (cpuFeatures().avx512) return Layout::Nhwc;
  return w.shape[0] % 8 == 0 ? Layout::Blocked8 : Layout::Nhwc;
}

// Float linear layers round their own result to half or bfloat16, block by
// block while it is in cache, and in a bf16 graph multiply on the
// processor's bfloat16 units where it has them and the weight holds
// bfloat16 values (the input does: every result of such a graph is rounded
// to bfloat16, and so is every model input).
void roundingLinear(NodeCompile& c, LinearSpec& s, const Weight& w) {
  if (s.q8) return;
  const Activation a = c.graph.model.activation_;
  if (a != Activation::Float16 && a != Activation::BFloat16) return;
  s.round = a;
  if (a == Activation::BFloat16 && cpuFeatures().bf16 && c.slot(0).source != Slot::Source::Weight)
    s.bf16 = std::all_of(w.f32.begin(), w.f32.end(), [](float v) { return bfloat16ToFloat(floatToBFloat16(v)) == v; });
}

// A bfloat16 product reads a packed input as it is and writes its result
// packed when only products read it; any other product reads its input
// widened.
void packLinear(NodeCompile& c, LinearSpec& s) {
  if (!s.bf16) {
    c.in[0] = c.graph.widen(c.in[0]);
    return;
  }
  s.packedOut = c.graph.onlyProductsRead(c.outName);
  if (s.packedOut) c.outType = DType::BFloat16;
}

// Whether a product by the weight w runs on the int8 kernel: an a8w8 graph
// and int8 codes scaled along the output axis (`outAxis` of the weight).
bool int8Weight(const GraphState& g, const Weight& w, int outAxis) {
  return g.int8 && !w.q8.empty() && w.axis == outAxis;
}

// Whether the document's node, a linear layer or product, multiplies on the
// int8 kernel, by the rule compileLinear and compileMatMul apply.
bool int8Product(const GraphState& g, const Value& node) {
  const List& in = node["inputs"].asList();
  if (in.size() < 2 || !in[1].isString()) return false;
  const auto it = g.byName.find(in[1].asString());
  if (it == g.byName.end()) return false;
  const Slot& ws = g.slot(it->second);
  if (ws.source != Slot::Source::Weight || ws.shape.size() != 2) return false;
  const Weight& w = *g.model.weightData_[static_cast<std::size_t>(ws.index)];
  if (node["op"].asString() == "linear") return int8Weight(g, w, 0);
  const Value& at = node["attrs"];
  auto flag = [&](const char* k) { return at.isMap() && at[k].isBool() && at[k].asBool(); };
  return !flag("transpose_a") && int8Weight(g, w, flag("transpose_b") ? 0 : 1);
}

// An int8 product writes its result as the codes of the int8 products that
// read it, where only such products read it and its range is calibrated:
// with 8-bit dot products that do not saturate, every reader's codes are
// the same (the full 8 bits over the range), so they read the codes as they
// are and nothing in between holds the float values. The result is
// quantised block by block in cache, by the rule the reader would apply.
void codesLinear(NodeCompile& c, LinearSpec& s) {
  if (c.slot(0).dtype == DType::UInt8 && !s.q8) c.fail("reads int8 codes but multiplies in float");
  if (!s.q8 || !cpuFeatures().int8Dot) return;
  const auto r = c.graph.activationRanges.find(c.outName);
  if (r == c.graph.activationRanges.end() ||
      !c.graph.onlyProductsRead(c.outName, [&](const Value& n) { return int8Product(c.graph, n); }))
    return;
  s.codesOut = true;
  s.outCodes = actCodes(nullptr, 0, r->second.first, r->second.second);
  c.outType = DType::UInt8;
}

const std::string* singleOutput(const Value& node) {
  const Value& o = node["outputs"];
  if (!o.isList() || o.asList().size() != 1 || !o.asList()[0].isString()) return nullptr;
  return &o.asList()[0].asString();
}

// Takes the next node of the document (an element-wise one, checked by the
// caller) into the node's kernel: listed in operations(), its result becomes
// the node's.
void fuseNode(NodeCompile& c, const Value& node, const std::string& result) {
  OperationInfo info;
  info.name = node["name"].asString();
  info.op = node["op"].asString();
  info.flops = static_cast<double>(elementCount(c.out));
  c.fusedInfo.push_back(std::move(info));
  c.finalOut = result;
  ++c.skip;
}

// A residual block's tail, conv -> add(shortcut) -> relu, runs as one
// kernel when the conv's result and the sum have no other reader. Takes the
// add (and the relu) into c and s and returns the shortcut's slot, or -1
// when the next nodes are no such tail.
int fuseResidualTail(NodeCompile& c, ConvSpec& s, Layout convDst) {
  const List& nodes = *c.graph.nodes;
  if ((s.act != Act::None && s.act != Act::Relu) || c.index + 1 >= nodes.size() || c.graph.uses[c.outName] != 1)
    return -1;
  const Value& addN = nodes[c.index + 1];
  const std::string* addOut = singleOutput(addN);
  if (!addN["op"].isString() || addN["op"].asString() != "add" || !addN["name"].isString() || !addOut ||
      !addN["inputs"].isList() || addN["inputs"].asList().size() != 2 ||
      c.graph.nodeNames.count(addN["name"].asString()) || c.graph.byName.count(*addOut) || *addOut == c.outName)
    return -1;
  const auto& ai = addN["inputs"].asList();
  const Value* other = nullptr;
  if (ai[0].isString() && ai[0].asString() == c.outName) other = &ai[1];
  else if (ai[1].isString() && ai[1].asString() == c.outName) other = &ai[0];
  auto it = other && other->isString() ? c.graph.byName.find(other->asString()) : c.graph.byName.end();
  if (it == c.graph.byName.end()) return -1;
  const Slot& sc = c.graph.slot(it->second);
  if (sc.layout != convDst || convDst == Layout::Plain || sc.dtype != DType::Float32 || sc.shape != c.out) return -1;

  fuseNode(c, addN, *addOut);
  s.residual = true;
  if (c.index + 2 >= nodes.size() || c.graph.uses[*addOut] != 1) return it->second;
  const Value& reluN = nodes[c.index + 2];
  const std::string* reluOut = singleOutput(reluN);
  if (reluN["op"].isString() && reluN["op"].asString() == "relu" && reluN["name"].isString() && reluOut &&
      reluN["inputs"].isList() && reluN["inputs"].asList().size() == 1 &&
      reluN["inputs"].asList()[0] == Value(*addOut) && !c.graph.byName.count(*reluOut) && *reluOut != c.outName &&
      *reluOut != *addOut && reluN["name"].asString() != addN["name"].asString() &&
      !c.graph.nodeNames.count(reluN["name"].asString())) {
    fuseNode(c, reluN, *reluOut);
    s.after = Act::Relu;
  }
  return it->second;
}

}  // namespace

void compileLinear(NodeCompile& c) {
  c.arity(2, 3);
  c.needFloat(0, "input");
  if (c.shape(0).empty()) c.fail("input must have rank >= 1");
  const Weight& w = c.constant(1, "weight");
  c.needRank(1, 2, "weight");
  const std::int64_t k = c.shape(0).back(), nOut = c.shape(1)[0];
  if (c.shape(1)[1] != k) c.fail("weight " + shapeText(c.shape(1)) + " does not match input " + shapeText(c.shape(0)));
  const float* bias = nullptr;
  if (c.in.size() == 3) {
    const Weight& b = c.constant(2, "bias");
    if (b.dtype != DType::Float32 || c.shape(2) != Shape{nOut})
      c.fail("bias must be floating of shape [" + std::to_string(nOut) + "]");
    bias = b.f32.data();
  }
  if (w.dtype != DType::Float32) c.fail("weight must be floating");
  LinearSpec s;
  s.m = product(c.shape(0), 0, c.shape(0).size() - 1);
  s.k = k;
  s.n = nOut;
  c.gemmDim(s.m);
  c.gemmDim(s.k);
  c.gemmDim(s.n);
  s.weight = w.f32.data();
  s.bias = bias;
  s.act = c.at.act("activation", Act::None);
  if (int8Weight(c.graph, w, 0)) {
    s.q8 = w.q8.data();
    s.scales = w.scales.data();
    s.inputLo = c.inputLo;
    s.inputHi = c.inputHi;
    c.info.int8Kernel = true;
  } else if (!w.q8.empty() && w.axis == 0) {
    s.rowCodes = w.q8.data();
    s.rowScales = w.scales.data();
  }
  c.info.weightEncoding = std::string(weightEncodingName(w.info.encoding));
  c.info.flops = 2.0 * static_cast<double>(s.m) * static_cast<double>(s.n) * static_cast<double>(s.k);
  c.out = c.shape(0);
  c.out.back() = nOut;
  roundingLinear(c, s, w);
  packLinear(c, s);
  codesLinear(c, s);
  c.node.kernel = makeLinear(s);
  c.roundsItself = s.round != Activation::Float32;
}

void compileMatMul(NodeCompile& c) {
  c.arity(2, 2);
  c.needFloat(0, "a");
  c.needFloat(1, "b");
  if (c.shape(0).size() < 2 || c.shape(1).size() < 2) c.fail("both operands need rank >= 2");
  const bool ta = c.at.flag("transpose_a", false), tb = c.at.flag("transpose_b", false);
  const Shape& a = c.shape(0);
  const Shape& b = c.shape(1);
  const std::int64_t m = ta ? a[a.size() - 1] : a[a.size() - 2];
  const std::int64_t k = ta ? a[a.size() - 2] : a[a.size() - 1];
  const std::int64_t kb = tb ? b[b.size() - 1] : b[b.size() - 2];
  const std::int64_t nOut = tb ? b[b.size() - 2] : b[b.size() - 1];
  if (k != kb) c.fail("inner extents differ: " + shapeText(a) + " and " + shapeText(b));
  c.gemmDim(m);
  c.gemmDim(k);
  c.gemmDim(nOut);
  const Shape aBatch(a.begin(), a.end() - 2), bBatch(b.begin(), b.end() - 2);
  Shape batch;
  if (!broadcastShapes(aBatch, bBatch, batch))
    c.fail("batch extents do not broadcast: " + shapeText(a) + " and " + shapeText(b));
  const Act act = c.at.act("activation", Act::None);
  c.out = batch;
  c.out.push_back(m);
  c.out.push_back(nOut);
  const std::int64_t batches = elementCount(batch);
  c.info.flops =
      2.0 * static_cast<double>(batches) * static_cast<double>(m) * static_cast<double>(nOut) * static_cast<double>(k);
  if (c.slot(1).source == Slot::Source::Weight && b.size() == 2 && !ta) {
    const Weight& w = c.constant(1, "b");
    LinearSpec s;
    s.m = batches * m;
    s.k = k;
    s.n = nOut;
    c.gemmDim(s.m);
    s.weight = w.f32.data();
    s.weightKN = !tb;
    s.act = act;
    if (int8Weight(c.graph, w, tb ? 0 : 1)) {
      s.q8 = w.q8.data();
      s.scales = w.scales.data();
      s.inputLo = c.inputLo;
      s.inputHi = c.inputHi;
      c.info.int8Kernel = true;
    }
    c.info.weightEncoding = std::string(weightEncodingName(w.info.encoding));
    roundingLinear(c, s, w);
    packLinear(c, s);
    codesLinear(c, s);
    c.node.kernel = makeLinear(s);
    c.roundsItself = s.round != Activation::Float32;
  } else {
    if (c.slot(0).dtype == DType::UInt8) c.fail("reads int8 codes but multiplies in float");
    c.in[0] = c.graph.widen(c.in[0]);
    MatMulSpec s;
    s.m = m;
    s.k = k;
    s.n = nOut;
    s.transA = ta;
    s.transB = tb;
    s.act = act;
    if (batches > (std::int64_t{1} << 24)) c.fail("too many batches");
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
    c.node.kernel = makeMatMul(s);
  }
}

void convInputs(NodeCompile& c) {
  const Layout convDst = convolutionLayout(c);
  const bool int8Conv = int8Convolution(c);
  for (std::size_t i = int8Conv && convDst == Layout::Plain ? 0 : 1; i < c.in.size(); ++i)
    c.in[i] = c.graph.toPlain(c.in[i]);
  if (convDst == Layout::Plain) return;
  if (int8Conv) {
    c.in[0] = c.graph.relayout(c.in[0], Layout::Nhwc);
    return;
  }
  // Without AVX-512, oneDNN's fast float kernels read blocks of 8 channels:
  // also from an a8w8 convolution's channels-last result.
  const Slot& x = c.graph.slot(c.in[0]);
  if (!cpuFeatures().avx512 && x.shape[1] % 8 == 0) {
    if (x.layout != Layout::Blocked8) c.in[0] = c.graph.relayout(c.in[0], Layout::Blocked8);
  } else if (x.layout == Layout::Plain) {
    if (cpuFeatures().avx512 || convDst == Layout::Nhwc) c.in[0] = c.graph.relayout(c.in[0], Layout::Nhwc);
  }
}

void compileConv(NodeCompile& c) {
  c.arity(2, 3);
  c.needFloat(0, "input");
  c.needRank(0, 4, "input");
  const Weight& w = c.constant(1, "weight");
  c.needRank(1, 4, "weight");
  if (w.dtype != DType::Float32) c.fail("weight must be floating");
  const Shape& x = c.shape(0);
  const Shape& ws = c.shape(1);
  ConvSpec s;
  s.n = x[0];
  s.c = x[1];
  s.h = x[2];
  s.w = x[3];
  s.o = ws[0];
  s.kh = ws[2];
  s.kw = ws[3];
  s.groups = c.op == "depthwise_conv2d" ? s.c : c.at.integer("groups", 1);
  if (s.groups < 1 || s.c % s.groups != 0 || s.o % s.groups != 0)
    c.fail("groups " + std::to_string(s.groups) + " must divide the input channels " + std::to_string(s.c) +
           " and the output channels " + std::to_string(s.o));
  if (ws[1] != s.c / s.groups)
    c.fail("weight " + shapeText(ws) + " does not match " + std::to_string(s.c) + " input channels in " +
           std::to_string(s.groups) + " groups");
  if (s.kh < 1 || s.kw < 1 || s.o < 1 || s.n < 1 || s.c < 1) c.fail("empty convolution");
  s.stride = pair(c.fail, c.at.ints("stride"), {1, 1}, "stride", 1);
  s.dilation = pair(c.fail, c.at.ints("dilation"), {1, 1}, "dilation", 1);
  s.pad = pads(c.fail, c.at.ints("padding"));
  const std::int64_t ekh = s.dilation[0] * (s.kh - 1) + 1, ekw = s.dilation[1] * (s.kw - 1) + 1;
  const std::int64_t ph = s.h + s.pad[0] + s.pad[2], pw = s.w + s.pad[1] + s.pad[3];
  if (ph < ekh || pw < ekw) c.fail("kernel is larger than the padded input " + shapeText(x));
  s.oh = (ph - ekh) / s.stride[0] + 1;
  s.ow = (pw - ekw) / s.stride[1] + 1;
  s.weight = w.f32.data();
  if (c.in.size() == 3) {
    const Weight& b = c.constant(2, "bias");
    if (b.dtype != DType::Float32 || c.shape(2) != Shape{s.o})
      c.fail("bias must be floating of shape [" + std::to_string(s.o) + "]");
    s.bias = b.f32.data();
  }
  s.act = c.at.act("activation", Act::None);
  const bool int8Conv = int8Convolution(c);
  const Layout convDst = convolutionLayout(c);
  if (int8Conv) {
    s.q8 = w.q8.data();
    s.scales = w.scales.data();
    s.inputLo = c.inputLo;
    s.inputHi = c.inputHi;
    s.src = s.dst = convDst;
    c.info.int8Kernel = true;
  } else {
    s.src = c.inLayout;
    s.dst = convDst;
    const Activation a = c.graph.model.activation_;
    if (a == Activation::Float16 || a == Activation::BFloat16) s.round = a;
  }
  for (auto d : {s.n, s.c, s.h, s.w, s.o, s.oh, s.ow}) c.gemmDim(d);
  c.info.weightEncoding = std::string(weightEncodingName(w.info.encoding));
  c.info.flops = 2.0 * static_cast<double>(s.n * s.o * s.oh * s.ow) * static_cast<double>(s.c / s.groups * s.kh * s.kw);
  c.out = {s.n, s.o, s.oh, s.ow};
  int residual = int8Conv ? -1 : fuseResidualTail(c, s, convDst);
  try {
    c.node.kernel = makeConv(s);
  } catch (const dnnl::error&) {
    if (!s.residual) throw;
    // No fused kernel for this configuration: run the nodes one by one.
    s.residual = false;
    s.after = Act::None;
    s.dst = convDst;
    residual = -1;
    c.fusedInfo.clear();
    c.finalOut = c.outName;
    c.skip = 0;
    c.node.kernel = makeConv(s);
  }
  if (residual >= 0) c.in.push_back(residual);
  c.outLayout = s.dst;
  c.roundsItself = s.round != Activation::Float32;
}

void compilePool(NodeCompile& c) {
  c.arity(1, 1);
  c.needFloat(0, "input");
  c.needRank(0, 4, "input");
  PoolSpec s;
  s.kind = c.op == "max_pool2d" ? PoolKind::Max : PoolKind::Avg;
  const Shape& x = c.shape(0);
  s.n = x[0];
  s.c = x[1];
  s.h = x[2];
  s.w = x[3];
  if (!c.at.has("kernel")) c.fail("needs \"kernel\"");
  s.kernel = pair(c.fail, c.at.ints("kernel"), {1, 1}, "kernel", 1);
  s.stride = pair(c.fail, c.at.ints("stride"), s.kernel, "stride", 1);
  s.pad = pads(c.fail, c.at.ints("padding"));
  s.countIncludePad = c.at.flag("count_include_pad", false);
  s.layout = c.outLayout = c.inLayout;
  if (s.pad[0] >= s.kernel[0] || s.pad[2] >= s.kernel[0] || s.pad[1] >= s.kernel[1] || s.pad[3] >= s.kernel[1])
    c.fail("padding must be smaller than the kernel");
  const std::int64_t ph = s.h + s.pad[0] + s.pad[2], pw = s.w + s.pad[1] + s.pad[3];
  if (ph < s.kernel[0] || pw < s.kernel[1] || s.n < 1 || s.c < 1)
    c.fail("kernel is larger than the padded input " + shapeText(x));
  s.oh = (ph - s.kernel[0]) / s.stride[0] + 1;
  s.ow = (pw - s.kernel[1]) / s.stride[1] + 1;
  for (auto d : {s.n, s.c, s.h, s.w}) c.gemmDim(d);
  c.out = {s.n, s.c, s.oh, s.ow};
  c.info.flops = static_cast<double>(elementCount(c.out) * s.kernel[0] * s.kernel[1]);
  c.node.kernel = makePool(s);
  // Every window holds at least one input value (the padding is smaller than
  // the kernel), so a maximum is one of its inputs, already of the graph's
  // precision: no rounding pass after it.
  c.moves = s.kind == PoolKind::Max;
}

}  // namespace velkora::cpu_runtime::detail
