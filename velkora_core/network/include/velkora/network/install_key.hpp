// The install key: an Ed25519 key pair (RFC 8032) made from a 32-byte seed,
// which signs every submission and the installation's registration, and the
// HMAC of official builds.
//
// Seeds are wiped from memory when their holders go. Pure functions on the
// calling thread; OpenSSL 3 underneath.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velkora/definitions/build_config.hpp"

namespace velkora {

// The 32-byte Ed25519 private-key seed. Copies are deep; every copy is
// wiped when it goes.
class Seed {
 public:
  static constexpr std::size_t kSize = 32;
  Seed() = default;
  explicit Seed(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  // None unless `bytes` holds exactly 32 bytes.
  static std::optional<Seed> fromBytes(std::string_view bytes);
  // 32 bytes from the secure random source; StateError when it fails.
  static Seed random();
  Seed(const Seed&) = default;
  Seed& operator=(const Seed&) = default;
  ~Seed();

  const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  // The seed as 44 characters of standard base64.
  std::string base64() const;
  friend bool operator==(const Seed&, const Seed&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

class InstallKeyPair {
 public:
  // Derives the public key; StateError when OpenSSL refuses.
  explicit InstallKeyPair(const Seed& seed);

  const Seed& seed() const noexcept { return seed_; }
  const std::array<std::uint8_t, 32>& publicKey() const noexcept { return publicKey_; }
  // The public key as 44 characters of standard base64.
  std::string publicKeyBase64() const;
  // The 64-byte Ed25519 signature of the message's bytes, as 88 characters
  // of standard base64.
  std::string signBase64(std::string_view message) const;

 private:
  Seed seed_;
  std::array<std::uint8_t, 32> publicKey_{};
};

// HMAC-SHA256 of the ASCII bytes of a digest text under the build key, as
// 64 lower-case hexadecimal characters.
std::string buildHmac(const BuildKey& key, std::string_view digest);

}  // namespace velkora
