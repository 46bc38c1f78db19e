// Checking Ed25519 signatures the way the results service would, with
// OpenSSL directly (tests link OpenSSL::Crypto).
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>

#include "velkora/formats/base64.hpp"

namespace velkora::test_support {

// True when the base64 signature is the base64 public key's Ed25519
// signature of the message's bytes.
inline bool ed25519Verifies(const std::string& pubkeyBase64, const std::string& message,
                            const std::string& signatureBase64) {
  const std::optional<std::string> pub = base64Decode(pubkeyBase64);
  const std::optional<std::string> sig = base64Decode(signatureBase64);
  if (!pub || !sig) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace velkora::test_support
