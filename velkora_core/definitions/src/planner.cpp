/*
 * Works out which steps a run takes and in what order. discover finds the usable backends and
 * pairs them with the wanted targets; plan then crosses the suite's workloads with those pairs and
 * their variants, filtering by the configuration at each level. Steps refer to workloads and
 * backends by pointer, so the suite and the backends must outlive the plan.
 */
#include "velkora/definitions/planner.hpp"

#include <algorithm>
#include <limits>

#include "velkora/formats/errors.hpp"
#include "ladder.hpp"

namespace velkora {

namespace {

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool takesPart(const RunConfig& config, const Workload& workload) {
  // An empty list counts as no list. A list can bring in an unscored workload without extras, but
  // a peak workload needs config.peak even when it is listed.
  bool listed = config.workloads && !config.workloads->empty();
  if (workload.isPeak()) {
    if (!config.peak) return false;
    if (listed && !holds(*config.workloads, workload.id)) return false;
  } else if (listed) {
    if (!holds(*config.workloads, workload.id)) return false;
  } else if (!workload.scored && !config.extras) {
    return false;
  }
  return std::any_of(workload.variants.begin(), workload.variants.end(),
                     [](const Variant& v) { return v.isAvailable(); });
}

// The repeats of a repeatable step, never below 1 and without overflow for
// an absurd configured count.
std::int64_t repeatsFor(const Workload& workload, std::int64_t r) {
  if (workload.isPeak() && r > 1) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Peak workloads get 2r - 1 repeats, so 3 becomes 5. Comparing with half the limit first
    // avoids signed overflow, and larger counts end at the limit.
    return r > kMax / 2 ? kMax : 2 * r - 1;
  }
  return std::max<std::int64_t>(r, 1);
}

bool plannedOn(const RunConfig& config, const Workload& workload, const Target& target) {
  // Only the large tier is restricted: it needs a dgpu device, or the gpu role when largePeak is
  // set.
  if (workload.tier != "large") return true;
  if (target.device.kind == "dgpu") return true;
  return config.largePeak && target.role == "gpu";
}

bool variantSelected(const RunConfig& config, const Target& target, const Variant& variant) {
  if (!config.variants) return true;
  // A bare variant id selects it on every target, while "target@variant" selects it on one. Unlike
  // the workload list, a list that is present but empty selects nothing.
  return holds(*config.variants, variant.id) || holds(*config.variants, target.id() + "@" + variant.id);
}

}  // namespace

Map Step::key() const {
  // The attempt is left out, so a step keeps the same key when it is tried again.
  return Map{{"workload", workload->id},
             {"backend", backend->name()},
             {"target", target.id()},
             {"variant_id", variant.id},
             {"repeats", repeats}};
}

std::string Step::label() const {
  return workload->name + " \xC2\xB7 " + target.name + " \xC2\xB7 " + variant.precision;
}

Map Step::toJson() const {
  Map out = key();
  out.set("workload_name", workload->name);
  out.set("kind", workload->kind);
  out.set("target_name", target.name);
  out.set("role", target.role);
  out.set("unit", unitOf(target.role, &target.device));
  out.set("device", target.device.toJson());
  out.set("precision", variant.precision);
  out.set("attempt", attempt);
  out.set("min_repeats", minRepeats);
  out.set("label", label());
  return out;
}

Discovery discover(const RunConfig& config, const std::vector<Backend*>& backends) {
  Discovery out;
  for (Backend* backend : backends) {
    std::string name = backend->name();
    // Checked before available(), so an unwanted backend is not probed and leaves no note.
    if (config.backends && !holds(*config.backends, name)) continue;
    bool available = false;
    // Only the availability check is guarded: a standard exception from it costs one backend,
    // while one from reason() or targets() ends discovery.
    try {
      available = backend->available();
    } catch (const std::exception& e) {
      // Stopped is no std::exception and passes on.
      out.notes.push_back(name + ": " + e.what());
      continue;
    }
    if (!available) {
      std::optional<std::string> reason = backend->reason();
      out.notes.push_back(name + ": " + (reason && !reason->empty() ? *reason : std::string("no targets")));
      continue;
    }
    out.available.push_back(backend);
    for (const Target& target : backend->targets()) {
      // An explicit target list replaces the role filter, so a listed target is kept even if its
      // role is not among config.roles.
      bool wanted = config.targets ? holds(*config.targets, target.id()) : holds(config.roles, target.role);
      if (wanted) out.pairs.push_back(TargetPair{backend, target});
    }
  }
  return out;
}

std::vector<Step> plan(const RunConfig& config, const Suite& suite, const std::vector<TargetPair>& pairs) {
  // Two passes put peak workloads first and keep the suite's order within each group.
  std::vector<const Workload*> ordered;
  for (const Workload& w : suite.workloads)
    if (w.isPeak()) ordered.push_back(&w);
  for (const Workload& w : suite.workloads)
    if (!w.isPeak()) ordered.push_back(&w);

  std::vector<Step> steps;
  for (const Workload* workload : ordered) {
    if (!takesPart(config, *workload)) continue;
    bool repeatable = (workload->scored || workload->isPeak()) && !config.quick;
    std::int64_t repeats = repeatable ? repeatsFor(*workload, config.repeats) : 1;
    // The minimum is capped by the repeats themselves: a configured count of 2 gives a peak
    // workload 3 and 3, and a count of 4 gives it 7 repeats with a minimum of 5.
    std::int64_t minRepeats = repeatable ? std::min<std::int64_t>(repeats, workload->isPeak() ? 5 : 3) : 1;

    for (const TargetPair& pair : pairs) {
      if (!plannedOn(config, *workload, pair.target)) continue;
      std::vector<Variant> variants = selectVariants(*workload, *pair.backend, pair.target);
      // The ladder is applied before the explicit variant selection, which can only choose from
      // what the ladder leaves.
      if (config.ladder == "default")
        variants = onLadder(*workload, pair.backend->name(), pair.target, std::move(variants));
      for (Variant& variant : variants) {
        if (!variantSelected(config, pair.target, variant)) continue;
        steps.push_back(Step{workload, pair.backend, pair.target, std::move(variant), repeats, minRepeats, 1});
      }
    }
  }
  return steps;
}

}  // namespace velkora
