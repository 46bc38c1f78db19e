// Output fidelity (one inference's outputs against reference outputs), the
// evaluation-set metrics, and the gates that judge them.
//
// All functions are pure and thread-safe: they read their arguments and build
// fresh results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velkora/formats/ndarray.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// One named output as compared: an array, or a map of named numbers.
using OutputValue = std::variant<NDArray, Map>;
// Named outputs in order.
using OutputValues = std::vector<std::pair<std::string, OutputValue>>;
OutputValues toOutputValues(const ArrayMap& arrays);

// The agreement metrics of outputs against a reference, as a map with the
// keys "snr_db", "cosine", "top1" and, depending on the kind ("logits",
// "lm_logits", "dense") and the largest compared pair, "top1_margin",
// "top5", "argmax_agree" or "token_cosine". Null when there is no reference
// (nullptr), no comparable pair, a non-finite norm, or a reference of zeros
// against a nonzero output. Never throws for bad data.
Value outputFidelity(const OutputValues* reference, const OutputValues& outputs, std::string_view kind);
Value outputFidelity(const ArrayMap* reference, const ArrayMap& outputs, std::string_view kind);

// The verdict of fidelity metrics against a workload's gate ("min_snr_db",
// "min_cosine", "min_argmax_agree", "min_token_cosine" lower bounds and
// "require_top1"). nullopt when there is nothing to judge (no metrics, or no
// "snr_db"). A metric that is missing, null or not a finite number fails its
// bound. A bound that is not a number throws TypeError.
std::optional<bool> passesGate(const Value& metrics, const Value& gate);

// Evaluation-set metrics of one workload kind ("logits", "lm_logits",
// "dense", "embedding") over N samples: reference arrays whose first axis runs
// over the samples, one output map per sample, and the set's inputs (only
// "attention_mask" is read). Null for the structural mismatches (no
// evaluated reference, no outputs, N differing from the output count, another
// kind). Faulty data throws ArgumentError: an output without the evaluated
// name or with the wrong element count, classifier rows of fewer than 2
// values, a zero last extent, an attention mask shorter than the token rows,
// a segmentation reference without pixels, a low-margin mask shorter than the
// reference or an output with fewer values than pixels.
Value evalMetrics(std::string_view kind, const ArrayMap& reference, const std::vector<ArrayMap>& outputs,
                  const ArrayMap& inputs);

// The verdict of evaluation metrics against a gate of min_/max_ bounds and the
// tightest bound. pass is nullopt (and margin null) when metrics or gate is
// null or empty; margin is null or {"bound": gate key, "slack": number or
// null}. A metric that is missing, null or not a finite number fails at once
// with a null slack.
struct GateCheck {
  std::optional<bool> pass;
  Value margin;
};
GateCheck checkGate(const Value& metrics, const Value& gate);

// Per row of `rows` equal rows of values: whether the reference softmax's top
// two probabilities differ by at least 0.1. ArgumentError for rows < 1 or
// rows of fewer than 2 values.
std::vector<bool> decisiveMask(std::span<const double> values, std::int64_t rows);

// The vector helpers the metrics share. Sums run sequentially from +0.0 in
// index order.
namespace fidelity {

double dot(std::span<const double> a, std::span<const double> b);
double norm(std::span<const double> a);
double normDiff(std::span<const double> a, std::span<const double> b);
// npMean: NaN for an empty list.
double mean(std::span<const double> a);
double log10(double x);
// Index of the first maximum by strict greater-than; a NaN at index 0 gives
// 0, otherwise the first NaN met wins. ArgumentError for an empty list.
std::size_t argmax(std::span<const double> a);
// exp(a_i - max) / sum; the max ignores NaN.
std::vector<double> softmax1(std::span<const double> a);
// Indices of the min(5, n) largest values under the total order, ties by
// ascending index with the higher indices kept; ascending.
std::vector<std::size_t> topK(std::span<const double> a);
// Cosine of a[start, start + len) and b[start, start + len), the norm product
// floored at 1e-12. ArgumentError when the range does not fit both lists.
double cosRow(std::span<const double> a, std::span<const double> b, std::size_t start, std::size_t len);
// Share of positions whose class argmax (along `axis` of shape) agrees
// between ref and out; nullopt when there is no position to compare or the
// shape does not describe the values.
std::optional<double> argmaxAgree(std::span<const double> ref, std::span<const double> out,
                                  std::span<const std::int64_t> shape, std::size_t axis);
// Signal-to-noise ratio in dB of o against r, capped at 120; nullopt when the
// reference norm is NaN or not positive (and the error is not zero).
std::optional<double> snr(std::span<const double> r, std::span<const double> o);
// The values of outputs[i][name], each exactly `per` elements, concatenated.
std::vector<double> stack(const std::vector<ArrayMap>& outputs, std::string_view name, std::int64_t per);
// npPercentile at q = 10.
double percentile(std::span<const double> values);

}  // namespace fidelity

}  // namespace velkora
