// System facts: the description of the machine a run measures, in the key
// order of the result record's "system" map:
//   "os", "arch", "python" (always null), "emulated" (only when translated),
//   then, each only when known: "cpu", "device_model", "cpu_cores",
//   "cpu_perf_cores", "cpu_eff_cores", "ram_gb", "os_version", "os_build",
//   "npu", "on_ac_power", "power_mode", "low_power_mode".
// Facts the machine cannot tell are left out, never invented. "os" names the
// system really running ("Linux" here).
//
// collectSystem blocks on system calls and reads; callers run it off the UI
// thread. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

// The system document. Given `facts`, they replace the probe of this machine;
// their entries that are null are dropped. A probe that throws leaves only
// "os", "arch", "python" and "emulated".
Map collectSystem(const std::optional<Map>& facts = std::nullopt);
// The processor architecture this program was built for ("x86_64").
std::string archName();
// The name of the running operating system ("Linux").
std::string osName();

namespace sysinfo_detail {
// The probe of this machine, nulls included (collectSystem drops them).
Map probe();
// The "powermode" value of `pmset -g` output: the second piece of the first
// line whose first piece is exactly "powermode"; none without such a line.
std::optional<std::string> powerModeFrom(std::string_view pmsetOutput);
// Bytes as GiB rounded to one decimal (half to even); none for none and 0.
std::optional<double> gb(std::optional<std::int64_t> bytes);
// Applies the power mode and Low Power Mode rules to a probe map.
void addPowerMode(Map& probe, const std::optional<std::string>& pmsetOutput, const std::optional<bool>& lowPowerMode);
}  // namespace sysinfo_detail

}  // namespace velkora
