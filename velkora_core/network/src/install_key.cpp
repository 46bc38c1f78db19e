/*
 * Keeps an Ed25519 key as its seed and derives the rest from it: the public key once, when the
 * pair is built, and the OpenSSL private key afresh for each signature. Signatures and public keys
 * leave as base64 text, the build key's HMAC as lower-case hexadecimal. An OpenSSL failure that is
 * detected throws StateError, so callers get no partial result.
 */
#include "velkora/network/install_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "velkora/formats/base64.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/text.hpp"

namespace velkora {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// The returned pointer owns the OpenSSL key and frees it when a caller returns or throws.
std::unique_ptr<EVP_PKEY, KeyDeleter> privateKey(const Seed& seed) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes().data(), seed.bytes().size()));
  if (!key) throw StateError("OpenSSL refused the install key");
  return key;
}

std::string asText(const std::uint8_t* bytes, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

std::optional<Seed> Seed::fromBytes(std::string_view bytes) {
  // Input of another length is turned down, not padded or cut, since the copy below relies on the
  // exact size.
  if (bytes.size() != kSize) return std::nullopt;
  std::array<std::uint8_t, kSize> raw{};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(raw.data()));
  Seed seed(raw);
  // The seed holds its own copy by now. OPENSSL_cleanse is used because a compiler may drop a
  // plain memset of an array that is not read again.
  OPENSSL_cleanse(raw.data(), raw.size());
  return seed;
}

Seed Seed::random() {
  std::array<std::uint8_t, kSize> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw StateError("the secure random source failed");
  Seed seed(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return seed;
}

// Each copy of a seed wipes its own bytes, including the one inside a key pair.
Seed::~Seed() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The text still encodes the whole seed, so callers must keep it as secret as the seed itself.
std::string Seed::base64() const {
  std::string raw = asText(bytes_.data(), bytes_.size());
  std::string text = base64Encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

InstallKeyPair::InstallKeyPair(const Seed& seed) : seed_(seed) {
  const auto key = privateKey(seed_);
  // Passed in as the buffer's capacity and set by OpenSSL to the length written, hence the second
  // comparison.
  std::size_t n = publicKey_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey_.data(), &n) != 1 || n != publicKey_.size()) {
    throw StateError("OpenSSL could not derive the install key's public key");
  }
}

std::string InstallKeyPair::publicKeyBase64() const {
  return base64Encode(asText(publicKey_.data(), publicKey_.size()));
}

// Signs in a single call, as Ed25519 needs the whole message at once. The same seed and message
// give the same signature.
std::string InstallKeyPair::signBase64(std::string_view message) const {
  const auto key = privateKey(seed_);
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature{};
  std::size_t n = signature.size();
  // Ed25519 hashes the message itself: no digest is named.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      n != signature.size()) {
    throw StateError("OpenSSL could not sign with the install key");
  }
  return base64Encode(asText(signature.data(), signature.size()));
}

// The MAC covers the digest's characters as passed; hexadecimal text is not decoded first.
std::string buildHmac(const BuildKey& key, std::string_view digest) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  const unsigned char* ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                 reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), mac, &macLen);
  // SHA-256 yields 32 bytes, which become 64 hexadecimal characters; the buffer itself is sized
  // for OpenSSL's largest digest.
  if (ok == nullptr || macLen != 32) throw StateError("HMAC-SHA256 under the build key failed");
  std::string out = hexLower(mac, macLen);
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

}  // namespace velkora
