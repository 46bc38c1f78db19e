// The Foundation services this system reads: the process information object
// (the operating system's version, Low Power Mode) and the power-management
// settings.
//
// The version is the one kern.osproductversion answers (VERSION_ID of
// os-release), else the leading numbers of the kernel release
// (kern.osrelease): the plug-ins and the platform queries read one fact.
//
// Low Power Mode and the power mode are answered from the ACPI platform
// profile (/sys/firmware/acpi/platform_profile) when the machine has one.
// Profiles map onto power modes as "low-power" -> 1 (low), "balanced" -> 0
// (automatic), "performance" -> 2 (high); any other profile is reported by
// its own name.
//
// Thread-safe; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velkora::macos {

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;
  friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

// "26.0" for 26.0.0, "26.0.1" for 26.0.1.
std::string versionText(const OperatingSystemVersion& version);

class NSProcessInfo {
 public:
  // The process's information object; never NULL.
  static const NSProcessInfo* processInfo();

  // The running system's release, read afresh on every call; all zero when
  // neither os-release nor the kernel release starts with a number.
  OperatingSystemVersion operatingSystemVersion() const;
  // "Version <versionText> (Build <kernel release>)"; changes when the
  // system or its kernel is updated.
  std::string operatingSystemVersionString() const;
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
