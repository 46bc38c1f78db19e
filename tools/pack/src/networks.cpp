/*
 * Builds the pack's networks as graphs of named values, without computing any activations. Each
 * builder starts a Graph from the seed and passes value names along: a helper registers the
 * weights of a layer, appends its node and returns the node's name, which the next layer takes as
 * input. Names carry no shape, so channel counts and spatial sizes are tracked beside them in
 * local variables and must agree with the weight shapes. Node and weight names have to stay
 * distinct within a graph, and the result is declared as an output at the end.
 */
#include "networks.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velkora::pack {

namespace {

Value ints(std::initializer_list<std::int64_t> v) {
  List l;
  for (auto x : v) l.emplace_back(x);
  return l;
}

// Standard deviations that keep activations near unit scale: He for layers
// followed by a rectifier, 1/sqrt(fan-in) for linear projections.
double heStd(std::int64_t fanIn) { return std::sqrt(2.0 / static_cast<double>(fanIn)); }
// Half the variance of heStd, because no rectifier discards part of the signal: a fan-in of 256
// gives 0.0625, where heStd would give about 0.088.
double linStd(std::int64_t fanIn) { return std::sqrt(1.0 / static_cast<double>(fanIn)); }

// Biases are small multiples of 2^-6 around zero: with integers in [-2, 2] they stay within
// 0.03125 either way.
std::string bias(Graph& g, const std::string& name, std::int64_t n) { return g.plain(name, {n}, 0.0, 2, -6); }

// Callers fill this by position, as in {in, 3, 2, 1, 1, "hardswish"} for out, kernel, stride,
// dilation, groups and activation. Reordering the integer fields would still compile and silently
// change the networks.
struct ConvSpec {
  std::int64_t out = 0, kernel = 1, stride = 1, dilation = 1, groups = 1;
  std::string act = "none";
  double gain = 1.0;  // scales the weight's standard deviation
};

// Adds weight, bias and node, with the activation fused into the node as an attribute. `in` must
// be the channel count of `x` and divisible by the groups, since the weight's second extent is in
// / groups.
std::string conv(Graph& g, const std::string& name, const std::string& x, std::int64_t in, const ConvSpec& c) {
  // Fan-in counts the inputs of one output element. A depthwise 3x3 layer with 64 channels and 64
  // groups has 64 / 64 * 9 = 9, not 576, and so gets much larger weights.
  const std::int64_t fanIn = in / c.groups * c.kernel * c.kernel;
  const double sd = (c.act == "none" ? linStd(fanIn) : heStd(fanIn)) * c.gain;
  const std::string w = g.weight(name + ".w", {c.out, in / c.groups, c.kernel, c.kernel}, sd);
  const std::string b = bias(g, name + ".b", c.out);
  // Keeps the spatial size at stride 1 for odd kernels, and halves it rounding up at stride 2.
  // Kernel 3 with dilation 2 pads by 2 * 2 / 2 = 2.
  const std::int64_t pad = c.dilation * (c.kernel - 1) / 2;
  Map attrs{{"stride", ints({c.stride, c.stride})}, {"padding", ints({pad, pad})}};
  // Dilation, groups and activation are written only when they differ from the neutral value, so a
  // plain convolution carries just stride and padding.
  if (c.dilation != 1) attrs.set("dilation", ints({c.dilation, c.dilation}));
  if (c.groups != 1) attrs.set("groups", c.groups);
  if (c.act != "none") attrs.set("activation", c.act);
  return g.node(name, "conv2d", {x, w, b}, std::move(attrs));
}

// The weight is stored as [out, in], and `in` must match the last extent of `x`. The bias is the
// optional third input, so leaving it out does not shift the others.
std::string linear(Graph& g, const std::string& name, const std::string& x, std::int64_t in, std::int64_t out,
                   const std::string& act, bool withBias = true, double gain = 1.0) {
  // Silu and gelu layers take the linear deviation; the other activations, such as relu and
  // hardswish, take the larger He value.
  const double sd = (act == "none" || act == "silu" || act == "gelu" ? linStd(in) : heStd(in)) * gain;
  std::vector<std::string> inputs{x, g.weight(name + ".w", {out, in}, sd)};
  if (withBias) inputs.push_back(bias(g, name + ".b", out));
  Map attrs;
  if (act != "none") attrs.set("activation", act);
  return g.node(name, "linear", std::move(inputs), std::move(attrs));
}

// Rounds to the nearest multiple of 8, at least 8, and goes one step up when rounding down loses
// more than a tenth. For 18 the first line gives 16, which is below 16.2, so the result is 24; 30
// gives 32.
std::int64_t divisible8(double v) {
  auto r = std::max<std::int64_t>(8, static_cast<std::int64_t>(v + 4) / 8 * 8);
  if (static_cast<double>(r) < 0.9 * v) r += 8;
  return r;
}

// MobileNetV3-Large blocks: kernel, expansion, out, squeeze-excite, activation, stride.
struct MbBlock {
  std::int64_t k, exp, out;
  bool se;
  const char* act;
  std::int64_t stride;
};
// The row index is part of the block's weight names and is what `dilateFrom` counts, so inserting
// or moving rows changes both. Strides of 2 sit at indices 1, 3, 6 and 12.
constexpr MbBlock kLarge[] = {
    {3, 16, 16, false, "relu", 1},      {3, 64, 24, false, "relu", 2},      {3, 72, 24, false, "relu", 1},
    {5, 72, 40, true, "relu", 2},       {5, 120, 40, true, "relu", 1},      {5, 120, 40, true, "relu", 1},
    {3, 240, 80, false, "hardswish", 2}, {3, 200, 80, false, "hardswish", 1}, {3, 184, 80, false, "hardswish", 1},
    {3, 184, 80, false, "hardswish", 1}, {3, 480, 112, true, "hardswish", 1}, {3, 672, 112, true, "hardswish", 1},
    {5, 672, 160, true, "hardswish", 2}, {5, 960, 160, true, "hardswish", 1}, {5, 960, 160, true, "hardswish", 1},
};

// Integer division with a floor of 8 channels. The result need not be a multiple of 8: 184 / 8
// gives 23, while 16 / 8 gives 2 and is raised to 8.
std::int64_t scaled(std::int64_t c, std::int64_t divisor) { return std::max<std::int64_t>(8, c / divisor); }

// The backbone up to and including the last 1x1 expansion (960 channels at
// full size). `dilateFrom` >= 0 replaces the strides of the blocks from that
// index on by dilation 2 (output stride 16).
std::string mobilenetBackbone(Graph& g, std::string x, std::int64_t divisor, int dilateFrom, std::int64_t& channels) {
  std::int64_t in = scaled(16, divisor);
  x = conv(g, "stem", x, 3, {in, 3, 2, 1, 1, "hardswish"});
  std::int64_t dilation = 1;
  for (int i = 0; i < static_cast<int>(std::size(kLarge)); ++i) {
    const MbBlock& b = kLarge[i];
    const std::string p = "block" + std::to_string(i);
    const std::int64_t exp = scaled(b.exp, divisor), out = scaled(b.out, divisor);
    std::int64_t stride = b.stride;
    // A removed stride turns into dilation before the block's own depthwise layer is built. With
    // `dilateFrom` 12, block 12 runs at stride 1 and dilation 2, and blocks 13 and 14 keep that
    // dilation.
    if (dilateFrom >= 0 && i >= dilateFrom) {
      if (stride == 2) dilation *= 2;
      stride = 1;
    }
    std::string y = x;
    // No expansion layer when the width would not change. At full size that is block 0 (16 to 16);
    // with divisor 8 it is block 1 as well, since 64 / 8 equals its 8 input channels.
    if (exp != in) y = conv(g, p + ".expand", y, in, {exp, 1, 1, 1, 1, b.act});
    // Depthwise: as many groups as channels, so each channel is filtered on its own.
    y = conv(g, p + ".dw", y, exp, {exp, b.k, stride, dilation, exp, b.act});
    if (b.se) {
      // The squeeze width is a quarter of the expanded width: 72 channels give 18, which rounds to
      // 24.
      const std::int64_t r = divisible8(static_cast<double>(exp) / 4.0);
      const std::string w1 = g.weight(p + ".se.w1", {r, exp}, heStd(exp));
      const std::string b1 = bias(g, p + ".se.b1", r);
      const std::string w2 = g.weight(p + ".se.w2", {exp, r}, linStd(r));
      // Gates start near 0.67 rather than 0.5, so stacked blocks keep their scale.
      const std::string b2 = g.plain(p + ".se.b2", {exp}, 1.0, 2, -6);
      y = g.node(p + ".se", "squeeze_excite", {y, w1, b1, w2, b2});
    }
    // Tests the stride after the dilation rule, since the add needs both operands to have the same
    // spatial size and channel count.
    const bool residual = stride == 1 && in == out;
    // No activation after the projection. On residual blocks its weights are halved, so the
    // repeated additions raise the activations' scale more slowly.
    y = conv(g, p + ".project", y, exp, {out, 1, 1, 1, 1, "none", residual ? 0.5 : 1.0});
    if (residual) y = g.node(p + ".add", "add", {x, y});
    x = y;
    in = out;
  }
  // Handed back to the caller, which needs the width to shape the layers that follow.
  channels = scaled(960, divisor);
  return conv(g, "last", x, in, {channels, 1, 1, 1, 1, "hardswish"});
}

}  // namespace

// The last layer's node is named "y" to match the output, while its weight keeps the numbered
// name: three layers give nodes fc0, fc1 and y with weights fc0.w to fc2.w. `layers` must be at
// least 1, or nothing would produce "y".
Graph buildPeak(std::uint64_t seed, std::int64_t rows, std::int64_t width, std::int64_t layers) {
  Graph g(seed);
  std::string x = g.input("x", "float32", {rows, width});
  for (std::int64_t l = 0; l < layers; ++l) {
    const std::string name = l + 1 == layers ? "y" : "fc" + std::to_string(l);
    const std::string w = g.weight("fc" + std::to_string(l) + ".w", {width, width}, heStd(width));
    x = g.node(name, "linear", {x, w}, Map{{"activation", Value("relu")}});
  }
  g.output("y");
  return g;
}

Graph buildMobileNetV3(std::uint64_t seed, const ImageConfig& c) {
  Graph g(seed);
  std::string x = g.input("image", "float32", {1, 3, c.resolution, c.resolution});
  std::int64_t ch = 0;
  x = mobilenetBackbone(g, x, c.channelDivisor, -1, ch);
  x = g.node("pool", "global_avg_pool", {x});
  // Global pooling leaves one value per channel, so the element count is exactly `ch`, the width
  // the backbone reported.
  x = g.node("flatten", "reshape", {x}, Map{{"shape", ints({1, ch})}});
  const std::int64_t hidden = scaled(1280, c.channelDivisor);
  x = linear(g, "head", x, ch, hidden, "hardswish");
  g.node("logits", "linear", {x, g.weight("classifier.w", {c.classes, hidden}, linStd(hidden)),
                              bias(g, "classifier.b", c.classes)});
  g.output("logits");
  return g;
}

Graph buildResNet50(std::uint64_t seed, const ImageConfig& c) {
  Graph g(seed);
  const std::int64_t d = c.channelDivisor;
  std::string x = g.input("image", "float32", {1, 3, c.resolution, c.resolution});
  std::int64_t in = scaled(64, d);
  x = conv(g, "stem", x, 3, {in, 7, 2, 1, 1, "relu"});
  x = g.node("maxpool", "max_pool2d", {x},
             Map{{"kernel", ints({3, 3})}, {"stride", ints({2, 2})}, {"padding", ints({1, 1})}});
  const std::int64_t widths[] = {64, 128, 256, 512};
  const int blocks[] = {3, 4, 6, 3};
  for (int s = 0; s < 4; ++s) {
    // The factor 4 is applied after the floor of 8, so the bottleneck ratio survives scaling:
    // divisor 16 turns 64 into 8 and the output into 32, not 16.
    const std::int64_t w = scaled(widths[s], d), out = 4 * w;
    for (int b = 0; b < blocks[s]; ++b) {
      const std::string p = "layer" + std::to_string(s + 1) + "." + std::to_string(b);
      // The first stage keeps its size because the max pool has just halved it. Later stages halve
      // it in their first block.
      const std::int64_t stride = b == 0 && s > 0 ? 2 : 1;
      std::string y = conv(g, p + ".conv1", x, in, {w, 1, 1, 1, 1, "relu"});
      y = conv(g, p + ".conv2", y, w, {w, 3, stride, 1, 1, "relu"});
      // Has no activation of its own: the relu node comes after the addition with the shortcut.
      y = conv(g, p + ".conv3", y, w, {out, 1, 1, 1, 1, "none", 0.5});
      std::string shortcut = x;
      // The first block of every stage changes the channel count, so the shortcut needs a
      // projection too. It must use the same stride as conv2, or the two sides of the add would
      // differ in size.
      if (b == 0) shortcut = conv(g, p + ".downsample", x, in, {out, 1, stride, 1, 1, "none"});
      y = g.node(p + ".add", "add", {shortcut, y});
      x = g.node(p + ".relu", "relu", {y});
      in = out;
    }
  }
  x = g.node("pool", "global_avg_pool", {x});
  x = g.node("flatten", "reshape", {x}, Map{{"shape", ints({1, in})}});
  g.node("logits", "linear", {x, g.weight("fc.w", {c.classes, in}, linStd(in)), bias(g, "fc.b", c.classes)});
  g.output("logits");
  return g;
}

Graph buildDeepLabV3(std::uint64_t seed, const ImageConfig& c, std::int64_t aspp) {
  Graph g(seed);
  const std::int64_t r = c.resolution;
  std::string x = g.input("image", "float32", {1, 3, r, r});
  std::int64_t ch = 0;
  // Block 12 is the last stride-2 block: from there on the backbone dilates.
  const std::string feat = mobilenetBackbone(g, x, c.channelDivisor, 12, ch);
  const std::int64_t fh = (((r + 1) / 2 + 1) / 2 + 1) / 2;  // after the stem and the stride-2 blocks 1, 3, 6
  // The fourth halving, rounded up like the strided convolutions: 224 goes to 112, 56 and 28 in
  // `fh` and to 14 here. This has to equal the backbone's real output size, because the pooled
  // branch is resized to it.
  const std::int64_t fs = (fh + 1) / 2;
  std::vector<std::string> branches;
  branches.push_back(conv(g, "aspp.b0", feat, ch, {aspp, 1, 1, 1, 1, "relu"}));
  // For a 3x3 kernel conv pads by exactly the rate, so these branches all keep the feature map's
  // size and can be concatenated.
  const std::int64_t rates[] = {6, 12, 18};
  for (int i = 0; i < 3; ++i)
    branches.push_back(conv(g, "aspp.b" + std::to_string(i + 1), feat, ch, {aspp, 3, 1, rates[i], 1, "relu"}));
  std::string pooled = g.node("aspp.pool", "global_avg_pool", {feat});
  pooled = conv(g, "aspp.pool.conv", pooled, ch, {aspp, 1, 1, 1, 1, "relu"});
  // Global pooling shrinks this branch to 1x1; it is stretched back so that it can join the others
  // along the channel axis.
  branches.push_back(g.node("aspp.pool.up", "resize_bilinear", {pooled}, Map{{"size", ints({fs, fs})}}));
  std::string y = g.node("aspp.concat", "concat", branches, Map{{"axis", Value(1)}});
  // Five branches of `aspp` channels each: the 1x1 layer, three dilated ones and the pooled one.
  // Adding a branch means changing this factor.
  y = conv(g, "aspp.project", y, 5 * aspp, {aspp, 1, 1, 1, 1, "relu"});
  y = conv(g, "head.conv", y, aspp, {aspp, 3, 1, 1, 1, "relu"});
  y = conv(g, "head.classifier", y, aspp, {c.classes, 1, 1, 1, 1, "none"});
  g.node("out", "resize_bilinear", {y}, Map{{"size", ints({r, r})}});
  g.output("out");
  return g;
}

Graph buildEncoder(std::uint64_t seed, const EncoderConfig& c) {
  Graph g(seed);
  // `heads` must divide `dim`, since the head reshapes need h * dh to equal d: 768 / 12 gives 64.
  const std::int64_t t = c.tokens, d = c.dim, h = c.heads, dh = d / h;
  const std::string ids = g.input("input_ids", "int32", {1, t});
  const std::string mask = g.input("attention_mask", "int32", {1, t});
  std::string x = g.node("embed", "embedding", {ids, g.weight("embed.tokens", {c.vocab, d}, 1.0)});
  // Positions have shape [t, d] and broadcast over the batch axis, which ties the graph to exactly
  // `tokens` positions.
  x = g.node("embed.add", "add", {x, g.weight("embed.positions", {t, d}, 0.25)});
  x = g.node("embed.norm", "layer_norm", {x, g.plain("embed.norm.g", {d}, 1.0, 2, -5), bias(g, "embed.norm.b", d)});
  // Two axes of extent 1 let the one mask broadcast over heads and query positions.
  const std::string mask4 = g.node("mask", "reshape", {mask}, Map{{"shape", ints({1, 1, 1, t})}});
  // Splits [1, t, d] into [1, t, h, dh] and swaps the middle axes, giving [1, h, t, dh] for
  // attention. The same permutation undoes itself in the merge step after attention.
  auto heads = [&](const std::string& name, const std::string& v) {
    const std::string r = g.node(name + ".split", "reshape", {v}, Map{{"shape", ints({1, t, h, dh})}});
    return g.node(name + ".heads", "transpose", {r}, Map{{"perm", ints({0, 2, 1, 3})}});
  };
  for (std::int64_t l = 0; l < c.layers; ++l) {
    const std::string p = "layer" + std::to_string(l);
    const std::string q = heads(p + ".q", linear(g, p + ".q", x, d, d, "none"));
    const std::string k = heads(p + ".k", linear(g, p + ".k", x, d, d, "none"));
    const std::string v = heads(p + ".v", linear(g, p + ".v", x, d, d, "none"));
    std::string a = g.node(p + ".attn", "attention", {q, k, v, mask4});
    a = g.node(p + ".attn.merge", "transpose", {a}, Map{{"perm", ints({0, 2, 1, 3})}});
    a = g.node(p + ".attn.flat", "reshape", {a}, Map{{"shape", ints({1, t, d})}});
    a = linear(g, p + ".o", a, d, d, "none");
    x = g.node(p + ".add1", "add", {x, a});
    // The norm follows the addition, so each layer hands on normalised values. Gains lie within
    // 1/16 of 1.
    x = g.node(p + ".norm1", "layer_norm", {x, g.plain(p + ".norm1.g", {d}, 1.0, 2, -5), bias(g, p + ".norm1.b", d)});
    std::string f = linear(g, p + ".ffn.up", x, d, c.ffn, "gelu");
    f = linear(g, p + ".ffn.down", f, c.ffn, d, "none");
    x = g.node(p + ".add2", "add", {x, f});
    x = g.node(p + ".norm2", "layer_norm", {x, g.plain(p + ".norm2.g", {d}, 1.0, 2, -5), bias(g, p + ".norm2.b", d)});
  }
  x = g.node("cls", "slice", {x}, Map{{"axis", Value(1)}, {"start", Value(0)}, {"end", Value(1)}});
  g.node("embedding", "reshape", {x}, Map{{"shape", ints({1, d})}});
  g.output("embedding");
  return g;
}

// Weight names and shapes do not depend on `tokens` or `past`, so prefill and decode graphs built
// with one seed and config declare the same weights. `dim` must be divisible by `heads`.
Graph buildDecoder(std::uint64_t seed, const DecoderConfig& c, std::int64_t tokens, std::int64_t past) {
  Graph g(seed);
  const std::int64_t d = c.dim, h = c.heads, hk = c.kvHeads, dh = d / h, t = tokens;
  const std::string ids = g.input("input_ids", "int32", {1, t});
  // The condition on `past` sits in the loop header, so a prefill graph declares no cache inputs.
  // Their order, key then value per layer, is part of the graph's interface.
  for (std::int64_t l = 0; l < c.layers && past > 0; ++l) {
    g.input("past_key_" + std::to_string(l), "float32", {1, hk, past, dh});
    g.input("past_value_" + std::to_string(l), "float32", {1, hk, past, dh});
  }
  std::string x = g.node("embed", "embedding", {ids, g.weight("embed.tokens", {c.vocab, d}, 1.0)});
  // Takes the head count as an argument because queries have `heads` of them but keys and values
  // only `kvHeads`. With the defaults, queries are 512 wide and keys and values 2 * 64 = 128.
  auto heads = [&](const std::string& name, const std::string& v, std::int64_t n) {
    const std::string r = g.node(name + ".split", "reshape", {v}, Map{{"shape", ints({1, t, n, dh})}});
    return g.node(name + ".heads", "transpose", {r}, Map{{"perm", ints({0, 2, 1, 3})}});
  };
  // New tokens start at position `past`, after the cached ones.
  const Map rope{{"base", Value(10000.0)}, {"offset", Value(past)}};
  for (std::int64_t l = 0; l < c.layers; ++l) {
    const std::string p = "layer" + std::to_string(l);
    std::string n = g.node(p + ".norm1", "rms_norm", {x, g.plain(p + ".norm1.g", {d}, 1.0, 2, -5)});
    std::string q = heads(p + ".q", linear(g, p + ".q", n, d, d, "none", false), h);
    std::string k = heads(p + ".k", linear(g, p + ".k", n, d, hk * dh, "none", false), hk);
    std::string v = heads(p + ".v", linear(g, p + ".v", n, d, hk * dh, "none", false), hk);
    q = g.node(p + ".q.rope", "rotary", {q}, rope);
    // Keys are rotated before they meet the cache, and the offset covers only the new tokens. The
    // past_key inputs must therefore hold keys that were already rotated at their own positions;
    // values are not rotated at all.
    k = g.node(p + ".k.rope", "rotary", {k}, rope);
    if (past > 0) {
      k = g.node(p + ".k.cache", "kv_cache", {"past_key_" + std::to_string(l), k});
      v = g.node(p + ".v.cache", "kv_cache", {"past_value_" + std::to_string(l), v});
    }
    std::string a = g.node(p + ".attn", "attention", {q, k, v}, Map{{"causal", Value(true)}});
    a = g.node(p + ".attn.merge", "transpose", {a}, Map{{"perm", ints({0, 2, 1, 3})}});
    a = g.node(p + ".attn.flat", "reshape", {a}, Map{{"shape", ints({1, t, d})}});
    // Half-sized weights on the two layers that feed the residual sum, here and in mlp.down, keep
    // that sum from growing quickly with depth.
    a = linear(g, p + ".o", a, d, d, "none", false, 0.5);
    x = g.node(p + ".add1", "add", {x, a});
    n = g.node(p + ".norm2", "rms_norm", {x, g.plain(p + ".norm2.g", {d}, 1.0, 2, -5)});
    const std::string gate = linear(g, p + ".mlp.gate", n, d, c.ffn, "silu", false);
    const std::string up = linear(g, p + ".mlp.up", n, d, c.ffn, "none", false);
    const std::string m = g.node(p + ".mlp.mul", "mul", {gate, up});
    x = g.node(p + ".add2", "add", {x, linear(g, p + ".mlp.down", m, c.ffn, d, "none", false, 0.5)});
  }
  // Each layer normalises its inputs but not the running sum, so the sum needs one last norm
  // before the output head.
  x = g.node("norm", "rms_norm", {x, g.plain("norm.g", {d}, 1.0, 2, -5)});
  g.node("logits", "linear", {x, g.weight("lm_head.w", {c.vocab, d}, 2.0 * linStd(d))});
  g.output("logits");
  return g;
}

}  // namespace velkora::pack
