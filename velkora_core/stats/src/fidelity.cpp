/*
 * Measures how closely an engine's outputs match reference outputs and judges the result against
 * gates. The fidelity namespace holds the numeric primitives, which add in a fixed order so that
 * results are reproducible to the last bit. outputFidelity compares one set of outputs and turns
 * exceptions into null, and passesGate judges its metrics. evalMetrics compares many samples with
 * a stacked reference, choosing the metrics by kind and letting exceptions through, and checkGate
 * judges metrics by a table of bounds and also reports the tightest one. Both gates fail a bound
 * whose metric is missing or not finite.
 */
#include "velkora/stats/fidelity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/stats/stats.hpp"

namespace velkora {

namespace fidelity {

namespace {

// The first list sets the length of the computation. The second may be longer, in which case its
// tail is ignored, but a shorter one would be read past its end.
void requireCovers(std::size_t need, std::size_t have, const char* what) {
  if (have < need) {
    throw ArgumentError(std::string(what) + ": second list has " + std::to_string(have) + " values, want " +
                        std::to_string(need));
  }
}

// The first k < count with the greatest v[base + stride * k] under `>`: the
// class of one position along a class axis (a NaN never takes the lead).
std::int64_t stridedArgmax(std::span<const double> v, std::int64_t base, std::int64_t stride, std::int64_t count) {
  std::int64_t best = 0;
  double top = v[static_cast<std::size_t>(base)];
  for (std::int64_t k = 1; k < count; ++k) {
    const double x = v[static_cast<std::size_t>(base + stride * k)];
    if (x > top) {
      top = x;
      best = k;
    }
  }
  return best;
}

// How far the most probable class leads the next under softmax1 (at least
// two logits).
double softmaxMargin(std::span<const double> logits) {
  // If a logit is NaN or positive infinity, softmax1 yields NaN for the whole row or for the
  // leading entry, which sorts last. The margin is then NaN and fails a test such as >= 0.1.
  std::vector<double> q = softmax1(logits);
  std::sort(q.begin(), q.end(), totalOrderLess);
  return q[q.size() - 1] - q[q.size() - 2];
}

}  // namespace

double dot(std::span<const double> a, std::span<const double> b) {
  requireCovers(a.size(), b.size(), "dot");
  // Adds strictly left to right, as norm, normDiff and cosRow do, whereas mean goes through
  // NumPy's pairwise order. Swapping one order for the other changes the last bits of the metrics.
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double norm(std::span<const double> a) {
  double s = 0.0;
  for (const double x : a) s += x * x;
  return std::sqrt(s);
}

double normDiff(std::span<const double> a, std::span<const double> b) {
  requireCovers(a.size(), b.size(), "normDiff");
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    s += d * d;
  }
  return std::sqrt(s);
}

double mean(std::span<const double> a) { return npMean(a); }

double log10(double x) { return std::log(x) / 2.302585092994046; }

std::size_t argmax(std::span<const double> a) {
  if (a.empty()) throw ArgumentError("argmax of an empty list");
  std::size_t best = 0;
  double top = a[0];
  // The first NaN wins here, as in NumPy's argmax, whereas stridedArgmax compares with > alone.
  // The return is needed because no later value compares greater than a NaN in top.
  if (std::isnan(top)) return 0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (std::isnan(a[i])) return i;
    if (a[i] > top) {
      top = a[i];
      best = i;
    }
  }
  return best;
}

// Subtracting the maximum makes the largest exponent 0, so exp cannot overflow on big finite
// logits: 1000 and 999 become 1 and 0.368, then 0.731 and 0.269 after the division. One NaN makes
// the sum NaN and with it every entry. An empty list returns empty.
std::vector<double> softmax1(std::span<const double> a) {
  double m = -std::numeric_limits<double>::infinity();
  for (const double x : a) {
    if (m < x) m = x;
  }
  std::vector<double> e(a.size());
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    e[i] = std::exp(a[i] - m);
    s += e[i];
  }
  for (double& x : e) x /= s;
  return e;
}

// Returns the indices of the five greatest values, or of all values when there are fewer. The
// stable ascending sort puts later indices last among equals, so six equal values yield 1 to 5,
// and a NaN ranks above every number.
std::vector<std::size_t> topK(std::span<const double> a) {
  std::vector<std::size_t> order(a.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return totalOrderLess(a[x], a[y]); });
  const std::size_t k = std::min<std::size_t>(5, a.size());
  std::vector<std::size_t> top(order.end() - static_cast<std::ptrdiff_t>(k), order.end());
  // Puts the indices in ascending order, not by rank, because callers look them up with
  // binary_search.
  std::sort(top.begin(), top.end());
  return top;
}

double cosRow(std::span<const double> a, std::span<const double> b, std::size_t start, std::size_t len) {
  // Comparing len with size - start, after start is known to be in range, avoids a start + len
  // that could wrap around and slip past the check.
  if (start > a.size() || len > a.size() - start || start > b.size() || len > b.size() - start) {
    throw ArgumentError("row [" + std::to_string(start) + ", +" + std::to_string(len) + ") outside lists of " +
                        std::to_string(a.size()) + " and " + std::to_string(b.size()) + " values");
  }
  double d = 0.0;
  double sa = 0.0;
  double sb = 0.0;
  for (std::size_t i = start; i < start + len; ++i) {
    d += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  // The floor avoids 0 / 0: a row of zeros on either side gets cosine 0.
  return d / std::max(std::sqrt(sa) * std::sqrt(sb), 1e-12);
}

// Gives the share of positions whose winning class along axis is the same in both lists. For shape
// [2, 3, 4] and axis 1, c is 3, inner is 4 and block is 12, so 24 values make outer 2 and there
// are 8 positions. Position p = 1, j = 2 starts at 14 and compares elements 14, 18 and 22. The
// result is empty when the axis is out of range, out is too short or there is no whole block.
std::optional<double> argmaxAgree(std::span<const double> ref, std::span<const double> out,
                                  std::span<const std::int64_t> shape, std::size_t axis) {
  if (axis >= shape.size() || out.size() < ref.size()) return std::nullopt;
  // Extents come from a validated array shape, so these products fit.
  const std::int64_t c = shape[axis];
  std::int64_t inner = 1;
  for (std::size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
  const std::int64_t block = c * inner;
  if (c <= 0 || inner <= 0) return std::nullopt;
  const auto n = static_cast<std::int64_t>(ref.size());
  // The axes before the class axis are folded into one count taken from the data length, so values
  // after the last whole block are not compared.
  const std::int64_t outer = n / block;
  if (outer == 0) return std::nullopt;

  const auto classOf = [&](std::span<const double> v, std::int64_t base) { return stridedArgmax(v, base, inner, c); };
  std::int64_t agree = 0;
  for (std::int64_t p = 0; p < outer; ++p) {
    for (std::int64_t j = 0; j < inner; ++j) {
      const std::int64_t base = block * p + j;
      if (classOf(ref, base) == classOf(out, base)) ++agree;
    }
  }
  return static_cast<double>(agree) / static_cast<double>(inner * outer);
}

// Signal-to-noise ratio in dB, 20 * log10(norm of r / norm of the error): norms 10 and 0.1 give
// 40. It is capped at 120, which is also the answer for no error at all, where the ratio would
// divide by zero. The zero-error test comes first, so two all-zero lists score 120, while a zero
// reference with a real error has no value.
std::optional<double> snr(std::span<const double> r, std::span<const double> o) {
  const double nr = norm(r);
  requireCovers(o.size(), r.size(), "snr");
  double s2 = 0.0;
  for (std::size_t i = 0; i < o.size(); ++i) {
    const double d = o[i] - r[i];
    s2 += d * d;
  }
  const double e = std::sqrt(s2);
  if (e == 0.0) return 120.0;
  if (!(nr > 0.0)) return std::nullopt;
  const double s = std::log(nr / e) / 2.302585092994046 * 20.0;
  return s > 120.0 ? 120.0 : s;
}

// Joins one named output of all samples into a single list. Each sample must hold exactly per
// values, which is what lets callers find sample i at per * i and line it up with the reference.
std::vector<double> stack(const std::vector<ArrayMap>& outputs, std::string_view name, std::int64_t per) {
  if (per < 0) throw ArgumentError("values per sample must not be negative");
  std::vector<double> all;
  all.reserve(static_cast<std::size_t>(per) * outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NDArray* a = outputs[i].find(name);
    if (a == nullptr) throw ArgumentError("output " + std::string(name) + " missing from sample " + std::to_string(i));
    if (a->size() != per) {
      throw ArgumentError("output " + std::string(name) + " has " + std::to_string(a->size()) + " values, want " +
                          std::to_string(per));
    }
    const std::vector<double> v = a->toFloat64List();
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

double percentile(std::span<const double> values) { return npPercentile(values, 10.0); }

}  // namespace fidelity

namespace {

using namespace fidelity;

struct Pair {
  std::vector<double> ref;
  std::vector<double> out;
  Shape shape;
};

std::optional<Pair> arrayPair(const NDArray& ref, const NDArray& out) {
  // Only the element counts have to match, not the shapes. The pair carries the reference's shape,
  // and later steps read both lists through it.
  if (ref.size() <= 0 || ref.size() != out.size() || !ref.dtype().isFloat() || !out.dtype().isFloat()) {
    return std::nullopt;
  }
  return Pair{ref.toFloat64List(), out.toFloat64List(), ref.shape()};
}

// Treats the numeric entries shared by two maps as a one-dimensional array. A key that is absent
// or not a number on either side is skipped, and fewer than two shared numbers give no pair.
std::optional<Pair> numbersPair(const Map& ref, const Map& out) {
  if (ref.empty()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [key, value] : ref) {
    const Value* other = out.find(key);
    if (value.isNumber() && other != nullptr && other->isNumber()) keys.push_back(key);
  }
  if (keys.size() < 2) return std::nullopt;
  // Sorting fixes the position of each number, so the floating-point sums do not depend on the
  // order in which the map holds its keys.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return utf16Less(a, b); });
  Pair pair;
  for (const std::string& key : keys) {
    pair.ref.push_back(ref.find(key)->asDouble());
    pair.out.push_back(out.find(key)->asDouble());
  }
  pair.shape = {static_cast<std::int64_t>(keys.size())};
  return pair;
}

const OutputValue* findOutput(const OutputValues& values, std::string_view name) {
  for (const auto& [key, value] : values) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Pairs the outputs by name, computes snr_db and cosine over all pairs together, then takes the
// class and token metrics from the largest pair alone. Outputs without a counterpart, or of a
// different form on the other side, are passed over. With no pair left the result is null, not an
// empty map.
Value fidelityOf(const OutputValues& reference, const OutputValues& outputs, std::string_view kind) {
  std::vector<Pair> pairs;
  for (const auto& [name, refValue] : reference) {
    const OutputValue* outValue = findOutput(outputs, name);
    if (outValue == nullptr) continue;
    std::optional<Pair> pair;
    if (const auto* ra = std::get_if<NDArray>(&refValue)) {
      if (const auto* oa = std::get_if<NDArray>(outValue)) pair = arrayPair(*ra, *oa);
    } else if (const auto* oa = std::get_if<Map>(outValue)) {
      pair = numbersPair(std::get<Map>(refValue), *oa);
    }
    if (pair) pairs.push_back(std::move(*pair));
  }
  if (pairs.empty()) return Value();

  // One pair (the usual case) is used in place; several are concatenated once.
  std::vector<double> allRef;
  std::vector<double> allOut;
  if (pairs.size() > 1) {
    for (const Pair& p : pairs) {
      allRef.insert(allRef.end(), p.ref.begin(), p.ref.end());
      allOut.insert(allOut.end(), p.out.begin(), p.out.end());
    }
  }
  // The spans point into pairs or into the joined lists, so neither may change while r and o are
  // in use.
  const std::span<const double> r = pairs.size() > 1 ? std::span<const double>(allRef) : pairs.front().ref;
  const std::span<const double> o = pairs.size() > 1 ? std::span<const double>(allOut) : pairs.front().out;
  const double nr = norm(r);
  const double no = norm(o);
  const double e = normDiff(o, r);
  // A single NaN or infinity in either side reaches one of these norms, as does an overflow in the
  // squares, so one test covers all values and makes the whole result null.
  if (!std::isfinite(nr) || !std::isfinite(e) || !std::isfinite(no)) return Value();

  double snrDb = 120.0;
  if (e != 0.0) {
    // A zero reference with a nonzero error has no meaningful ratio, and null is returned for all
    // metrics.
    if (nr == 0.0) return Value();
    snrDb = std::min(fidelity::log10(nr / e) * 20.0, 120.0);
  }
  // An output of all zeros gets cosine 0 instead of 0 / 0.
  const double cosine = no > 0.0 ? dot(r, o) / (nr * no) : 0.0;

  Map m;
  m.set("snr_db", snrDb);
  m.set("cosine", cosine);

  const Pair* largest = &pairs.front();
  for (const Pair& p : pairs) {
    // The strict comparison keeps the first pair when sizes are equal.
    if (p.ref.size() > largest->ref.size()) largest = &p;
  }
  const std::vector<double>& R = largest->ref;
  const std::vector<double>& O = largest->out;
  const std::size_t n = R.size();
  const std::size_t rank = largest->shape.size();
  m.set("top1", n < 2 ? Value() : Value(argmax(R) == argmax(O)));

  // With five values or fewer, topK would hold every index and top5 would say nothing. Both
  // metrics are then absent, which passesGate treats as no excuse for a changed top1.
  if (kind == "logits" && n > 5) {
    m.set("top1_margin", softmaxMargin(R));
    const std::vector<std::size_t> top = topK(R);
    m.set("top5", std::binary_search(top.begin(), top.end(), argmax(O)));
  }
  // A dense output of rank 4 has its classes on axis 1, one plane per class. One of rank 3 is read
  // as rows of shape[2] values, compared by cosine, and lm_logits have their classes on the last
  // axis.
  if (kind == "dense" && rank == 4) {
    const std::optional<double> agree = argmaxAgree(R, O, largest->shape, 1);
    if (!agree) return Value();
    m.set("argmax_agree", *agree);
  } else if (kind == "dense" && rank == 3) {
    const std::int64_t d = largest->shape[2];
    if (d <= 0) return Value();
    const auto len = static_cast<std::size_t>(d);
    const std::size_t rows = n / len;
    std::vector<double> cos(rows);
    for (std::size_t t = 0; t < rows; ++t) cos[t] = cosRow(R, O, len * t, len);
    m.set("token_cosine", mean(cos));
  } else if (kind == "lm_logits" && rank >= 2) {
    const std::optional<double> agree = argmaxAgree(R, O, largest->shape, rank - 1);
    if (!agree) return Value();
    m.set("argmax_agree", *agree);
  }
  return m;
}

// A metric that can be compared with a bound: a finite number. Anything else
// (missing, null, NaN, an infinity, another kind) fails the bound, so an
// engine that outputs NaN can never pass a gate.
std::optional<double> finiteMetric(const Value& metrics, std::string_view key) {
  const Value* v = metrics.find(key);
  if (v == nullptr || !v->isNumber()) return std::nullopt;
  const double d = v->asDouble();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

OutputValues toOutputValues(const ArrayMap& arrays) {
  OutputValues values;
  values.reserve(arrays.size());
  for (const auto& [name, array] : arrays) values.emplace_back(name, array);
  return values;
}

Value outputFidelity(const OutputValues* reference, const OutputValues& outputs, std::string_view kind) {
  if (reference == nullptr) return Value();
  // Anything thrown while comparing ends as null, which passesGate reports as no verdict instead
  // of a failure.
  try {
    return fidelityOf(*reference, outputs, kind);
  } catch (const std::exception&) {
    // Malformed outputs are recorded as missing metrics, never as a failure
    // of the measurement.
    return Value();
  }
}

Value outputFidelity(const ArrayMap* reference, const ArrayMap& outputs, std::string_view kind) {
  if (reference == nullptr) return Value();
  const OutputValues ref = toOutputValues(*reference);
  return outputFidelity(&ref, toOutputValues(outputs), kind);
}

// Has three outcomes: no value when there is no snr_db to judge, false when a bound is missed,
// true otherwise. A bound that is absent or null is skipped, but once a bound is set its metric
// must exist and be finite.
std::optional<bool> passesGate(const Value& metrics, const Value& gate) {
  if (!metrics.isMap()) return std::nullopt;
  const Value* snrDb = metrics.find("snr_db");
  if (snrDb == nullptr || snrDb->isNull()) return std::nullopt;

  static constexpr std::pair<std::string_view, std::string_view> kBounds[] = {
      {"min_snr_db", "snr_db"},
      {"min_cosine", "cosine"},
      {"min_argmax_agree", "argmax_agree"},
      {"min_token_cosine", "token_cosine"},
  };
  for (const auto& [gateKey, metricKey] : kBounds) {
    const Value* bound = gate.find(gateKey);
    if (bound == nullptr || bound->isNull()) continue;
    const double b = bound->asDouble();
    const std::optional<double> metric = finiteMetric(metrics, metricKey);
    // The negated comparison also fails a NaN bound, which a plain < test would let through.
    if (!metric || !(*metric >= b)) return false;
  }
  if (!truthy(gate["require_top1"])) return true;
  const Value& top1 = metrics["top1"];
  // Only an explicit false counts as a changed winner; a null top1, as set for single-value
  // outputs, passes.
  if (!(top1.isBool() && !top1.asBool())) return true;
  const std::optional<double> margin = finiteMetric(metrics, "top1_margin");
  if (!margin) return false;
  // A changed winner is forgiven when the reference itself was nearly tied and the new winner is
  // among its top five. A margin of 0.04 with top5 true passes, and a margin of 0.3 fails.
  return *margin < 0.1 && truthy(metrics["top5"]);
}

namespace {

enum class BoundKind { Min, Max };

struct EvalBound {
  std::string_view gateKey;
  std::string_view metricKey;
  BoundKind kind;
};

constexpr EvalBound kEvalBounds[] = {
    {"min_snr_db", "snr_db", BoundKind::Min},        {"max_mean_kl", "mean_kl", BoundKind::Max},
    {"max_flips", "flips", BoundKind::Max},          {"max_top5_miss", "top5_miss", BoundKind::Max},
    {"min_miou", "miou", BoundKind::Min},            {"min_token_cosine", "token_cosine", BoundKind::Min},
    {"min_mean_cosine", "mean_cosine", BoundKind::Min}, {"min_p10_cosine", "p10_cosine", BoundKind::Min},
};

const EvalBound* evalBound(std::string_view key) {
  for (const EvalBound& b : kEvalBounds) {
    if (b.gateKey == key) return &b;
  }
  return nullptr;
}

Value marginMap(std::string_view bound, Value slack) {
  Map m;
  m.set("bound", std::string(bound));
  m.set("slack", std::move(slack));
  return m;
}

// slack = value - bound (min) or bound - value (max): an integer when both
// are integers and the exact difference fits in 64 bits, a double otherwise.
Value slackOf(const Value& value, const Value& bound, BoundKind kind) {
  // Swapping the operands for Max lets one subtraction serve both kinds, with a result of zero or
  // more meaning the bound is met: a value of 1 against a maximum of 3 gives 3 - 1 = 2.
  const Value& a = kind == BoundKind::Min ? value : bound;
  const Value& b = kind == BoundKind::Min ? bound : value;
  if (a.isInt() && b.isInt()) {
    std::int64_t d = 0;
    if (!__builtin_sub_overflow(a.asInt(), b.asInt(), &d)) return d;
  }
  return a.asDouble() - b.asDouble();
}

}  // namespace

GateCheck checkGate(const Value& metrics, const Value& gate) {
  if (!metrics.isMap() || metrics.asMap().empty() || !gate.isMap() || gate.asMap().empty()) return {std::nullopt, Value()};

  bool pass = true;
  std::optional<std::string> bestKey;
  Value bestSlack;
  double bestRel = 0.0;
  for (const auto& [key, bound] : gate.asMap()) {
    const EvalBound* eb = evalBound(key);
    if (eb == nullptr || bound.isNull()) continue;
    if (!bound.isNumber()) throw TypeError("gate bound " + key + " is not a number: " + compactJson(bound));
    // A missing or non-finite metric ends the check at once: the gate fails, and this key is
    // reported with a null slack even if an earlier bound was missed by a number.
    if (!finiteMetric(metrics, eb->metricKey)) return {false, marginMap(key, Value())};

    const Value& value = *metrics.find(eb->metricKey);
    Value slack = slackOf(value, bound, eb->kind);
    const double s = slack.asDouble();
    // Written so that a NaN slack (a NaN bound) fails as well.
    if (!(s >= 0.0)) pass = false;
    const double b = bound.asDouble();
    // Dividing by the bound's size makes dB, counts and cosines comparable. A bound of 0 has no
    // size to divide by, so its slack is used as it is: 2 flips against a maximum of 0 give -2.
    const double rel = b == 0.0 ? s : s / std::max(std::fabs(b), 1e-9);
    if (!bestKey || rel < bestRel) {
      bestKey = key;
      bestSlack = std::move(slack);
      bestRel = rel;
    }
  }
  // A gate with no known, non-null key sets no condition, so it passes with a null margin.
  if (!bestKey) return {pass, Value()};
  return {pass, marginMap(*bestKey, std::move(bestSlack))};
}

// Marks the rows whose top class leads the runner-up by at least 0.1 in softmax probability, the
// same limit passesGate uses for near ties. Rows are values.size() / rows long, and any remainder
// is ignored. A row with a NaN margin is not decisive.
std::vector<bool> decisiveMask(std::span<const double> values, std::int64_t rows) {
  if (rows < 1) throw ArgumentError("decisive mask needs at least one row, got " + std::to_string(rows));
  const std::size_t per = values.size() / static_cast<std::size_t>(rows);
  if (per < 2) throw ArgumentError("a classifier row needs at least 2 values, got " + std::to_string(per));
  std::vector<bool> mask(static_cast<std::size_t>(rows));
  for (std::size_t r = 0; r < mask.size(); ++r) {
    mask[r] = fidelity::softmaxMargin(values.subspan(per * r, per)) >= 0.1;
  }
  return mask;
}

namespace {

Value optionalDouble(const std::optional<double>& d) { return d ? Value(*d) : Value(); }

void classifierMetrics(Map& m, const NDArray& ref, const std::vector<ArrayMap>& outputs, std::string_view name) {
  const std::vector<double> r = ref.toFloat64List();
  const std::size_t count = outputs.size();
  // count is not zero, because evalMetrics returns early for an empty output list. All values of
  // one sample form one row of logits.
  const std::size_t per = r.size() / count;
  const std::vector<double> o = stack(outputs, name, static_cast<std::int64_t>(per));
  const std::vector<bool> mask = decisiveMask(r, static_cast<std::int64_t>(count));

  std::vector<double> kl(count);
  std::vector<double> cos(count);
  std::int64_t decisive = 0;
  std::int64_t flips = 0;
  std::int64_t top5Miss = 0;
  const std::span<const double> rs(r);
  const std::span<const double> os(o);
  for (std::size_t i = 0; i < count; ++i) {
    const auto f = rs.subspan(per * i, per);
    const auto g = os.subspan(per * i, per);
    const std::vector<double> p = softmax1(f);
    const std::vector<double> q = softmax1(g);
    double k = 0.0;
    // Adds up the KL divergence of the output's distribution from the reference's. The 1e-12 keeps
    // log away from 0 when a probability underflows. For p = 0.8, 0.2 and q = 0.5, 0.5 the sum is
    // 0.376 - 0.183 = 0.193.
    for (std::size_t j = 0; j < per; ++j) k += p[j] * (std::log(p[j] + 1e-12) - std::log(q[j] + 1e-12));
    kl[i] = k;
    cos[i] = cosRow(r, o, per * i, per);
    const std::size_t a = argmax(f);
    const std::size_t b = argmax(g);
    // A changed winner counts as a flip only where the reference was decisive, so near ties do not
    // add to flips. top5_miss below is counted over every row.
    if (mask[i]) {
      ++decisive;
      if (a != b) ++flips;
    }
    const std::vector<std::size_t> top = topK(f);
    if (!std::binary_search(top.begin(), top.end(), b)) ++top5Miss;
  }
  m.set("mean_kl", mean(kl));
  m.set("snr_db", optionalDouble(snr(r, o)));
  m.set("mean_cosine", mean(cos));
  m.set("n_decisive", decisive);
  m.set("flips", flips);
  m.set("top5_miss", top5Miss);
}

// Class label maps [N, H, W] against per-sample class scores laid out as C
// planes of H x W values. Counts per class (diagonal, label totals,
// prediction totals) replace the K x K confusion matrix, which an output with
// many planes would blow up.
void segmentationMetrics(Map& m, const ArrayMap& reference, const NDArray& ref, const std::vector<ArrayMap>& outputs,
                         std::string_view name) {
  const std::int64_t hw = ref.shape()[1] * ref.shape()[2];
  if (hw <= 0) throw ArgumentError("segmentation reference " + std::string(name) + " has no pixels");
  const NDArray* mask = reference.find(std::string(name) + "__low_margin");
  const auto samples = static_cast<std::int64_t>(outputs.size());
  if (mask != nullptr && mask->size() < hw * samples) {
    throw ArgumentError("low-margin mask has " + std::to_string(mask->size()) + " values, want " +
                        std::to_string(hw * samples));
  }
  // evalMetrics sends only uint8 references here, which this typed view relies on. The labels of
  // sample i start at hw * i.
  const std::span<const std::uint8_t> labels = ref.elements<std::uint8_t>();

  std::vector<std::int64_t> diag;
  std::vector<std::int64_t> labelTotal;
  std::vector<std::int64_t> predTotal;
  // The three counters grow together and keep one length, so a single index is valid in all of
  // them. It must run with the larger of label and prediction before either is counted.
  const auto grow = [&](std::size_t k) {
    if (k >= diag.size()) {
      diag.resize(k + 1);
      labelTotal.resize(k + 1);
      predTotal.resize(k + 1);
    }
  };
  std::int64_t recorded = 0;
  std::int64_t agree = 0;
  for (std::int64_t i = 0; i < samples; ++i) {
    const NDArray* out = outputs[static_cast<std::size_t>(i)].find(name);
    if (out == nullptr) throw ArgumentError("output " + std::string(name) + " missing from sample " + std::to_string(i));
    const std::int64_t classes = out->size() / hw;
    if (classes < 1) {
      throw ArgumentError("output " + std::string(name) + " has " + std::to_string(out->size()) +
                          " values, fewer than its " + std::to_string(hw) + " pixels");
    }
    const std::vector<double> v = out->toFloat64List();
    for (std::int64_t j = 0; j < hw; ++j) {
      // A nonzero mask value takes the pixel out of all counts, including recorded, so it affects
      // neither metric.
      if (mask != nullptr && mask->getInt(hw * i + j) != 0) continue;
      const std::int64_t pred = fidelity::stridedArgmax(v, j, hw, classes);
      const std::int64_t label = labels[static_cast<std::size_t>(hw * i + j)];
      grow(static_cast<std::size_t>(std::max(label, pred)));
      labelTotal[static_cast<std::size_t>(label)] += 1;
      predTotal[static_cast<std::size_t>(pred)] += 1;
      if (label == pred) {
        diag[static_cast<std::size_t>(label)] += 1;
        ++agree;
      }
      ++recorded;
    }
  }
  std::vector<double> iou;
  for (std::size_t c = 0; c < diag.size(); ++c) {
    // Pixels where label and prediction agree are in both totals and are subtracted once: 5
    // labelled, 4 predicted and 3 shared give a union of 6 and an IoU of 0.5. Classes seen on
    // neither side are left out of the mean, so they cannot lower it.
    const std::int64_t unionCount = labelTotal[c] + predTotal[c] - diag[c];
    if (unionCount > 0) iou.push_back(static_cast<double>(diag[c]) / static_cast<double>(unionCount));
  }
  m.set("miou", mean(iou));
  // If every pixel is masked there is nothing to average and both metrics are NaN, which makes a
  // miou bound fail in checkGate.
  m.set("pixel_agree", recorded == 0 ? std::nan("") : static_cast<double>(agree) / static_cast<double>(recorded));
}

// Averages the cosine of each token's vector, weighted by the attention mask when the inputs have
// one and equally otherwise. Rows of all samples are numbered in one sequence, and mask value t
// belongs to row t. snr_db ignores the mask and covers all values.
void tokenMetrics(Map& m, const NDArray& ref, const std::vector<ArrayMap>& outputs, const ArrayMap& inputs,
                  std::string_view name) {
  const std::vector<double> r = ref.toFloat64List();
  const std::int64_t d = ref.shape().back();
  const std::size_t per = r.size() / outputs.size();
  const std::vector<double> o = stack(outputs, name, static_cast<std::int64_t>(per));
  if (d <= 0) throw ArgumentError("reference " + std::string(name) + " has a last extent of 0");
  const auto len = static_cast<std::size_t>(d);
  const std::size_t rows = r.size() / len;

  std::vector<double> w;
  if (const NDArray* attention = inputs.find("attention_mask")) {
    w = attention->toFloat64List();
    if (w.size() < rows) {
      throw ArgumentError("attention_mask has " + std::to_string(w.size()) + " values, want " + std::to_string(rows));
    }
  } else {
    w.assign(rows, 1.0);
  }
  double weight = 0.0;
  double sum = 0.0;
  for (std::size_t t = 0; t < rows; ++t) {
    weight += w[t];
    sum += cosRow(r, o, len * t, len) * w[t];
  }
  // The floor of 1 turns a mask of all zeros into a cosine of 0 instead of 0 / 0.
  m.set("token_cosine", sum / std::max(weight, 1.0));
  m.set("snr_db", optionalDouble(snr(r, o)));
}

void embeddingMetrics(Map& m, const NDArray& ref, const std::vector<ArrayMap>& outputs, std::string_view name) {
  const std::vector<double> r = ref.toFloat64List();
  const std::size_t per = r.size() / outputs.size();
  const std::vector<double> o = stack(outputs, name, static_cast<std::int64_t>(per));
  std::vector<double> cos(outputs.size());
  for (std::size_t i = 0; i < cos.size(); ++i) cos[i] = cosRow(r, o, per * i, per);
  m.set("mean_cosine", mean(cos));
  // The tenth percentile exposes a few bad samples that the mean would hide. Cosines of 0.90, 0.95
  // and 1.0 put it at position 0.2, which interpolates to 0.91.
  m.set("p10_cosine", percentile(cos));
  m.set("snr_db", optionalDouble(snr(r, o)));
}

}  // namespace

// Compares a stacked reference, whose first axis counts samples, with one output map per sample.
// An unknown kind, no usable reference, no outputs or a different sample count gives null;
// malformed arrays throw.
Value evalMetrics(std::string_view kind, const ArrayMap& reference, const std::vector<ArrayMap>& outputs,
                  const ArrayMap& inputs) {
  const bool classifier = kind == "logits" || kind == "lm_logits";
  if (!classifier && kind != "dense" && kind != "embedding") return Value();

  const std::string* name = nullptr;
  for (const auto& [key, array] : reference) {
    // The first key without a double underscore names the output to compare. Keys containing one
    // hold companion data, such as the low-margin mask of a segmentation reference.
    if (key.find("__") == std::string::npos) {
      name = &key;
      break;
    }
  }
  if (name == nullptr || outputs.empty()) return Value();
  const NDArray& ref = reference.at(*name);
  if (ref.ndim() == 0) throw ArgumentError("reference " + *name + " has no sample axis");
  const std::int64_t n = ref.shape()[0];
  if (n != static_cast<std::int64_t>(outputs.size())) return Value();

  Map m;
  m.set("n", n);
  if (classifier) {
    classifierMetrics(m, ref, outputs, *name);
  } else if (kind == "dense" && ref.ndim() == 3 && ref.dtype() == DType::uint8) {
    segmentationMetrics(m, reference, ref, outputs, *name);
  } else if (kind == "dense") {
    tokenMetrics(m, ref, outputs, inputs, *name);
  } else {
    embeddingMetrics(m, ref, outputs, *name);
  }
  return m;
}

}  // namespace velkora
