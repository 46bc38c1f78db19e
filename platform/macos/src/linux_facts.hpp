// Readers of the Linux facts behind the platform layer. Each takes the root
// of the file system to read from ("/" in production) so tests can point it
// at a small fixture tree. Every reader answers none for what the machine
// does not tell; none of them throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::macos::facts {

using Root = std::filesystem::path;

std::optional<std::string> cpuBrand(const Root& root);
std::optional<std::int32_t> logicalCpus(const Root& root);
std::optional<std::int32_t> physicalCores(const Root& root);
// Physical cores of the performance (level 0) or efficiency (level 1) kind
// of a hybrid processor; none on processors with one kind of core.
std::optional<std::int32_t> hybridCores(const Root& root, int level);
std::optional<std::int64_t> memoryBytes(const Root& root);
std::optional<std::string> productName(const Root& root);
// A key of /etc/os-release (falling back to /usr/lib/os-release), unquoted.
std::optional<std::string> osReleaseValue(const Root& root, const std::string& key);
// Up to three leading dot-separated decimal numbers of a version text:
// "12" -> {12}, "6.1.0-18-amd64" -> {6, 1, 0}, "bookworm" -> {}. A number
// too large for int64 ends the list.
std::vector<std::int64_t> leadingNumbers(std::string_view text);
// The machine's identity as an upper-case UUID text.
std::optional<std::string> platformUuid(const Root& root);

struct PowerSources {
  // "AC Power", "Battery Power", or none when neither can be told.
  std::optional<std::string> providing;
};
// None when the machine lists no power supply at all.
std::optional<PowerSources> powerSources(const Root& root);

// The ACPI platform profile ("low-power", "balanced", "performance", ...).
std::optional<std::string> platformProfile(const Root& root);

enum class UnameField { SystemName, Release, Version, Machine };
// A field of uname(2); none when empty or when uname fails.
std::optional<std::string> uname(UnameField field);

// Parses a kernel cpu list ("0-3,8,10-11"); none when malformed.
std::optional<std::vector<int>> parseCpuList(const std::string& text);

}  // namespace velkora::macos::facts
