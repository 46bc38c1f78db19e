/*
 * Converts a job to and from its map form, words exceptions as one line of text, and orders result
 * maps by their "ips" value. Job::toJson and Job::fromJson share six keys, so a key changed in one
 * must change in the other. describeError rethrows a stored exception so that
 * describeCurrentError, which works on the exception in flight, can word it.
 */
#include "velkora/measure/job.hpp"

#include <algorithm>
#include <cmath>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/scrub.hpp"
#include "velkora/stats/stats.hpp"

namespace velkora {
namespace {

const std::string& requireText(const Map& m, const char* key) {
  const Value* v = m.find(key);
  if (!v || !v->isString()) throw TypeError(std::string("job field '") + key + "' must be a text");
  return v->asString();
}

}  // namespace

Map Job::toJson() const {
  return Map{{"backend", backend},
             {"target", target},
             {"workload", workload},
             {"variant_id", variantId},
             {"cfg", cfg.toJson()},
             {"rival_variant_id", rivalVariantId ? Value(*rivalVariantId) : Value()}};
}

// Throws TypeError at the first field with the wrong type. The rival is the one optional field: a
// missing key and a null, which toJson writes for no rival, both leave it unset.
Job Job::fromJson(const Value& value) {
  if (!value.isMap()) throw TypeError(std::string("a job must be a map, not ") + value.typeName());
  const Map& m = value.asMap();
  Job job;
  job.backend = requireText(m, "backend");
  job.target = requireText(m, "target");
  job.workload = requireText(m, "workload");
  job.variantId = requireText(m, "variant_id");
  const Value* cfg = m.find("cfg");
  if (!cfg || !cfg->isMap()) throw TypeError("job field 'cfg' must be a map");
  job.cfg = MeasureConfig::fromJson(*cfg);
  if (const Value* rival = m.find("rival_variant_id"); rival && !rival->isNull()) {
    if (!rival->isString()) throw TypeError("job field 'rival_variant_id' must be a text or null");
    job.rivalVariantId = rival->asString();
  }
  return job;
}

// Built on first use and then shared, so a stopped result can be recognised by comparing pointers.
const std::shared_ptr<const AttemptStopped>& AttemptStopped::instance() {
  static const std::shared_ptr<const AttemptStopped> shared = std::make_shared<const AttemptStopped>(Token{});
  return shared;
}

std::string describeCurrentError() {
  try {
    const ErrorDescription d = describeCurrentException();
    std::string text = d.text;
    // The class name is added unless the text already starts with it, so "TypeError: x" does not
    // become "TypeError: TypeError: x".
    if (text.rfind(d.className, 0) != 0) text = d.className + ": " + text;
    return scrubPaths(text);
  } catch (...) {
    return "Exception: unknown error";  // out of memory while describing
  }
}

std::string describeError(const std::exception_ptr& error) {
  if (!error) return "Exception: unknown error";
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return describeCurrentError();
  }
}

// Sorts indices, not the maps. Null maps and those whose "ips" is missing, not a number or NaN go
// last in input order: no rate followed by 3.0 gives {1, 0}.
std::vector<std::size_t> orderByIps(const std::vector<const Map*>& stats) {
  auto ipsOf = [](const Map* m) -> std::optional<double> {
    if (!m) return std::nullopt;
    const Value* v = m->find("ips");
    if (!v || !v->isNumber()) return std::nullopt;
    const double d = v->asDouble();
    if (std::isnan(d)) return std::nullopt;
    return d;
  };
  std::vector<std::optional<double>> keys;
  keys.reserve(stats.size());
  for (const Map* m : stats) keys.push_back(ipsOf(m));
  std::vector<std::size_t> order(stats.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ka = keys[a];
    const auto& kb = keys[b];
    // Two entries without a rate must compare as equal in both directions, or the comparison would
    // break the strict ordering that the sort requires.
    if (!ka || !kb) return ka.has_value() && !kb.has_value();
    return totalOrderLess(*ka, *kb);
  });
  return order;
}

}  // namespace velkora
