/*
 * Gathers facts about the host into one map that a result record can carry. collectSystem writes
 * the fixed entries first, then merges in either the facts its caller hands over or those probe
 * reads from the system. Inside probe an unknown fact is held as null, and the merge drops these
 * nulls, so a missing key means "not known". An exception from the probe leaves only the fixed
 * entries instead of reaching the caller.
 */
#include "velkora/sysinfo.hpp"

#include <cctype>
#include <string>
#include <vector>

#include "velkora/macos/foundation.hpp"
#include "velkora/macos_ffi.hpp"
#include "velkora/stats/stats.hpp"

namespace velkora {
namespace {

Value orNull(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value orNull(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
Value orNull(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value orNull(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }

// The sysctl reads 1 in a process that macOS translates for another processor. An absent value
// compares unequal to 1, so it counts as not emulated, as a throwing query does.
bool emulatedHere() {
  try {
    return sysctlInt("sysctl.proc_translated") == 1;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> splitBlanks(std::string_view line) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) pieces.emplace_back(line.substr(b, i - b));
  }
  return pieces;
}

}  // namespace

std::string archName() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported processor"
#endif
}

std::string osName() {
#if defined(__linux__)
  return "Linux";
#elif defined(__APPLE__)
  return "macOS";
#else
#error "unsupported operating system"
#endif
}

namespace sysinfo_detail {

// Takes the second word of the first line whose first word is exactly "powermode", so
// "lowpowermode 1" does not match. A last line without a newline is read too: its end becomes the
// text's size, and the next start lies past it and ends the loop.
std::optional<std::string> powerModeFrom(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto pieces = splitBlanks(output.substr(start, end - start));
    if (pieces.size() >= 2 && pieces[0] == "powermode") return pieces[1];
    start = end + 1;
  }
  return std::nullopt;
}

// Zero bytes count as unknown, like an absent value. For example, 25273307136 / 1073741824 =
// 23.537..., which gives 23.5.
std::optional<double> gb(std::optional<std::int64_t> bytes) {
  if (!bytes || *bytes == 0) return std::nullopt;
  return pyRound(static_cast<double>(*bytes) / 1073741824.0, 1);
}

// A mode found in the pmset text decides both entries and lowPowerMode is ignored. Without one,
// "power_mode" stays unset. A mode other than 0, 1 or 2 is stored as it was read.
void addPowerMode(Map& probe, const std::optional<std::string>& pmsetOutput, const std::optional<bool>& lowPowerMode) {
  std::optional<std::string> mode = pmsetOutput ? powerModeFrom(*pmsetOutput) : std::nullopt;
  if (mode) {
    std::string named = *mode == "0" ? "automatic" : *mode == "1" ? "low" : *mode == "2" ? "high" : *mode;
    probe.set("power_mode", named);
    probe.set("low_power_mode", *mode == "1");
  } else {
    probe.set("low_power_mode", orNull(lowPowerMode));
  }
}

Map probe() {
  auto brand = sysctlString("machdep.cpu.brand_string");
  Map m;
  m.set("cpu", orNull(brand));
  m.set("device_model", orNull(sysctlString("hw.model")));
  m.set("cpu_cores", orNull(sysctlInt("hw.ncpu")));
  m.set("cpu_perf_cores", orNull(sysctlInt("hw.perflevel0.physicalcpu")));
  m.set("cpu_eff_cores", orNull(sysctlInt("hw.perflevel1.physicalcpu")));
  m.set("ram_gb", orNull(gb(sysctlInt("hw.memsize"))));
  m.set("os_version", orNull(sysctlString("kern.osproductversion")));
  m.set("os_build", orNull(sysctlString("kern.osversion")));
  // rfind with position 0 is a prefix test, so the entry appears only for a brand that begins with
  // "Apple".
  if (brand && brand->rfind("Apple", 0) == 0) {
    m.set("npu", List{Map{{"name", *brand + " Neural Engine"}, {"vendor", "Apple"}, {"driver_version", nullptr}}});
  }
  auto source = providingPowerSource();
  m.set("on_ac_power", source ? Value(*source == "AC Power") : Value());
  std::optional<std::string> pmset;
  try {
    pmset = macos::pmsetSettings();
  } catch (const std::exception&) {
    pmset.reset();
  }
  std::optional<std::string> mode = pmset ? powerModeFrom(*pmset) : std::nullopt;
  // The text is parsed here beforehand so that the system is asked for low power mode only when
  // pmset names no mode.
  addPowerMode(m, pmset, mode ? std::nullopt : lowPowerModeEnabled());
  return m;
}

}  // namespace sysinfo_detail

Map collectSystem(const std::optional<Map>& facts) {
  Map doc;
  doc.set("os", osName());
  doc.set("arch", archName());
  doc.set("python", nullptr);
  // Written only when true; a native run has no such key.
  if (emulatedHere()) doc.set("emulated", true);
  Map probed;
  if (facts) {
    probed = *facts;
  } else {
    try {
      probed = sysinfo_detail::probe();
    } catch (const std::exception&) {
      probed = Map{};
    }
  }
  // Runs after the fixed entries, so a non-null fact named "os" or "arch" replaces the value set
  // above, while the null under "python" stays.
  for (const auto& [key, value] : probed)
    if (!value.isNull()) doc.set(key, value);
  return doc;
}

}  // namespace velkora
