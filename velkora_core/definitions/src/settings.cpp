#include "velkora/definitions/settings.hpp"

#include <cerrno>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/stats/clean.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "settings.json";
// A settings file is a few hundred bytes; anything far larger is not one of
// ours and is treated as damaged rather than read into memory.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

// The file's parsed object, or an empty map when there is no usable file. A
// FIFO or device in its place would block or never end, so only a regular
// file of sane size is read.
Map readSettingsFile(const fs::path& file) {
  const SmallFile read = readSmallFile(file, kMaxFileBytes);
  if (read.state != SmallFile::State::read) return {};
  try {
    Value parsed = parseJson(read.bytes);
    if (!parsed.isMap()) return {};
    return std::move(parsed.asMap());
  } catch (const Error&) {
    return {};
  }
}

// Sharing must never be switched on by a value the user did not set as true.
void normaliseSharing(Map& settings) {
  Value& share = settings.at("share_results");
  if (!share.isBool()) share = false;
}

}  // namespace

const Map& defaultSettings() {
  static const Map defaults{
      {"share_results", true},
      {"terms_accepted", nullptr},
      {"quick", false},
      {"extras", false},
      {"auto_update", true},
      {"open_report", true},
      {"all_variants", false},
      {"notice_seen_trt-rtx", false},
  };
  return defaults;
}

Map loadSettings(const fs::path& dataFolder) {
  Map settings = defaultSettings();
  Map file = readSettingsFile(dataFolder / kFileName);
  for (auto& [key, value] : file) {
    if (Value* slot = settings.find(key)) *slot = std::move(value);
  }
  normaliseSharing(settings);
  return settings;
}

Map setSetting(std::string_view key, Value value, const fs::path& dataFolder) {
  if (!defaultSettings().contains(key))
    throw ArgumentError("unknown setting (key): \"" + std::string(key) + "\"");
  Map settings = loadSettings(dataFolder);
  settings.at(key) = std::move(value);
  normaliseSharing(settings);
  createFolders(dataFolder);
  PyJsonOptions options;
  options.indent = 1;
  atomicWrite(dataFolder / kFileName, pyJsonDumps(Value(settings), options));
  return settings;
}

Value getSetting(const fs::path& dataFolder) { return loadSettings(dataFolder).at("share_results"); }

bool sharingOn(const Map& settings) noexcept {
  const Value* share = settings.find("share_results");
  return share != nullptr && share->isBool() && share->asBool();
}

bool termsAccepted(const Map& settings) noexcept {
  const Value* accepted = settings.find("terms_accepted");
  return accepted != nullptr && accepted->isString() && accepted->asString() == kTermsVersion;
}

bool ensureAccepted(const fs::path& dataFolder) { return termsAccepted(loadSettings(dataFolder)); }

}  // namespace velkora
