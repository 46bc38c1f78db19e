/*
 * Finds companion targets for an npu target and lists the variants a target runs. Both lookups
 * return the first match in the backend's order.
 */
#include "velkora/definitions/backend.hpp"

#include <algorithm>

#include "velkora/formats/pyformat.hpp"

namespace velkora {

std::optional<Target> Backend::autoTarget(const Target& target) {
  if (target.role != "npu") return std::nullopt;
  // Automatic targets are not listed, hence allTargets() here and targets() in rivalTarget.
  for (const Target& t : allTargets()) {
    if (t.isAuto()) return t;
  }
  return std::nullopt;
}

std::optional<Target> Backend::rivalTarget(const Target& target) {
  if (target.role != "npu") return std::nullopt;
  for (const Target& t : targets()) {
    if (t.role == "gpu") return t;
  }
  return std::nullopt;
}

std::vector<Variant> selectVariants(const Workload& workload, Backend& backend, const Target& target) {
  const std::vector<Variant> candidates = workload.variantsFor(backend.format());
  std::vector<Variant> out;
  // The target's preference order is the outermost sort key; a variant whose precision it does not
  // name is dropped. Within one precision the standard division comes first.
  for (const std::string& precision : target.precisions) {
    std::vector<Variant> group;
    for (const Variant& v : candidates) {
      if (v.precision == precision) group.push_back(v);
    }
    std::stable_sort(group.begin(), group.end(), [](const Variant& a, const Variant& b) {
      const bool as = a.division == "standard", bs = b.division == "standard";
      if (as != bs) return as;
      return utf16Less(a.id, b.id);  // code-unit order, as the ids sort in UTF-16
    });
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

}  // namespace velkora
