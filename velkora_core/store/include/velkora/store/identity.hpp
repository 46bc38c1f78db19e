// The machine identity: a stable pseudonymous identifier of this machine
// that never reveals its hardware identifier. With a platform UUID it is a
// keyed hash of the UUID (the same for every data folder); without one it is
// a random identifier kept in data/"machine_id.json".
//
// Called on one thread at a time per thread's cache; the cache (data folder
// to identity) is per thread and lives as long as the thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

inline constexpr const char* kMachineIdFile = "machine_id.json";
inline constexpr const char* kSchemeHashed = "hmac-sha256/os-machine-id/v1";
inline constexpr const char* kSchemeRandom = "random/v1";

// The platform's UUID, or none when it has none (or the query fails).
using PlatformUuidFn = std::function<std::optional<std::string>()>;

// {"machine_id": 32 lower-case hexadecimal characters, "scheme": ...}. A
// fresh copy every call. Never fails: a failing UUID query counts as none
// and file failures give a new random identifier (kept for the thread by
// the cache). An empty platformUuid function counts as no UUID. Only a
// failing secure random source (which leaves nothing safe to use) throws
// StateError.
Map machineIdentity(const std::filesystem::path& dataDir, const PlatformUuidFn& platformUuid);

// The first 32 hexadecimal characters of HMAC-SHA256(identity key, the UUID
// in upper case).
std::string hashMachineId(std::string_view uuid);

// Forgets the calling thread's cached identities (tests).
void clearMachineIdentityCache();

}  // namespace velkora
