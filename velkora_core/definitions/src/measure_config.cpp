/*
 * Converts measuring settings to and from a JSON map and makes changed copies of them. toJson and
 * fromJson must use the same keys, since fromJson requires each one except prepare_only.
 */
#include "velkora/definitions/measure_config.hpp"

#include "config_fields.hpp"

namespace velkora {

Map MeasureConfig::toJson() const {
  Map m{{"min_seconds", minSeconds}, {"min_iters", minIters}, {"max_iters", maxIters}, {"warmup_iters", warmupIters},
        {"probes", probes},          {"eval", eval},          {"rotate_k", rotateK}};
  // Written only when true; fromJson reads a missing key as false, so both directions agree.
  if (prepareOnly) m.set("prepare_only", true);
  return m;
}

MeasureConfig MeasureConfig::fromJson(const Value& value) {
  const Map& m = fields::requireMap(value, "measure");
  MeasureConfig c;
  c.minSeconds = fields::requireNumber(m, "min_seconds");
  c.minIters = fields::requireInt(m, "min_iters");
  c.maxIters = fields::requireInt(m, "max_iters");
  c.warmupIters = fields::requireInt(m, "warmup_iters");
  c.probes = fields::requireText(m, "probes");
  c.eval = fields::requireBool(m, "eval");
  c.rotateK = fields::requireInt(m, "rotate_k");
  const Value* prepare = m.find("prepare_only");
  // Null or a value that is not a boolean also reads as false here.
  c.prepareOnly = prepare != nullptr && prepare->isBool() && prepare->asBool();
  return c;
}

MeasureConfig MeasureConfig::copyWith(const Changes& changes) const {
  MeasureConfig c = *this;
  // The tests ask whether a change is present, so an eval of false is applied too. maxIters and
  // rotateK keep their current values.
  if (changes.eval) c.eval = *changes.eval;
  if (changes.minIters) c.minIters = *changes.minIters;
  if (changes.minSeconds) c.minSeconds = *changes.minSeconds;
  if (changes.prepareOnly) c.prepareOnly = *changes.prepareOnly;
  if (changes.probes) c.probes = *changes.probes;
  if (changes.warmupIters) c.warmupIters = *changes.warmupIters;
  return c;
}

}  // namespace velkora
