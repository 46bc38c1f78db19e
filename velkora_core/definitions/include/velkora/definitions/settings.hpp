// The user's settings (settings.json in the data folder) and the terms of use.
//
// Every call reads the file again; nothing is cached. Calls run on the calling
// thread; one writer at a time (the application's settings store).
#pragma once

#include <filesystem>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

// The version text of the terms of use this build asks users to accept.
inline constexpr std::string_view kTermsVersion = "2026-11-04";

// The eight known settings with their defaults, in file order.
const Map& defaultSettings();

// The defaults with the file's known keys laid over them. A missing, damaged,
// non-object or non-regular settings file counts as no file. Values keep the
// type the file gives them, except "share_results": sharing is on only for an
// exact JSON true, so any other value there reads as false.
Map loadSettings(const std::filesystem::path& dataFolder);

// Sets one known key and writes the whole map back atomically (creating the
// data folder). An unknown key throws ArgumentError and touches nothing;
// file-system failures throw FileSystemError and leave the old file whole.
// Returns the map as written.
Map setSetting(std::string_view key, Value value, const std::filesystem::path& dataFolder);

// The "share_results" value of loadSettings (always a bool).
Value getSetting(const std::filesystem::path& dataFolder);

// Sharing as the settings map says: an exact true only.
bool sharingOn(const Map& settings) noexcept;

// True exactly when "terms_accepted" holds the current terms version.
bool termsAccepted(const Map& settings) noexcept;
bool ensureAccepted(const std::filesystem::path& dataFolder);

}  // namespace velkora
