// Execution targets: a processor (or a mode of one) on which an engine runs a
// variant, as the engine backend reports it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/formats/value.hpp"

namespace velkora {

// The physical device behind a target. kind is one of "cpu", "igpu", "gpu",
// "dgpu", "npu". For one of several identical cards an engine may end id with
// "#" and the card's number (gpu0#2); the part before the last "#" is then the
// card group.
struct TargetDevice {
  std::string kind;
  std::string model;
  std::string id;

  // A device when `value` is a map whose "kind" is one of the five kinds;
  // nothing for anything else. A "model" or "id" that is absent or null is
  // empty; one of another kind throws TypeError.
  static std::optional<TargetDevice> fromJson(const Value& value);
  // {"kind", "model", "id"}.
  Map toJson() const;

  friend bool operator==(const TargetDevice&, const TargetDevice&) = default;
};

// True for the five device kinds.
bool isDeviceKind(std::string_view kind) noexcept;

// The unit key of a target: "cpu" for role "cpu"; else the device's id when a
// device is given and its id is not empty; else the role.
std::string unitOf(std::string_view role, const std::optional<TargetDevice>& device);
std::string unitOf(std::string_view role, const TargetDevice* device);

class Target {
 public:
  std::string backend;                  // engine name: "coreml", "mlx", "onnxruntime", ...
  std::string key;                      // the engine's own key of the target
  std::string role;                     // "cpu", "gpu" or "npu"
  std::string name;                     // display name from the engine
  std::vector<std::string> precisions;  // in the engine's order of preference
  std::string vendor;
  Map options;                          // read by the core: "auto", "ep"
  TargetDevice device;                  // never absent

  // "<backend>:<key>": names the target in jobs, steps, records, configuration.
  std::string id() const;
  // unitOf(role, device).
  std::string unit() const;
  // options "auto" is exactly true: an automatic target that is not listed.
  bool isAuto() const noexcept;
  // "Target(<backend>:<key>)".
  std::string toString() const;
  // {"backend", "key", "role", "name", "precisions", "vendor", "options",
  // "device"}: the target description of the worker's describe answer.
  Map toJson() const;

  // Targets are equal when their ids are equal.
  friend bool operator==(const Target& a, const Target& b) { return a.id() == b.id(); }
};

struct TargetHash {
  std::size_t operator()(const Target& t) const noexcept { return std::hash<std::string>{}(t.id()); }
};

}  // namespace velkora
