/*
 * Turns a run configuration into JSON and back, and builds a shorter summary of it for one suite.
 * The full form and its reader share their keys, so what one writes the other can read, and a few
 * keys may be missing or null on input and then take a default. The summary drops settings that
 * sit at their default and expands the peak switch into the shapes, formats and version of the
 * suite's peak workloads.
 */
#include "velkora/definitions/run_config.hpp"

#include <algorithm>

#include "config_fields.hpp"
#include "velkora/definitions/suite.hpp"

namespace velkora {

using fields::optionalTextListValue;
using fields::textListValue;

Map RunConfig::toJson() const {
  return Map{{"backends", optionalTextListValue(backends)},
             {"workloads", optionalTextListValue(workloads)},
             {"roles", textListValue(roles)},
             {"targets", optionalTextListValue(targets)},
             {"measure", measure.toJson()},
             {"quick", quick},
             {"isolation", isolation},
             {"extras", extras},
             {"repeats", repeats},
             {"repeat_seconds", repeatSeconds},
             {"network_seconds", networkSeconds},
             {"peak", peak},
             {"include_known_crashes", includeKnownCrashes},
             {"variants", optionalTextListValue(variants)},
             {"mode", mode},
             {"ladder", ladder},
             {"large_peak", largePeak}};
}

RunConfig RunConfig::fromJson(const Value& value) {
  const Map& m = fields::requireMap(value, "config");
  RunConfig c;
  c.backends = fields::optionalTextList(m, "backends");
  c.workloads = fields::optionalTextList(m, "workloads");
  c.roles = fields::requireTextList(m, "roles");
  c.targets = fields::optionalTextList(m, "targets");
  c.measure = MeasureConfig::fromJson(fields::require(m, "measure"));
  c.quick = fields::requireBool(m, "quick");
  c.isolation = fields::requireText(m, "isolation");
  c.extras = fields::requireBool(m, "extras");
  c.repeats = fields::requireInt(m, "repeats");
  c.repeatSeconds = fields::requireNumber(m, "repeat_seconds");
  // A config without this key, or with null, takes the value of repeat_seconds, so that field must
  // be read first: repeat_seconds 5 and no network_seconds gives 5 for both.
  const Value* network = m.find("network_seconds");
  c.networkSeconds = (network == nullptr || network->isNull()) ? c.repeatSeconds : fields::requireNumber(m, "network_seconds");
  c.peak = fields::requireBool(m, "peak");
  c.includeKnownCrashes = fields::requireBool(m, "include_known_crashes");
  c.variants = fields::optionalTextList(m, "variants");
  // Missing and null mean the same for the three keys below; a value that is present still goes
  // through the typed read.
  auto nullable = [&](std::string_view key) { const Value* v = m.find(key); return v == nullptr || v->isNull(); };
  c.mode = nullable("mode") ? "benchmark" : fields::requireText(m, "mode");
  c.ladder = nullable("ladder") ? "all" : fields::requireText(m, "ladder");
  c.largePeak = nullable("large_peak") ? false : fields::requireBool(m, "large_peak");
  return c;
}

Map RunConfig::describe(const Suite& suite) const {
  Map m{{"quick", quick},
        {"min_seconds", measure.minSeconds},
        {"min_iters", measure.minIters},
        {"probes", measure.probes},
        {"roles", textListValue(roles)},
        {"extras", extras},
        {"repeats", repeats},
        {"repeat_seconds", repeatSeconds},
        {"network_seconds", networkSeconds},
        {"peak", peak ? Value(describePeak(suite)) : Value()},
        {"isolation", isolation},
        {"mode", mode}};
  // These three keys appear only when they differ from the default, so a summary without them
  // stands for no variant filter, ladder "all" and no large peak.
  if (variants) m.set("variants", textListValue(*variants));
  if (ladder != "all") m.set("ladder", ladder);
  if (largePeak) m.set("large_peak", true);
  return m;
}

Map describePeak(const Suite& suite) {
  List shapes;
  Map formats;
  for (const Workload* w : suite.peak()) {
    // A workload without a shape adds a null, which keeps the list in step with suite.peak():
    // entry n belongs to peak workload n.
    if (w->shape) {
      shapes.push_back(List(w->shape->begin(), w->shape->end()));
    } else {
      shapes.push_back(Value());
    }
    for (const Variant& v : w->variants) {
      // A format seen for the first time has a null entry here, which must become a list before
      // asList is used on it.
      Value& labels = formats[v.format];
      if (labels.isNull()) labels = List{};
      List& list = labels.asList();
      // The linear search keeps labels unique and in the order first met: fp16, w8, fp16 gives
      // fp16, w8.
      if (std::find(list.begin(), list.end(), Value(v.precision)) == list.end()) list.push_back(v.precision);
    }
  }
  return Map{{"version", suite.peakVersion ? Value(*suite.peakVersion) : Value()},
             {"shapes", std::move(shapes)},
             {"formats", std::move(formats)}};
}

}  // namespace velkora
