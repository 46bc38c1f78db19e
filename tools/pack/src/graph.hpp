// A network as the pack generator builds it: the runtime's graph document
// (platform/cpu_runtime/FORMAT.md) with integer-valued master weights, written
// out once per precision.
//
// Every weight of a "coded" kind holds integers q in [-7, 7] times one
// power-of-two scale 2^exp per tensor, so fp16, bf16, int8 with per-channel
// scales, 4-bit blocks and a 4-bit palette all store exactly the same values.
// Plain parameters (biases, norm gains) are float32 values in every variant.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "velkora/formats/value.hpp"

namespace velkora::pack {

using Shape = std::vector<std::int64_t>;

std::int64_t elementsOf(const Shape& shape);

// SplitMix64: the generator's only source of randomness, seeded per tensor so
// that every tensor's values are independent of what was drawn before it.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform integer in [lo, hi].
  std::int64_t uniformInt(std::int64_t lo, std::int64_t hi);
  // Uniform in [0, 1).
  double uniform();

 private:
  std::uint64_t state_;
};

// Seed of a named tensor: a hash of the pack seed and the name.
std::uint64_t seedFor(std::uint64_t packSeed, const std::string& name);

struct GraphWeight {
  std::string name;
  Shape shape;
  bool coded = true;          // stored in the variant's weight encoding
  std::vector<std::int8_t> q;  // coded: integers in [-7, 7]
  int exp = 0;                 // coded: value = q * 2^exp
  std::vector<float> plain;    // not coded: float32 values
  double value(std::size_t i) const;
};

struct GraphInput {
  std::string name;
  std::string dtype;  // the runtime's names: "float32", "int32"
  Shape shape;
};

struct GraphNode {
  std::string name;
  std::string op;
  std::vector<std::string> inputs;
  std::string output;
  Map attrs;
};

// How a variant stores its coded weights and computes its activations.
struct Encoding {
  std::string weightEncoding;  // "float16", "bfloat16", "int8", "int4", "lut4", "float32"
  std::string activation;      // the graph's "activation": "fp32", "fp16", "bf16", "int8"
  // The graph's "activation_ranges" (value name -> calibrated [lo, hi]);
  // written only when not empty.
  std::map<std::string, std::pair<float, float>> activationRanges;
  // Coded weights written "float16" whatever weightEncoding says: their
  // layers run in float.
  std::set<std::string> floatWeights;
};

class Graph {
 public:
  explicit Graph(std::uint64_t seed) : seed_(seed) {}

  std::string input(const std::string& name, const std::string& dtype, Shape shape);
  void output(const std::string& name) { outputs_.push_back(name); }

  // A coded weight whose values have a standard deviation close to `stddev`:
  // integers uniform in [-a, a] (a <= 7) times 2^exp, a and exp chosen for the
  // closest match.
  std::string weight(const std::string& name, Shape shape, double stddev);
  // A float32 parameter: `center` plus integers in [-spread, spread] times 2^exp.
  std::string plain(const std::string& name, Shape shape, double center, int spread, int exp);
  // A float32 parameter with the given values (one per element).
  std::string constant(const std::string& name, Shape shape, const std::vector<float>& values);

  // Appends a node; its output value is named after the node.
  std::string node(const std::string& name, const std::string& op, std::vector<std::string> inputs,
                   Map attrs = {});

  const std::vector<GraphInput>& inputs() const { return inputs_; }
  const std::vector<std::string>& outputs() const { return outputs_; }
  const std::vector<GraphWeight>& weights() const { return weights_; }
  const std::vector<GraphNode>& nodes() const { return nodes_; }
  const GraphWeight* findWeight(const std::string& name) const;
  // True when the node's first input is quantised under int8 activations:
  // a linear layer, a convolution, or a product by a constant, whose weight
  // is coded (stored int8 in an a8w8 variant).
  bool quantisesInput(const GraphNode& node) const;
  std::int64_t parameterCount() const;

  // The graph document and its weight file for one encoding. Extra top-level
  // members (such as "exporter") are appended after the runtime's own keys.
  struct Written {
    std::string graphJson;
    std::vector<std::uint8_t> weightsBin;
  };
  Written write(const Encoding& encoding, const Map& extra = {}) const;

 private:
  std::uint64_t seed_;
  std::vector<GraphInput> inputs_;
  std::vector<std::string> outputs_;
  std::vector<GraphWeight> weights_;
  std::map<std::string, std::size_t> weightIndex_;
  std::vector<GraphNode> nodes_;
};

// The block size of 4-bit blockwise weights along a last extent: its largest
// divisor not above 32 (3 for a 3x3 kernel's rows).
std::int64_t int4BlockSize(std::int64_t lastExtent);

}  // namespace velkora::pack
