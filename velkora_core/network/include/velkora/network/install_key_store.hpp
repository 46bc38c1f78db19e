// Where the install key's seed is kept: a Keychain item where the platform
// has a Keychain, with a file in the data folder as fallback.
//
// This platform has no Keychain: its Keychain calls answer "not available",
// so the fallback file store answers and the description reads "file
// (keychain unavailable)". The file holds the seed as standard base64 in a
// file of mode 0600. Stores are used from one thread at a time; each caller
// builds its own. No text of a failure ever holds the seed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/formats/errors.hpp"
#include "velkora/network/install_key.hpp"
#include "velkora/store/private_file.hpp"

namespace velkora {

inline constexpr const char* kInstallKeyService = "com.velkora.install-key";
inline constexpr const char* kInstallKeyAccount = "ed25519-seed";
inline constexpr const char* kInstallKeyFile = "install_key";

// The Keychain cannot be used; the one failure that moves a store to its
// fallback. Text: "KeystoreUnavailable: <message>".
class KeystoreUnavailable : public Error {
 public:
  explicit KeystoreUnavailable(std::string message) : Error(message, "KeystoreUnavailable: " + message) {}
  const char* className() const noexcept override { return "KeystoreUnavailable"; }
};

class InstallKeyStore {
 public:
  virtual ~InstallKeyStore() = default;
  // The seed, or none when there is none (or it is not 32 bytes).
  virtual std::optional<Seed> readSeed() = 0;
  virtual void writeSeed(const Seed& seed) = 0;
};

// The Keychain status codes the store tells apart.
inline constexpr int kErrSecSuccess = 0;
inline constexpr int kErrSecItemNotFound = -25300;
inline constexpr int kErrSecDuplicateItem = -25299;
inline constexpr int kErrSecNotAvailable = -25291;

// The three Keychain calls the store makes, on a generic-password item of
// the data-protection keychain named by service and account (accessible
// after first unlock, this device only). Each answers the call's status.
class KeychainCalls {
 public:
  virtual ~KeychainCalls() = default;
  // SecItemCopyMatching with data returned, one match: the item's bytes.
  virtual int copyMatching(std::string_view service, std::string_view account, std::string& data) = 0;
  // SecItemAdd of an item holding `data`.
  virtual int add(std::string_view service, std::string_view account, std::string_view data) = 0;
  // SecItemUpdate of the item's data.
  virtual int update(std::string_view service, std::string_view account, std::string_view data) = 0;
};

// This platform's Keychain: every call answers kErrSecNotAvailable.
class UnavailableKeychain final : public KeychainCalls {
 public:
  int copyMatching(std::string_view, std::string_view, std::string&) override { return kErrSecNotAvailable; }
  int add(std::string_view, std::string_view, std::string_view) override { return kErrSecNotAvailable; }
  int update(std::string_view, std::string_view, std::string_view) override { return kErrSecNotAvailable; }
};

// The seed as the 32 bytes of a Keychain item. Not found: none; another
// length: none; any other failing status: KeystoreUnavailable
// "SecItemCopyMatching: OSStatus <n>" (reading) or "SecItemAdd: OSStatus
// <n>" (writing, also when the update of an existing item fails).
class KeychainInstallKeyStore final : public InstallKeyStore {
 public:
  KeychainInstallKeyStore(std::string service, std::string account, std::shared_ptr<KeychainCalls> calls);
  std::optional<Seed> readSeed() override;
  void writeSeed(const Seed& seed) override;

 private:
  std::string service_, account_;
  std::shared_ptr<KeychainCalls> calls_;
};

// The seed as base64 text in a file. Reading: no file is none; the trimmed
// text must be canonical base64 of 32 bytes, else none; other read failures
// throw FileSystemError. Writing: a private file (owner-only from the first
// byte, restricted by `restrict` before the secret is written; a failing
// restriction writes nothing and leaves no temporary file).
class FileInstallKeyStore final : public InstallKeyStore {
 public:
  explicit FileInstallKeyStore(std::filesystem::path path, RestrictFileFn restrict = restrictToOwner);
  std::optional<Seed> readSeed() override;
  void writeSeed(const Seed& seed) override;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  RestrictFileFn restrict_;
};

// The primary store, and the fallback when the primary has no seed or is
// unavailable (KeystoreUnavailable); other failures of the primary pass on.
class FallbackInstallKeyStore final : public InstallKeyStore {
 public:
  FallbackInstallKeyStore(std::string kind, std::unique_ptr<InstallKeyStore> primary,
                          std::unique_ptr<InstallKeyStore> fallback);
  std::optional<Seed> readSeed() override;
  void writeSeed(const Seed& seed) override;

  const std::string& kind() const noexcept { return kind_; }
  // "keychain" after the primary answered, "file (<kind> unavailable)" after
  // the fallback did, none before any answer.
  std::optional<std::string> answered() const;

 private:
  enum class Answered { none, primary, fallback };
  std::string kind_;
  std::unique_ptr<InstallKeyStore> primary_, fallback_;
  Answered answered_ = Answered::none;
};

// Kind "keychain": this platform's Keychain (UnavailableKeychain unless
// `keychain` is given) under kInstallKeyService/kInstallKeyAccount, then
// data/"install_key".
std::unique_ptr<FallbackInstallKeyStore> platformInstallKeyStore(const std::filesystem::path& dataDir,
                                                                 std::shared_ptr<KeychainCalls> keychain = nullptr);

// Which store answers for the install key: answered() after a read, "none
// yet (<kind>)" without a seed, "unreadable (<failure>)" when reading fails.
std::string describeInstallKeyStore(FallbackInstallKeyStore& store);

}  // namespace velkora
