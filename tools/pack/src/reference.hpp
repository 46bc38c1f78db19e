// The pack's reference arithmetic: a plain float64 evaluation of a Graph,
// independent of the runtime's kernels. Results are stored as float32 by the
// caller.
//
// Deterministic: every output element is computed by one thread with a fixed
// summation order (ascending reduction index from +0.0, then the bias), so the
// results do not depend on the number of threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "graph.hpp"

namespace velkora::pack {

struct Array64 {
  Shape shape;
  std::vector<double> v;
  bool integer = false;  // integer element type (ids, masks)
};

// Static partition of index ranges over a fixed number of threads. Work is
// split by count only, never by timing.
class Workers {
 public:
  explicit Workers(int threads);
  int threads() const { return threads_; }
  // Calls fn(begin, end) over [0, n) in at most threads() contiguous chunks
  // and waits for all; the first exception thrown by a chunk is rethrown.
  void parallelFor(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn) const;

 private:
  int threads_;
};

// C[m, n] = sum_k A[m, k] * B[n, k] (+ bias[n]), both operands row-major.
void gemmNT(std::int64_t m, std::int64_t n, std::int64_t k, const double* a, const double* b, const double* bias,
            double* c, const Workers& workers);

// Sees every node with its input values just before the node runs (the
// calibration of activation scales reads them); called on the evaluating
// thread, in node order.
using NodeObserver = std::function<void(const GraphNode&, const std::vector<const Array64*>&)>;

// Evaluates the graph on named inputs; returns the graph's outputs in order.
// `flops`, when given, receives the multiply-add work of linear, conv2d and
// attention nodes (2 per multiply-add).
std::vector<Array64> evaluate(const Graph& graph, const std::vector<std::pair<std::string, Array64>>& inputs,
                              const Workers& workers, double* flops = nullptr, const NodeObserver& observe = {});

// The element-wise activation functions of the graph format, in float64.
double activate(const std::string& name, double x);

}  // namespace velkora::pack
