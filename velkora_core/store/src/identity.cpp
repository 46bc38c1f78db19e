// Machine identity: keyed hash of the platform UUID, else a kept random id.
#include "velkora/store/identity.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <map>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/text.hpp"
#include "velkora/store/private_file.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

// Fixed at build time and the same for every installation: it only keeps the
// identifier from being the UUID's plain hash, it is no secret.
constexpr std::string_view kIdentityKey = "velkora-machine-id-v1";
static_assert(kIdentityKey.size() == 21);

// The file holds some 70 bytes.
constexpr std::uintmax_t kMaxIdFileBytes = 1 << 16;

std::map<std::string, Map>& cache() {
  thread_local std::map<std::string, Map> identities;
  return identities;
}

bool isIdentifier(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A kept identifier is read only from a regular file of sane size: a FIFO in
// its place would hang the start of every run.
std::optional<std::string> readKeptId(const fs::path& file) {
  const SmallFile read = readSmallFile(file, kMaxIdFileBytes);
  if (read.state != SmallFile::State::read) return std::nullopt;
  try {
    const Value doc = parseJson(read.bytes);
    const Value& id = doc["machine_id"];
    if (id.isString() && isIdentifier(id.asString())) return id.asString();
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::string randomId(const fs::path& dataDir) {
  const fs::path file = dataDir / kMachineIdFile;
  if (auto kept = readKeptId(file)) return *kept;
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw StateError("the secure random source failed");
  }
  const std::string id = hexLower(bytes.data(), bytes.size());
  try {
    writePrivateFile(file, compactJson(Value(Map{{"machine_id", id}, {"scheme", kSchemeRandom}})));
  } catch (const Error&) {
    // An unwritable data folder: a new identifier next start.
  }
  return id;
}

}  // namespace

std::string hashMachineId(std::string_view uuid) {
  std::string upper(uuid);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), kIdentityKey.data(), static_cast<int>(kIdentityKey.size()),
           reinterpret_cast<const unsigned char*>(upper.data()), upper.size(), mac, &macLen);
  if (ok == nullptr || macLen != 32) throw StateError("HMAC-SHA256 of the machine id failed");
  return hexLower(mac, macLen).substr(0, 32);
}

Map machineIdentity(const fs::path& dataDir, const PlatformUuidFn& platformUuid) {
  const std::string key = dataDir.lexically_normal().string();
  if (auto it = cache().find(key); it != cache().end()) return it->second;
  std::optional<std::string> uuid;
  if (platformUuid) {
    try {
      uuid = platformUuid();
    } catch (const std::exception&) {
      uuid.reset();
    }
  }
  Map identity;
  if (uuid && !uuid->empty()) {
    identity = Map{{"machine_id", hashMachineId(*uuid)}, {"scheme", kSchemeHashed}};
  } else {
    identity = Map{{"machine_id", randomId(dataDir)}, {"scheme", kSchemeRandom}};
  }
  cache()[key] = identity;
  return identity;
}

void clearMachineIdentityCache() { cache().clear(); }

}  // namespace velkora
