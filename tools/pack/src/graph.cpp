/*
 * Builds a model graph in memory, invents its weights from a seed and writes it as a JSON document
 * plus one block of binary data. Callers add inputs, weights and nodes, and each call returns the
 * name by which later nodes refer to the result. weight() makes small integers times a power of
 * two, which the int8, int4 and table encodings can hold without rounding; plain() and constant()
 * make floats that stay float32. write() then lays out the weights in the order they were added
 * and records their offsets in the document.
 */
#include "graph.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/ndarray.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::pack {

std::int64_t elementsOf(const Shape& shape) {
  // Starting at 1 gives a shape without dimensions one element; [2, 3] gives 6, and an extent of 0
  // gives 0.
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

// SplitMix64: the state moves by a fixed step and the result is a scrambled copy of it, with
// unsigned overflow as part of the scheme. Changing a constant or a shift changes every generated
// weight.
std::uint64_t Rng::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::int64_t Rng::uniformInt(std::int64_t lo, std::int64_t hi) {
  // Both ends are included: for -7 and 7 the span is 15, the remainder 0 to 14 and the result -7
  // to 7. `hi` must not be below `lo`; with hi = lo - 1 the span is 0 and the remainder divides by
  // zero.
  const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
  return lo + static_cast<std::int64_t>(next() % span);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the result runs from 0 up to 1 -
// 2^-53 and does not reach 1.
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// Each weight gets its own sequence from its name, so adding or reordering weights leaves the
// values of the others as they were. Renaming one changes its values.
std::uint64_t seedFor(std::uint64_t packSeed, const std::string& name) {
  // FNV-1a over the name, mixed with the pack seed.
  std::uint64_t h = 0xCBF29CE484222325ull ^ packSeed;
  // Unsigned, so that bytes above 127 are not sign-extended into the upper bits of the hash.
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

double GraphWeight::value(std::size_t i) const {
  // A coded value is q times 2^exp, exact in a double: q = -3 with exp = -5 is -0.09375.
  return coded ? std::ldexp(static_cast<double>(q[i]), exp) : static_cast<double>(plain[i]);
}

// The largest block of at most 32 that divides the last extent, so no block runs across two rows:
// 64 gives 32, 48 gives 24, 37 gives 1.
std::int64_t int4BlockSize(std::int64_t lastExtent) {
  for (std::int64_t b = 32; b > 1; --b)
    if (lastExtent % b == 0) return b;
  return 1;
}

std::string Graph::input(const std::string& name, const std::string& dtype, Shape shape) {
  inputs_.push_back({name, dtype, std::move(shape)});
  return name;
}

std::string Graph::weight(const std::string& name, Shape shape, double stddev) {
  if (weightIndex_.count(name) != 0) throw ArgumentError("weight " + name + " defined twice");
  // std of integers uniform in [-a, a] is sqrt(a (a + 1) / 3).
  int bestA = 7;
  int bestExp = 0;
  double bestErr = INFINITY;
  // For each amplitude, takes the power of two that brings its spread nearest to `stddev`, and
  // keeps the best pair. For 0.02 that is a = 4 with exponent -7: 2.582 / 128 is about 0.0202.
  // `stddev` must be above zero, as its logarithm is taken.
  for (int a = 1; a <= 7; ++a) {
    const double s = std::sqrt(a * (a + 1) / 3.0);
    const int e = static_cast<int>(std::lround(std::log2(stddev / s)));
    const double err = std::fabs(std::log2(s * std::ldexp(1.0, e) / stddev));
    // The margin keeps the smaller amplitude when two errors differ by no more than rounding
    // noise.
    if (err < bestErr - 1e-12) {
      bestErr = err;
      bestA = a;
      bestExp = e;
    }
  }
  GraphWeight w;
  w.name = name;
  w.shape = std::move(shape);
  w.coded = true;
  w.exp = bestExp;
  const std::int64_t n = elementsOf(w.shape);
  w.q.resize(static_cast<std::size_t>(n));
  Rng rng(seedFor(seed_, name));
  for (auto& v : w.q) v = static_cast<std::int8_t>(rng.uniformInt(-bestA, bestA));
  // The size before the push is the index the new weight will have, so these two lines must stay
  // in this order.
  weightIndex_[name] = weights_.size();
  weights_.push_back(std::move(w));
  return name;
}

// Values are center + k * 2^exp with k from -spread to spread: center 1, spread 3 and exp -4 give
// 0.8125 to 1.1875. Not being coded, they are written as float32 whatever the encoding.
std::string Graph::plain(const std::string& name, Shape shape, double center, int spread, int exp) {
  if (weightIndex_.count(name) != 0) throw ArgumentError("weight " + name + " defined twice");
  GraphWeight w;
  w.name = name;
  w.shape = std::move(shape);
  w.coded = false;
  const std::int64_t n = elementsOf(w.shape);
  w.plain.resize(static_cast<std::size_t>(n));
  Rng rng(seedFor(seed_, name));
  for (auto& v : w.plain)
    v = static_cast<float>(center + std::ldexp(static_cast<double>(rng.uniformInt(-spread, spread)), exp));
  weightIndex_[name] = weights_.size();
  weights_.push_back(std::move(w));
  return name;
}

std::string Graph::constant(const std::string& name, Shape shape, const std::vector<float>& values) {
  if (weightIndex_.count(name) != 0) throw ArgumentError("weight " + name + " defined twice");
  // writeWeight reads as many values as the shape calls for, so a shorter list would be read past
  // its end.
  if (static_cast<std::int64_t>(values.size()) != elementsOf(shape)) throw ArgumentError("weight " + name + ": wrong count");
  GraphWeight w;
  w.name = name;
  w.shape = std::move(shape);
  w.coded = false;
  w.plain = values;
  weightIndex_[name] = weights_.size();
  weights_.push_back(std::move(w));
  return name;
}

std::string Graph::node(const std::string& name, const std::string& op, std::vector<std::string> inputs, Map attrs) {
  // The node's name serves as its output's name too, which is why the returned string can be used
  // as an input of later nodes.
  nodes_.push_back({name, op, std::move(inputs), name, std::move(attrs)});
  return name;
}

const GraphWeight* Graph::findWeight(const std::string& name) const {
  auto it = weightIndex_.find(name);
  // Points into the vector of weights: adding another weight may move them and leave the pointer
  // dangling.
  return it == weightIndex_.end() ? nullptr : &weights_[it->second];
}

bool Graph::quantisesInput(const GraphNode& node) const {
  if (node.inputs.size() < 2) return false;
  if (node.op != "linear" && node.op != "conv2d" && node.op != "depthwise_conv2d" && node.op != "matmul") return false;
  // The weight is expected as the second input. A matmul of two computed values finds no weight
  // there and answers false, as does one with a plain float weight.
  const GraphWeight* w = findWeight(node.inputs[1]);
  return w != nullptr && w->coded;
}

std::int64_t Graph::parameterCount() const {
  std::int64_t n = 0;
  for (const auto& w : weights_) n += elementsOf(w.shape);
  return n;
}

namespace {

List shapeList(const Shape& shape) {
  List l;
  for (std::int64_t d : shape) l.emplace_back(d);
  return l;
}

// Collects the binary data. Offsets count from its start and include the padding: after a first
// block of 10 bytes, the next one begins at 64.
class BlobWriter {
 public:
  // Appends bytes at a 64-byte boundary; returns the block's offset.
  std::int64_t append(const void* data, std::size_t n) {
    while (bytes_.size() % 64 != 0) bytes_.push_back(0);
    const auto offset = static_cast<std::int64_t>(bytes_.size());
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    return offset;
  }
  // Moves the bytes out, so it has to be the last call on the writer.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

Map block(std::int64_t offset, std::size_t bytes) {
  return Map{{"offset", Value(offset)}, {"bytes", Value(static_cast<std::int64_t>(bytes))}};
}

// Two values to a byte, the first in the low half, each shifted by 8 from -8..7 to 0..15. {-7, 3,
// 0} becomes the halves 1, 11 and 8, so the bytes 0xB1 and 0x08; with an odd count the last high
// half stays 0.
std::vector<std::uint8_t> packNibbles(const std::vector<std::int8_t>& q) {
  std::vector<std::uint8_t> out((q.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto nib = static_cast<std::uint8_t>(q[i] + 8);
    out[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? nib : nib << 4);
  }
  return out;
}

Map writeWeight(const GraphWeight& w, const std::string& encoding, BlobWriter& blob) {
  Map m;
  m.set("name", w.name);
  const std::size_t n = static_cast<std::size_t>(elementsOf(w.shape));
  // Weights that are not coded have no integers to store, so the requested encoding is passed over
  // for them. The integer branches below can therefore rely on `q` being filled.
  const std::string enc = w.coded ? encoding : "float32";
  m.set("encoding", enc);
  m.set("shape", shapeList(w.shape));
  m.set("file", "weights.bin");
  const float scale = std::ldexp(1.0f, w.exp);
  const double unit = std::ldexp(1.0, w.exp);
  auto value = [&](std::size_t i) {
    return w.coded ? static_cast<double>(w.q[i]) * unit : static_cast<double>(w.plain[i]);
  };
  if (enc == "float32") {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(value(i));
    const auto off = blob.append(v.data(), v.size() * 4);
    m.set("offset", off);
    m.set("bytes", static_cast<std::int64_t>(v.size() * 4));
  } else if (enc == "float16" || enc == "bfloat16") {
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double x = value(i);
      // bfloat16 is the upper half of a float32, so the lower bits are cut off, not rounded. Coded
      // weights lose nothing by it: their integers of at most 7 need three significant bits.
      v[i] = enc == "float16" ? doubleToHalf(x)
                              : static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(static_cast<float>(x)) >> 16);
    }
    const auto off = blob.append(v.data(), v.size() * 2);
    m.set("offset", off);
    m.set("bytes", static_cast<std::int64_t>(v.size() * 2));
  } else if (enc == "int8") {
    const auto off = blob.append(w.q.data(), n);
    m.set("offset", off);
    m.set("bytes", static_cast<std::int64_t>(n));
    // One scale for each index of the first axis, all equal because a weight has a single
    // exponent.
    std::vector<float> scales(static_cast<std::size_t>(w.shape.empty() ? 1 : w.shape[0]), scale);
    m.set("axis", 0);
    m.set("scales", block(blob.append(scales.data(), scales.size() * 4), scales.size() * 4));
  } else if (enc == "int4" || enc == "lut4") {
    const auto packed = packNibbles(w.q);
    const auto off = blob.append(packed.data(), packed.size());
    m.set("offset", off);
    m.set("bytes", static_cast<std::int64_t>(packed.size()));
    if (enc == "int4") {
      const std::int64_t bs = int4BlockSize(w.shape.empty() ? 1 : w.shape.back());
      m.set("block_size", bs);
      // One scale per block: shape [10, 48] has blocks of 24 and so 480 / 24 = 20 scales.
      std::vector<float> scales(n / static_cast<std::size_t>(bs), scale);
      m.set("scales", block(blob.append(scales.data(), scales.size() * 4), scales.size() * 4));
    } else {
      std::vector<float> lut(16);
      // Undoes the shift of packNibbles: entry 11 is 3 * scale, entry 8 is zero.
      for (int j = 0; j < 16; ++j) lut[static_cast<std::size_t>(j)] = static_cast<float>(j - 8) * scale;
      m.set("lut", block(blob.append(lut.data(), lut.size() * 4), lut.size() * 4));
    }
  } else {
    throw ArgumentError("unknown weight encoding " + enc);
  }
  return m;
}

}  // namespace

Graph::Written Graph::write(const Encoding& encoding, const Map& extra) const {
  BlobWriter blob;
  Map doc;
  doc.set("format", "velkora-graph");
  doc.set("version", 1);
  doc.set("activation", encoding.activation);
  List ins;
  for (const auto& in : inputs_)
    ins.emplace_back(Map{{"name", Value(in.name)}, {"dtype", Value(in.dtype)}, {"shape", Value(shapeList(in.shape))}});
  doc.set("inputs", std::move(ins));
  List outs;
  for (const auto& o : outputs_) outs.emplace_back(Map{{"name", Value(o)}, {"dtype", Value("float32")}});
  doc.set("outputs", std::move(outs));
  List ws;
  // Weights listed in floatWeights are written as float16 in place of the common encoding, if they
  // are coded. Each call also appends to the blob, so the offsets in the document fit this blob
  // alone.
  for (const auto& w : weights_)
    ws.emplace_back(
        writeWeight(w, encoding.floatWeights.count(w.name) != 0 ? "float16" : encoding.weightEncoding, blob));
  doc.set("weights", std::move(ws));
  List ns;
  for (const auto& n : nodes_) {
    List inputs;
    for (const auto& i : n.inputs) inputs.emplace_back(i);
    ns.emplace_back(Map{{"name", Value(n.name)},
                        {"op", Value(n.op)},
                        {"inputs", Value(std::move(inputs))},
                        {"outputs", Value(List{Value(n.output)})},
                        {"attrs", Value(n.attrs)}});
  }
  doc.set("nodes", std::move(ns));
  // The key is left out altogether when there are no ranges.
  if (!encoding.activationRanges.empty()) {
    Map ranges;
    for (const auto& [name, r] : encoding.activationRanges)
      ranges.set(name, List{Value(static_cast<double>(r.first)), Value(static_cast<double>(r.second))});
    doc.set("activation_ranges", std::move(ranges));
  }
  for (const auto& [k, v] : extra) doc.set(k, v);
  PyJsonOptions opts;
  opts.indent = 1;
  // The text is finished before the blob is emptied; braces evaluate from left to right.
  return {pyJsonDumps(Value(std::move(doc)), opts) + "\n", blob.take()};
}

}  // namespace velkora::pack
