// Direct queries of the operating system's services: kernel values by name,
// the platform UUID, the power source in use and Low Power Mode. Each answers
// none when the system cannot answer; none caches its answer. All are
// synchronous and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velkora {

// A numeric kernel value: a 4-byte value as signed 32-bit, anything else as
// signed 64-bit. None for unknown names and any failure.
std::optional<std::int64_t> sysctlInt(const std::string& name);
// A text kernel value up to its first NUL; none for unknown names, failures
// and the empty text.
std::optional<std::string> sysctlString(const std::string& name);
// The machine's platform UUID; none when the registry has no such property
// or it is not a text.
std::optional<std::string> platformUuid();
// The type of the power source in use ("AC Power", "Battery Power"); none
// without power-source information.
std::optional<std::string> providingPowerSource();
// Whether Low Power Mode is on; none when that cannot be told. Never throws.
std::optional<bool> lowPowerModeEnabled();

}  // namespace velkora
