#include "velkora/macos/foundation.hpp"

#include <vector>

#include "linux_facts.hpp"

namespace velkora::macos {
namespace {

std::optional<std::string> powerModeOf(const std::string& profile) {
  if (profile == "low-power") return "1";
  if (profile == "balanced") return "0";
  if (profile == "performance") return "2";
  return profile;
}

OperatingSystemVersion versionOf(std::vector<std::int64_t> numbers) {
  numbers.resize(3, 0);
  return {numbers[0], numbers[1], numbers[2]};
}

}  // namespace

std::string versionText(const OperatingSystemVersion& version) {
  std::string text = std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion);
  if (version.patchVersion >= 1) text += "." + std::to_string(version.patchVersion);
  return text;
}

const NSProcessInfo* NSProcessInfo::processInfo() {
  static const NSProcessInfo info;
  return &info;
}

OperatingSystemVersion NSProcessInfo::operatingSystemVersion() const {
  // The same two readers as kern.osproductversion and kern.osrelease.
  if (auto id = facts::osReleaseValue("/", "VERSION_ID")) {
    if (auto numbers = facts::leadingNumbers(*id); !numbers.empty()) return versionOf(std::move(numbers));
  }
  return versionOf(facts::leadingNumbers(facts::uname(facts::UnameField::Release).value_or("")));
}

std::string NSProcessInfo::operatingSystemVersionString() const {
  return "Version " + versionText(operatingSystemVersion()) + " (Build " +
         facts::uname(facts::UnameField::Release).value_or("") + ")";
}

std::optional<bool> NSProcessInfo::isLowPowerModeEnabled() const {
  auto profile = facts::platformProfile("/");
  if (!profile) return std::nullopt;
  return *profile == "low-power";
}

std::optional<std::string> pmsetSettings() {
  auto profile = facts::platformProfile("/");
  if (!profile) return std::nullopt;
  auto mode = powerModeOf(*profile);
  return " powermode " + *mode + "\n lowpowermode " + (*profile == "low-power" ? "1" : "0") + "\n";
}

}  // namespace velkora::macos
