/*
 * Stores the install seed in a keychain item or in a base64 file, and joins the two behind one
 * store that falls back from the first to the second. A read that gives none means no usable seed
 * is there, while an exception means that the place could not be asked. The fallback store
 * remembers which side last gave or took a seed, and the description at the end reads that mark.
 * Text buffers that held a seed are wiped once they have been used.
 */
#include "velkora/network/install_key_store.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <system_error>

#include "files.hpp"
#include "velkora/formats/base64.hpp"
#include "velkora/formats/text.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

// Far more than the 44 characters of a seed and its blanks; a larger file is
// not a seed.
constexpr std::size_t kMaxSeedFileBytes = 4096;

// Wipes a text that held the seed.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

KeychainInstallKeyStore::KeychainInstallKeyStore(std::string service, std::string account,
                                                 std::shared_ptr<KeychainCalls> calls)
    : service_(std::move(service)), account_(std::move(account)), calls_(std::move(calls)) {}

std::optional<Seed> KeychainInstallKeyStore::readSeed() {
  std::string data;
  const int status = calls_->copyMatching(service_, account_, data);
  if (status == kErrSecItemNotFound) return std::nullopt;
  if (status != kErrSecSuccess) {
    wipe(data);
    throw KeystoreUnavailable("SecItemCopyMatching: OSStatus " + std::to_string(status));
  }
  // The seed has to be made before the wipe, since its bytes come from this buffer.
  std::optional<Seed> seed = Seed::fromBytes(data);
  wipe(data);
  return seed;
}

void KeychainInstallKeyStore::writeSeed(const Seed& seed) {
  std::string data(reinterpret_cast<const char*>(seed.bytes().data()), seed.bytes().size());
  int status = calls_->add(service_, account_, data);
  // An item that is there already is overwritten, so a second write replaces the seed rather than
  // failing.
  if (status == kErrSecDuplicateItem) status = calls_->update(service_, account_, data);
  wipe(data);
  if (status != kErrSecSuccess) throw KeystoreUnavailable("SecItemAdd: OSStatus " + std::to_string(status));
}

FileInstallKeyStore::FileInstallKeyStore(fs::path path, RestrictFileFn restrict)
    : path_(std::move(path)), restrict_(std::move(restrict)) {}

std::optional<Seed> FileInstallKeyStore::readSeed() {
  std::error_code ec;
  const fs::file_status st = fs::status(path_, ec);
  // A missing file can show up as an error code or as a status without one; both mean that there
  // is no seed yet.
  if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) return std::nullopt;
  if (ec) throw FileSystemError("Cannot read the install key file", path_.string(), ec.value());
  // A folder or another special file at this path counts as no seed, not as an error.
  if (!fs::is_regular_file(st)) return std::nullopt;
  std::optional<std::string> text = network_files::readSmallFile(path_, kMaxSeedFileBytes);
  if (!text) {
    // Gone or replaced since the check, or too large to be a seed.
    if (!fs::exists(path_, ec)) return std::nullopt;
    const auto size = fs::file_size(path_, ec);
    if (!ec && size > kMaxSeedFileBytes) return std::nullopt;
    throw FileSystemError("Cannot read the install key file", path_.string(), EIO);
  }
  // Blanks around the text are dropped before decoding. Text that is not base64 gives none, which
  // makes installKeyPair write a new seed over it.
  std::optional<std::string> bytes = base64Decode(trimBlanks(*text));
  wipe(*text);
  if (!bytes) return std::nullopt;
  std::optional<Seed> seed = Seed::fromBytes(*bytes);
  wipe(*bytes);
  return seed;
}

void FileInstallKeyStore::writeSeed(const Seed& seed) {
  std::string text = seed.base64();
  // The text is wiped on both ways out, and the error still reaches the caller.
  try {
    writePrivateFile(path_, text, restrict_, "cannot restrict the install key file to 0600");
  } catch (...) {
    wipe(text);
    throw;
  }
  wipe(text);
}

FallbackInstallKeyStore::FallbackInstallKeyStore(std::string kind, std::unique_ptr<InstallKeyStore> primary,
                                                 std::unique_ptr<InstallKeyStore> fallback)
    : kind_(std::move(kind)), primary_(std::move(primary)), fallback_(std::move(fallback)) {}

// An empty primary is passed over just as an unavailable one is, so a seed written to the fallback
// earlier is still found once the primary works again. Errors other than KeystoreUnavailable go to
// the caller. When neither side has a seed, the earlier mark stays.
std::optional<Seed> FallbackInstallKeyStore::readSeed() {
  try {
    if (std::optional<Seed> seed = primary_->readSeed()) {
      answered_ = Answered::primary;
      return seed;
    }
  } catch (const KeystoreUnavailable&) {
    // The file answers instead.
  }
  std::optional<Seed> seed = fallback_->readSeed();
  if (seed) answered_ = Answered::fallback;
  return seed;
}

// The seed goes to one side only: a copy already in the fallback is left alone when the primary
// takes the write.
void FallbackInstallKeyStore::writeSeed(const Seed& seed) {
  try {
    primary_->writeSeed(seed);
    answered_ = Answered::primary;
  } catch (const KeystoreUnavailable&) {
    answered_ = Answered::fallback;
    fallback_->writeSeed(seed);
  }
}

std::optional<std::string> FallbackInstallKeyStore::answered() const {
  switch (answered_) {
    case Answered::primary: return kind_;
    case Answered::fallback: return "file (" + kind_ + " unavailable)";
    case Answered::none: break;
  }
  return std::nullopt;
}

std::unique_ptr<FallbackInstallKeyStore> platformInstallKeyStore(const fs::path& dataDir,
                                                                 std::shared_ptr<KeychainCalls> keychain) {
  // The keychain store calls through this pointer without checking it, so a null one is replaced
  // here.
  if (!keychain) keychain = std::make_shared<UnavailableKeychain>();
  return std::make_unique<FallbackInstallKeyStore>(
      "keychain",
      std::make_unique<KeychainInstallKeyStore>(kInstallKeyService, kInstallKeyAccount, std::move(keychain)),
      std::make_unique<FileInstallKeyStore>(dataDir / kInstallKeyFile));
}

std::string describeInstallKeyStore(FallbackInstallKeyStore& store) {
  try {
    // The read comes first because it sets the mark that answered() reports below.
    if (!store.readSeed()) return "none yet (" + store.kind() + ")";
  } catch (const std::exception& e) {
    return std::string("unreadable (") + e.what() + ")";
  }
  return store.answered().value_or("none yet (" + store.kind() + ")");
}

}  // namespace velkora
