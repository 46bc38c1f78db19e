/*
 * Describes where a workload runs: it reads and writes the device record, and forms the text ids
 * for a target and for the hardware unit behind it. A device from JSON is accepted only with a
 * known kind, and the unit id prefers the device's own id over the role.
 */
#include "velkora/definitions/target.hpp"

#include <array>

#include "velkora/formats/errors.hpp"

namespace velkora {

namespace {

constexpr std::array<std::string_view, 5> kDeviceKinds{"cpu", "igpu", "gpu", "dgpu", "npu"};

// Missing and null both become an empty string, which unitOf later takes as having no id.
std::string optionalText(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  if (v == nullptr || v->isNull()) return {};
  if (!v->isString()) {
    throw TypeError("device \"" + std::string(key) + "\": expected str, got " + v->typeName());
  }
  return v->asString();
}

}  // namespace

bool isDeviceKind(std::string_view kind) noexcept {
  for (auto k : kDeviceKinds) {
    if (k == kind) return true;
  }
  return false;
}

// An unusable kind yields no device, but a model or id of the wrong type throws.
std::optional<TargetDevice> TargetDevice::fromJson(const Value& value) {
  if (!value.isMap()) return std::nullopt;
  const Map& m = value.asMap();
  const Value* kind = m.find("kind");
  if (kind == nullptr || !kind->isString() || !isDeviceKind(kind->asString())) return std::nullopt;
  return TargetDevice{kind->asString(), optionalText(m, "model"), optionalText(m, "id")};
}

Map TargetDevice::toJson() const { return Map{{"kind", kind}, {"model", model}, {"id", id}}; }

// The cpu role ignores the device. Otherwise role gpu with id "gpu0" gives "gpu0", and with an
// empty id "gpu".
std::string unitOf(std::string_view role, const TargetDevice* device) {
  if (role == "cpu") return "cpu";
  if (device != nullptr && !device->id.empty()) return device->id;
  return std::string(role);
}

std::string unitOf(std::string_view role, const std::optional<TargetDevice>& device) {
  return unitOf(role, device ? &*device : nullptr);
}

std::string Target::id() const { return backend + ":" + key; }

std::string Target::unit() const { return unitOf(role, &device); }

bool Target::isAuto() const noexcept {
  // Only a boolean true counts; a number or text under this key does not.
  const Value* v = options.find("auto");
  return v != nullptr && v->isBool() && v->asBool();
}

std::string Target::toString() const { return "Target(" + id() + ")"; }

Map Target::toJson() const {
  List precs(precisions.begin(), precisions.end());
  return Map{{"backend", backend}, {"key", key},       {"role", role},       {"name", name},
             {"precisions", precs}, {"vendor", vendor}, {"options", options}, {"device", device.toJson()}};
}

}  // namespace velkora
