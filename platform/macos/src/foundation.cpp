#include "velkora/macos/foundation.hpp"

#include "linux_facts.hpp"

namespace velkora::macos {
namespace {

std::optional<std::string> powerModeOf(const std::string& profile) {
  if (profile == "low-power") return "1";
  if (profile == "balanced") return "0";
  if (profile == "performance") return "2";
  return profile;
}

}  // namespace

const NSProcessInfo* NSProcessInfo::processInfo() {
  static const NSProcessInfo info;
  return &info;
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
