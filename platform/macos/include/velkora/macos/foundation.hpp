// Process information and power management: Low Power Mode and the power
// mode, answered from the ACPI platform profile
// (/sys/firmware/acpi/platform_profile) when the machine has one.
//
// Profiles map onto power modes as "low-power" -> 1 (low), "balanced" -> 0
// (automatic), "performance" -> 2 (high); any other profile is reported by
// its own name.
//
// Thread-safe; nothing is cached.
#pragma once

#include <optional>
#include <string>

namespace velkora::macos {

class NSProcessInfo {
 public:
  // The process's information object; never NULL.
  static const NSProcessInfo* processInfo();
  // Whether the low-power profile is active; none when it cannot be told.
  std::optional<bool> isLowPowerModeEnabled() const;

 private:
  NSProcessInfo() = default;
};

// What `pmset -g` prints about power management: one line per known setting
// (" powermode <v>" and " lowpowermode <0|1>"), or none, as when the program
// is missing, when nothing is known.
std::optional<std::string> pmsetSettings();

}  // namespace velkora::macos
